/*
 * Reads a window's size hints from the X server, gives its X id and sends close requests through
 * the server. The functions that take a GtkWindow need its GdkWindow, which exists only once the
 * widget is realized; without one they yield default hints, 0 or no message.
 */
#include "x11_window.hpp"

#include <gdk/gdkx.h>

namespace ravlin::test {

SizeHints wm_size_hints(GtkWindow* window) {
  GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window));
  XSizeHints hints{};
  long supplied = 0;
  SizeHints out;
  if (!surface || !XGetWMNormalHints(GDK_WINDOW_XDISPLAY(surface), GDK_WINDOW_XID(surface), &hints, &supplied)) {
    return out;
  }
  out.has_min = hints.flags & PMinSize;
  out.has_max = hints.flags & PMaxSize;
  out.min_width = hints.min_width;
  out.min_height = hints.min_height;
  out.max_width = hints.max_width;
  out.max_height = hints.max_height;
  return out;
}

unsigned long x11_window_id(GtkWindow* window) {
  GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window));
  return surface ? GDK_WINDOW_XID(surface) : 0;
}

void request_close(GtkWindow* window) {
  GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window));
  if (surface) request_close(GDK_WINDOW_XID(surface));
}

void request_close(unsigned long window_id) {
  Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window_id;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  // With an empty event mask the X server hands the message to the client that created the window.
  XSendEvent(display, event.xclient.window, False, NoEventMask, &event);
  // Xlib buffers requests, so without the flush the message could stay in this process.
  XFlush(display);
}

}  // namespace ravlin::test
