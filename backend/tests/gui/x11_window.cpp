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

}  // namespace ravlin::test
