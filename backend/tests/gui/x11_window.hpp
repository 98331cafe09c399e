#pragma once
// Facts about a window that only the X server knows. Kept apart because
// Xlib's macros clash with GoogleTest's names.

#include <gtk/gtk.h>

namespace ravlin::test {

struct SizeHints {
  bool has_min = false, has_max = false;
  int min_width = 0, min_height = 0, max_width = 0, max_height = 0;
};

SizeHints wm_size_hints(GtkWindow* window);

// The X window id, as xdotool takes it.
unsigned long x11_window_id(GtkWindow* window);

// Asks the window to close as a window manager's close button does: a
// WM_DELETE_WINDOW message through the X server.
void request_close(GtkWindow* window);
// The same for the window of that id (any process's) on GDK's display.
void request_close(unsigned long window_id);

}  // namespace ravlin::test
