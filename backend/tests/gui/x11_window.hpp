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

}  // namespace ravlin::test
