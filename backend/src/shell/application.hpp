#pragma once
// The desktop shell: one GTK window showing the embedded page in a WebKit web
// view, the page's bridge to the command handler, and the event loop.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "answer.hpp"
#include "gobject_ptr.hpp"
#include "shell/page_files.hpp"

namespace ravlin::shell {

struct WindowConfig {
  std::string label;
  std::string address;  // relative to the application origin
  std::string title;
  std::string accessible_name;  // what a screen reader calls the window, whatever its title
  // The same in other languages, by the page's language tag (as a desktop
  // file's Name[LANG]); accessible_name for any other.
  std::vector<std::pair<std::string, std::string>> accessible_names;
  int width = 0;
  int height = 0;
  bool resizable = true;
  bool centred = false;
  bool decorated = true;
  bool visible = true;
};

struct AppInfo {
  std::string name;
  std::string version;
  std::string authors;
  std::string description;
};

struct AppContext {
  WindowConfig window;
  AppInfo info;
  std::string identifier;    // names the web view's data directory
  std::string link_pattern;  // what link opening accepts; compiled once at start
  std::string language;      // the page's language tag, e.g. "zh-CN"; empty for none
  std::span<const PageFile> page_files;
  std::span<const std::uint8_t, 4096> window_icon;  // 32 × 32 RGBA
};

// What a fatal start-up message begins with, before ": " and the reason.
inline constexpr char kFatalPhrase[] = "error while running the ravlin shell";

// The shell's own version, answered to the page's application-information query.
inline constexpr const char* kShellVersion = "1.0.0";

class Announcer;
class Bridge;
class Features;
class LinkOpening;

// The main window with its web view. Construct after gtk_init_check().
class Shell {
 public:
  Shell(const AppContext& context, CommandHandler handler);
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  GtkWindow* window() const { return window_; }
  // Whether a command that must finish (a deletion) is waiting or running;
  // the window refuses to close meanwhile and tells the page so with a
  // "close-refused" event.
  bool finishing() const;
  // Calls `then` once no command that must finish is left (at once when none is).
  void when_finished(std::function<void()> then);
  WebKitWebView* web_view() const { return web_view_; }
  // The origin's address for a page file key, e.g. "ravlin://app/index.html".
  static std::string address_of(const std::string& relative);

 private:
  void window_init();
  void web_context_init();
  void web_view_init(CommandHandler handler);
  void failure_handlers_init();
  void close_handler_init();
  void load();

  static void serve_page_file(WebKitURISchemeRequest* request, gpointer self);
  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer);

  const AppContext& context_;
  GtkWindow* window_ = nullptr;
  GObjectPtr<GtkWindow> window_ref_;
  GObjectPtr<WebKitWebContext> web_context_;
  GObjectPtr<WebKitUserContentManager> content_manager_;
  WebKitWebView* web_view_ = nullptr;           // kept alive by web_view_ref_
  GObjectPtr<WebKitWebView> web_view_ref_;
  std::unique_ptr<Announcer> announcer_;
  std::shared_ptr<const LinkOpening> links_;
  std::unique_ptr<Features> features_;
  std::unique_ptr<Bridge> bridge_;
  gulong crash_handler_ = 0;
  gulong delete_handler_ = 0;
  gulong context_menu_handler_ = 0;
  gulong policy_handler_ = 0;
};

// The directory that WebKit keeps its storage and caches in: the identifier
// under XDG_DATA_HOME when that is absolute, else under ~/.local/share. Empty
// when there is no home directory to put it in.
std::string web_data_directory(const std::string& identifier);

// Starts GTK, opens the main window and runs until it is closed; then the
// process exits with status 0. SIGINT, SIGTERM and SIGHUP end it the same way,
// once no deletion is left to finish; a second one while it waits ends it at
// once. The program is one instance in the desktop session: the application
// named by the context's identifier on the session bus. A start while it runs
// brings its window to the front and exits with status 0, having opened
// nothing; without a session bus every start opens a window of its own.
// Returns only when the application cannot start, with the reason.
std::string run(const AppContext& context, CommandHandler handler);

}  // namespace ravlin::shell
