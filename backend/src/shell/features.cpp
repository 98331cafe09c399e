/*
 * Answers the page's requests for the shell's own features, looked up by name. `handle` tries the
 * names it serves itself, then `query_window`, and what neither knows ends as a rejection worded
 * by `refusal_for`. All answers are made at once from GTK and the application's information,
 * except that a well-formed "open" comes back as a job for another thread. The announcer keeps its
 * own short queue of labels, which has to stay in step with the overlay that owns them.
 */
#include "shell/features.hpp"

#include <string_view>

#include "shell/application.hpp"

namespace ravlin::shell {

namespace {

using nlohmann::json;

// Refused groups, by name prefix, each with what the page is told.
struct RefusedGroup {
  // Compared with the start of the name, so a prefix without a final dot also covers longer names
  // that begin with it.
  std::string_view prefix;
  std::string_view what;
};

// Read only after a name has found no answer, so the "window." entry does not get in the way of
// queries such as "window.title". The first matching entry gives the reason.
const RefusedGroup kRefused[] = {
    {"window.", "changing the window is not enabled"},
    {"webview.", "creating further windows is not enabled"},
    {"app.show", "showing and hiding the application is not enabled"},
    {"app.hide", "showing and hiding the application is not enabled"},
    {"notification.", "showing notifications is not enabled"},
    {"shell.", "running programs is not enabled"},
    {"fs.", "the file system is not part of this program"},
    {"http.", "the HTTP client is not part of this program"},
    {"dialog.", "dialogs are not part of this program"},
    {"os.", "operating-system information is not part of this program"},
    {"path.", "path resolution is not part of this program"},
    {"process.", "process exit and restart are not part of this program"},
    {"clipboard.", "the clipboard is not part of this program"},
    {"globalShortcut.", "global shortcuts are not part of this program"},
    {"cli.", "the command line is not part of this program"},
    {"updater.", "updates are not part of this program"},
};

json size_of(int width, int height) { return {{"width", width}, {"height", height}}; }
json position_of(int x, int y) { return {{"x", x}, {"y", y}}; }

// GDK gives the geometry in application pixels; multiplying by the scale turns it into device
// pixels, so 1280 by 720 at scale 2 is told as 2560 by 1440. No monitor gives JSON null.
json describe_monitor(GdkMonitor* monitor) {
  if (!monitor) return nullptr;
  GdkRectangle area;
  gdk_monitor_get_geometry(monitor, &area);
  const int scale = gdk_monitor_get_scale_factor(monitor);
  // GDK may have no model name, and a JSON string must not be built from a null pointer.
  const char* model = gdk_monitor_get_model(monitor);
  return {{"name", model ? json(model) : json(nullptr)},
          {"size", size_of(area.width * scale, area.height * scale)},
          {"position", position_of(area.x * scale, area.y * scale)},
          {"scaleFactor", scale}};
}

}  // namespace

// "fs.read" gives "feature fs.read is not enabled: the file system is not part of this program"; a
// name outside the groups gets the text without a reason.
std::string refusal_for(const std::string& name) {
  for (const auto& group : kRefused) {
    if (name.starts_with(group.prefix)) return "feature " + name + " is not enabled: " + std::string(group.what);
  }
  return "feature " + name + " is not enabled";
}

// The previous label is hidden before the test for empty text, so an empty text just takes the
// last announcement down. `back()` is the newest label, since trimming takes from the front only.
void Announcer::announce(const std::string& text) {
  if (!labels_.empty()) gtk_widget_hide(labels_.back());
  if (text.empty()) return;
  GtkWidget* label = gtk_label_new(text.c_str());
  // Set before the label is shown, because the role is what makes a screen reader speak it on
  // showing.
  atk_object_set_role(gtk_widget_get_accessible(label), ATK_ROLE_NOTIFICATION);
  gtk_widget_set_opacity(label, 0.0);
  gtk_widget_set_halign(label, GTK_ALIGN_START);
  gtk_widget_set_valign(label, GTK_ALIGN_END);
  // Keeps a `gtk_widget_show_all` on a parent from showing the hidden older labels again.
  gtk_widget_set_no_show_all(label, TRUE);
  gtk_overlay_add_overlay(overlay_, label);
  // Pass-through is a property of the overlay's child, so the label has to be added first.
  gtk_overlay_set_overlay_pass_through(overlay_, label, TRUE);
  gtk_widget_show(label);
  labels_.push_back(label);
  // One label comes in per call, so removing one is enough: the ninth makes the size 9, above 8,
  // and the oldest goes. Its pointer leaves the queue along with the widget, or it would dangle.
  if (labels_.size() > kKept) {
    gtk_widget_destroy(labels_.front());
    labels_.pop_front();
  }
}

// The information, the window and the announcer are not owned and must outlive this object.
Features::Features(const AppInfo& info, GtkWindow* window, Announcer& announcer,
                   std::shared_ptr<const LinkOpening> links)
    : info_(info), window_(window), announcer_(announcer), links_(std::move(links)) {}

Dispatch Features::handle(const std::string& name, const json& args) const {
  if (name == "open") {
    // `find` gives `end()` on JSON that is not an object too, so arguments of another shape are
    // rejected here rather than throwing.
    const auto target = args.find("target");
    const auto opener = args.find("opener");
    if (target == args.end() || !target->is_string() || (opener != args.end() && !opener->is_string())) {
      return Answer::reject("failed to open: expected a target text and, optionally, an opener name");
    }
    std::optional<std::string> opener_name;
    if (opener != args.end()) opener_name = opener->get<std::string>();
    // The job holds copies and a share of the link opener, not `this`, so it can still run after
    // this object is gone.
    return CommandJob([links = links_, target = target->get<std::string>(), opener_name] {
      return links->open(target, opener_name);
    });
  }
  if (name == "announce") {
    const auto text = args.find("text");
    if (text == args.end() || !text->is_string()) return Answer::reject("failed to announce: expected a text");
    announcer_.announce(text->get<std::string>());
    return Answer::resolve(nullptr);
  }
  if (name == "app.name") return Answer::resolve(info_.name);
  if (name == "app.version") return Answer::resolve(info_.version);
  if (name == "app.shellVersion") return Answer::resolve(kShellVersion);
  if (name == "notification.isPermissionGranted") return Answer::resolve(false);
  if (name == "notification.requestPermission") return Answer::resolve("denied");
  // An empty optional means the name is no window query; an optional holding JSON null is a real
  // answer, such as no current monitor, and is resolved.
  if (auto value = query_window(name)) return Answer::resolve(std::move(*value));
  return Answer::reject(refusal_for(name));
}

std::optional<json> Features::query_window(const std::string& name) const {
  GtkWidget* widget = GTK_WIDGET(window_);
  // Null until the window is realized. The state is then 0, so fullscreen, minimized and maximized
  // all read as false.
  GdkWindow* surface = gtk_widget_get_window(widget);
  const int scale = gtk_widget_get_scale_factor(widget);
  const GdkWindowState state = surface ? gdk_window_get_state(surface) : GdkWindowState(0);
  GdkDisplay* display = gtk_widget_get_display(widget);

  if (name == "window.scaleFactor") return scale;
  if (name == "window.innerSize" || name == "window.outerSize") {
    int width = 0, height = 0;
    // Without a surface there is no frame to measure, so the outer size falls back to the inner
    // one.
    if (name == "window.innerSize" || !surface) {
      gtk_window_get_size(window_, &width, &height);
    } else {
      GdkRectangle frame;
      gdk_window_get_frame_extents(surface, &frame);
      width = frame.width, height = frame.height;
    }
    return size_of(width * scale, height * scale);
  }
  if (name == "window.innerPosition" || name == "window.outerPosition") {
    // Stays at 0, 0 while there is no surface.
    int x = 0, y = 0;
    if (surface && name == "window.innerPosition") {
      gdk_window_get_origin(surface, &x, &y);
    } else if (surface) {
      GdkRectangle frame;
      gdk_window_get_frame_extents(surface, &frame);
      x = frame.x, y = frame.y;
    }
    return position_of(x * scale, y * scale);
  }
  if (name == "window.isFullscreen") return bool(state & GDK_WINDOW_STATE_FULLSCREEN);
  if (name == "window.isMinimized") return bool(state & GDK_WINDOW_STATE_ICONIFIED);
  if (name == "window.isMaximized") return bool(state & GDK_WINDOW_STATE_MAXIMIZED);
  if (name == "window.isFocused") return bool(gtk_window_is_active(window_));
  if (name == "window.isDecorated") return bool(gtk_window_get_decorated(window_));
  if (name == "window.isResizable") return bool(gtk_window_get_resizable(window_));
  if (name == "window.isMaximizable") return bool(gtk_window_get_resizable(window_));
  if (name == "window.isMinimizable") return true;
  if (name == "window.isClosable") return bool(gtk_window_get_deletable(window_));
  if (name == "window.isVisible") return bool(gtk_widget_is_visible(widget));
  // A window without a title gives a null pointer, which must not reach `std::string`.
  if (name == "window.title") return std::string(gtk_window_get_title(window_) ? gtk_window_get_title(window_) : "");
  if (name == "window.theme") {
    // `g_object_get` writes a whole `gboolean`, which is an int, so a C++ `bool` would be too
    // small here.
    gboolean dark = FALSE;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
    return dark ? "dark" : "light";
  }
  if (name == "window.currentMonitor") {
    return surface ? describe_monitor(gdk_display_get_monitor_at_window(display, surface)) : json(nullptr);
  }
  if (name == "window.primaryMonitor") return describe_monitor(gdk_display_get_primary_monitor(display));
  if (name == "window.availableMonitors") {
    json monitors = json::array();
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
      monitors.push_back(describe_monitor(gdk_display_get_monitor(display, i)));
    }
    return monitors;
  }
  return std::nullopt;
}

}  // namespace ravlin::shell
