#include "shell/application.hpp"

#include <pwd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "shell/bridge.hpp"
#include "shell/features.hpp"
#include "shell/link_opening.hpp"
#include "shell/origin.hpp"

#include <glib-unix.h>

namespace ravlin::shell {

namespace {

void finish_with_error(WebKitURISchemeRequest* request, GIOErrorEnum code, const std::string& message) {
  GUniquePtr<GError> error(g_error_new_literal(G_IO_ERROR, code, message.c_str()));
  webkit_uri_scheme_request_finish_error(request, error.get());
}

}  // namespace

Shell::Shell(const AppContext& context, CommandHandler handler)
    : context_(context), links_(std::make_shared<LinkOpening>(context.link_pattern)) {
  web_context_init();
  window_init();
  web_view_init(std::move(handler));
  failure_handlers_init();
  close_handler_init();
  load();
}

Shell::~Shell() {
  disconnect_signal(window_, delete_handler_);
  disconnect_signal(web_view_, crash_handler_);
  disconnect_signal(web_view_, context_menu_handler_);
  disconnect_signal(web_view_, policy_handler_);
  bridge_.reset();
  features_.reset();
  if (window_ && !gtk_widget_in_destruction(GTK_WIDGET(window_))) gtk_widget_destroy(GTK_WIDGET(window_));
}

std::string Shell::address_of(const std::string& relative) {
  return std::string(kScheme) + "://" + kHost + "/" + relative;
}

std::string web_data_directory(const std::string& identifier) {
  std::string base;
  const char* data_home = g_getenv("XDG_DATA_HOME");
  if (data_home && g_path_is_absolute(data_home)) {
    base = data_home;
  } else {
    const char* home = g_getenv("HOME");
    if (!home || !*home) {
      const passwd* entry = getpwuid(getuid());
      home = entry && entry->pw_dir && *entry->pw_dir ? entry->pw_dir : nullptr;
    }
    if (!home) return {};
    base = std::string(home) + "/.local/share";
  }
  return base + "/" + identifier;
}

void Shell::web_context_init() {
  const std::string data_directory = web_data_directory(context_.identifier);
  if (data_directory.empty()) {
    web_context_ = adopt_gobject(webkit_web_context_new());
  } else {
    if (!g_file_test(data_directory.c_str(), G_FILE_TEST_EXISTS) &&
        g_mkdir_with_parents(data_directory.c_str(), 0777) != 0) {
      throw std::runtime_error("cannot create the web view's data directory " + data_directory + ": " +
                               std::strerror(errno));
    }
    auto data_manager = adopt_gobject(webkit_website_data_manager_new(
        "base-data-directory", data_directory.c_str(), "base-cache-directory", data_directory.c_str(), nullptr));
    web_context_ = adopt_gobject(webkit_web_context_new_with_website_data_manager(data_manager.get()));
  }
  webkit_web_context_register_uri_scheme(web_context_.get(), kScheme, serve_page_file, this, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(web_context_.get()),
                                                        kScheme);
}

void Shell::window_init() {
  const WindowConfig& config = context_.window;
  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  window_ref_ = GObjectPtr<GtkWindow>::ref(window_);
  gtk_widget_set_name(GTK_WIDGET(window_), config.label.c_str());
  gtk_window_set_title(window_, config.title.c_str());
  gtk_window_set_resizable(window_, config.resizable);
  gtk_window_set_default_size(window_, config.width, config.height);
  gtk_window_set_decorated(window_, config.decorated);
  std::string_view accessible_name = config.accessible_name;
  for (const auto& [language, name] : config.accessible_names) {
    if (language == context_.language) accessible_name = name;
  }
  if (!accessible_name.empty()) {
    atk_object_set_name(gtk_widget_get_accessible(GTK_WIDGET(window_)), std::string(accessible_name).c_str());
  }
  if (config.centred) gtk_window_set_position(window_, GTK_WIN_POS_CENTER);

  GUniquePtr<GBytes> pixels(g_bytes_new(context_.window_icon.data(), context_.window_icon.size()));
  auto icon = adopt_gobject(gdk_pixbuf_new_from_bytes(pixels.get(), GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4));
  gtk_window_set_icon(window_, icon.get());
}

void Shell::web_view_init(CommandHandler handler) {
  content_manager_ = adopt_gobject(webkit_user_content_manager_new());
  web_view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_.get(),
                                           "user-content-manager", content_manager_.get(), nullptr));
  web_view_ref_ = GObjectPtr<WebKitWebView>::ref_sink(web_view_);

  WebKitSettings* settings = webkit_web_view_get_settings(web_view_);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_access_clipboard(settings, FALSE);

  // A window that cannot be resized takes its size from its content.
  if (!context_.window.resizable) {
    gtk_widget_set_size_request(GTK_WIDGET(web_view_), context_.window.width, context_.window.height);
  }
  context_menu_handler_ = g_signal_connect(web_view_, "context-menu", G_CALLBACK(on_context_menu), nullptr);
  policy_handler_ = g_signal_connect(web_view_, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  // What the page says in passing (a step begun, an outcome) reaches a screen
  // reader through labels shown over the page (see Announcer): screen readers
  // do not say the web view's live regions.
  GtkWidget* overlay = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(web_view_));
  gtk_container_add(GTK_CONTAINER(window_), overlay);
  announcer_ = std::make_unique<Announcer>(GTK_OVERLAY(overlay));
  features_ = std::make_unique<Features>(context_.info, window_, *announcer_, links_);
  bridge_ = std::make_unique<Bridge>(web_view_, content_manager_.get(), context_.window.label, context_.language,
                                     std::move(handler), *features_);
}

// A file dropped on the window makes WebKit open it in place of the page, which
// would leave no way back. The program never opens files itself, so such a
// navigation is a drop: the page stays, and hears of the file as a
// "file-drop" event with its path.
gboolean Shell::on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* address = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  GUniquePtr<char> path(address ? g_filename_from_uri(address, nullptr, nullptr) : nullptr);
  if (!path) return FALSE;
  webkit_policy_decision_ignore(decision);
  Bridge::emit(view, "file-drop", {{"paths", {path.get()}}});
  return TRUE;
}

// Developer tools are off; the menu keeps no way into them.
gboolean Shell::on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer) {
  for (GList* item = webkit_context_menu_get_items(menu); item;) {
    GList* next = item->next;
    auto* entry = static_cast<WebKitContextMenuItem*>(item->data);
    if (webkit_context_menu_item_get_stock_action(entry) == WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT) {
      webkit_context_menu_remove(menu, entry);
    }
    item = next;
  }
  return FALSE;
}

// The one place for the web view's failures. A page that fails to load shows
// WebKit's own error page. The page cannot work without its web process, and a
// fresh one would start over on the welcome screen anyway, so its end is fatal.
void Shell::failure_handlers_init() {
  // Why, as WebKit tells it, for whoever reads the log.
  crash_handler_ = g_signal_connect(
      web_view_, "web-process-terminated",
      G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer) {
        const char* why = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? " (it exceeded its memory limit)"
                          : reason == WEBKIT_WEB_PROCESS_CRASHED             ? " (it crashed)"
                                                                             : "";
        std::cerr << kFatalPhrase << ": the web process ended unexpectedly" << why << "\n";
        std::exit(101);
      }),
      nullptr);
}

bool Shell::finishing() const { return bridge_->finishing(); }

void Shell::when_finished(std::function<void()> then) { bridge_->when_finished(std::move(then)); }

// Ending the program while a deletion runs would leave its later steps undone,
// and the backup, gone from the list, half in place for good.
void Shell::close_handler_init() {
  delete_handler_ = g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
}

gboolean Shell::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* shell = static_cast<Shell*>(self);
  if (!shell->finishing()) return FALSE;
  Bridge::emit(shell->web_view_, "close-refused", nlohmann::json::object());
  return TRUE;
}

void Shell::load() {
  webkit_web_view_load_uri(web_view_, address_of(context_.window.address).c_str());
  if (context_.window.visible) gtk_widget_show_all(GTK_WIDGET(window_));
}

void Shell::serve_page_file(WebKitURISchemeRequest* request, gpointer self) {
  const auto& files = static_cast<Shell*>(self)->context_.page_files;
  GUniquePtr<GUri> uri(g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_NONE, nullptr));
  if (!uri || g_strcmp0(g_uri_get_host(uri.get()), kHost) != 0) {
    finish_with_error(request, G_IO_ERROR_NOT_FOUND, "not an address of the application");
    return;
  }
  std::string key = g_uri_get_path(uri.get());
  if (key.empty() || key == "/") key = "/index.html";

  const PageFile* file = find_page_file(files, key);
  if (!file) {
    finish_with_error(request, G_IO_ERROR_NOT_FOUND, "no page file " + key);
    return;
  }
  GUniquePtr<GBytes> bytes = decompress_page_file(*file);
  if (!bytes) {
    finish_with_error(request, G_IO_ERROR_INVALID_DATA, "the page file " + key + " is damaged");
    return;
  }
  auto stream = adopt_gobject(g_memory_input_stream_new_from_bytes(bytes.get()));
  auto response = adopt_gobject(webkit_uri_scheme_response_new(stream.get(), g_bytes_get_size(bytes.get())));
  webkit_uri_scheme_response_set_status(response.get(), 200, nullptr);
  const std::string media_type(media_type_for(key));
  webkit_uri_scheme_response_set_content_type(response.get(), media_type.c_str());
  // The page sees the type in the response's headers too.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_set_content_type(headers, media_type.c_str(), nullptr);
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

namespace {

// The program's one run: the application, which makes it the one instance in
// the desktop session, and the shell that its first activation opens.
struct Instance {
  const AppContext& context;
  CommandHandler handler;
  GApplication* application;
  std::unique_ptr<Shell> shell{};
  std::string failure{};  // why the shell could not be opened
  bool ending = false;    // a signal came: the program ends once no deletion is left
};

struct SignalWatch {
  int signal;
  Instance* instance;
};

// The first activation opens the window. Every later one is another start of
// the program in the same session, which ends once it has asked: the one
// window comes to the front instead, so that no second window can delete the
// same backups at the same time. GtkApplication has given the display that
// start's startup notification, and gtk_window_present() presents with its
// time stamp where it has one.
void on_activate(GApplication* application, gpointer data) {
  auto& instance = *static_cast<Instance*>(data);
  if (instance.shell) {
    gtk_window_present(instance.shell->window());
    return;
  }
  if (!instance.failure.empty()) return;
  try {
    instance.shell = std::make_unique<Shell>(instance.context, std::move(instance.handler));
  } catch (const std::exception& e) {
    // Nothing holds the application: it ends when this returns.
    instance.failure = e.what();
    return;
  }
  // The application runs for as long as its window is there.
  gtk_application_add_window(GTK_APPLICATION(application), instance.shell->window());
}

// The application ends at once, or once the deletion has run its steps.
// Whoever asks a second time gets the signal's own end, without waiting.
gboolean on_end_signal(gpointer data) {
  const auto* watch = static_cast<const SignalWatch*>(data);
  Instance& instance = *watch->instance;
  if (instance.ending) {
    std::signal(watch->signal, SIG_DFL);
    std::raise(watch->signal);
    return G_SOURCE_CONTINUE;
  }
  instance.ending = true;
  GApplication* application = instance.application;
  if (!instance.shell) {
    g_application_quit(application);
    return G_SOURCE_CONTINUE;
  }
  instance.shell->when_finished([application] { g_application_quit(application); });
  return G_SOURCE_CONTINUE;
}

}  // namespace

std::string run(const AppContext& context, CommandHandler handler) {
  g_set_prgname("ravlin");
  // Before the application, whose start-up would end the process on a missing
  // display with GTK's own message and status.
  if (!gtk_init_check(nullptr, nullptr)) return "cannot open a graphical display";

  std::string failure;
  {
    auto application = adopt_gobject(gtk_application_new(context.identifier.c_str(), G_APPLICATION_DEFAULT_FLAGS));
    Instance instance{context, std::move(handler), G_APPLICATION(application.get())};
    g_signal_connect(application.get(), "activate", G_CALLBACK(on_activate), &instance);

    // On the session bus under the identifier, the first start becomes the
    // application and every later one hands its activation over to it. With
    // no session bus every start is an application of its own.
    GUniquePtr<GError> error;
    if (!g_application_register(instance.application, nullptr, GErrorOut(error))) {
      return "cannot register " + context.identifier + " on the session bus: " + error->message;
    }

    std::array<SignalWatch, 3> watches{{{SIGINT, &instance}, {SIGTERM, &instance}, {SIGHUP, &instance}}};
    std::array<guint, 3> sources{};
    for (std::size_t i = 0; i < watches.size(); ++i) {
      sources[i] = g_unix_signal_add(watches[i].signal, on_end_signal, &watches[i]);
    }
    // No arguments: the program reads none, and GApplication would take
    // some of them for its own (--help) or refuse them.
    g_application_run(instance.application, 0, nullptr);
    instance.shell.reset();
    for (guint source : sources) g_source_remove(source);
    failure = std::move(instance.failure);
  }
  if (!failure.empty()) return failure;
  std::exit(0);
}

}  // namespace ravlin::shell
