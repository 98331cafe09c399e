/*
 * Drives the real shell inside a GoogleTest process by pumping GLib's default main context by
 * hand. SetUp fixes the environment, optionally starts an X server, then initialises GTK. `open`
 * builds the shell, and the helpers for scripts, keys and pictures act on its web view. The WebKit
 * requests are asynchronous: each hands its callback a share of a heap result, and `run_until`
 * turns the loop until that result is marked done. Everything that waits therefore rests on
 * `run_until`, and a timeout is recorded as a test failure rather than thrown.
 */
#include "shell_fixture.hpp"

#include <execinfo.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <string>

#include "app_context.hpp"
#include "script_file.hpp"

namespace ravlin::test {

namespace {

struct Evaluation {
  bool done = false;
  nlohmann::json value;
  std::string error;
};

// The callback may come after a timed-out wait has returned, so it shares the result.
using SharedEvaluation = std::shared_ptr<Evaluation>;

// Ends both kinds of script call. `data` is a heap-allocated shared_ptr that this function
// deletes, so it must run exactly once per request. An undefined result leaves `value` as JSON
// null, the same as a script that returned null.
void take_result(JSCValue* value, GError* error, gpointer data) {
  std::unique_ptr<SharedEvaluation> shared(static_cast<SharedEvaluation*>(data));
  Evaluation* out = shared->get();
  out->done = true;
  if (error) {
    out->error = error->message;
    g_error_free(error);
    return;
  }
  // Adopted only past the error branch, since a failed call yields no value to release.
  GObjectPtr<JSCValue> owned = adopt_gobject(value);
  if (jsc_value_is_undefined(value)) return;
  GUniquePtr<char> json(jsc_value_to_json(value, 0));
  out->value = json ? nlohmann::json::parse(json.get()) : nlohmann::json();
}

// Warnings and criticals are fatal in these tests; each goes out with the
// stack that led to it, so that a failure names its place.
void log_with_stack(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer) {
  g_log_default_handler(domain, level, message, nullptr);
  if (!(level & (G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING))) return;
  void* frames[64];
  // Writes straight to the descriptor without allocating, so it still works when the warning came
  // from inside troubled heap code.
  backtrace_symbols_fd(frames, backtrace(frames, 64), STDERR_FILENO);
}

// Starts Xvfb on a display number of its own choosing and makes it this
// process's DISPLAY; empty on success, else why not. The server gets SIGTERM
// when this process ends, however it ends.
std::string start_own_display() {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return "no pipe";
  const pid_t parent = ::getpid();
  const pid_t server = ::fork();
  if (server < 0) return "no fork";
  if (server == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The death signal covers only a parent that dies after prctl. If it died between fork and
    // prctl, the child already has another parent and must leave by itself.
    if (::getppid() != parent) ::_exit(1);
    const int null = ::open("/dev/null", O_RDWR);
    if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(null, 1) < 0 || ::dup2(null, 2) < 0 ||
        ::dup2(report[1], 3) < 0) {
      ::_exit(1);
    }
    ::execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten", "tcp", "-noreset",
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(report[1]);
  // With the parent's copy of the write end closed, a server that exits early gives end of file,
  // so the loop stops instead of waiting out the timeout.
  std::string number;
  pollfd ready{report[0], POLLIN, 0};
  char c = 0;
  while (::poll(&ready, 1, 30000) == 1 && ::read(report[0], &c, 1) == 1 && c != '\n') number += c;
  ::close(report[0]);
  // `c` keeps the last byte read, so digits without the closing newline are rejected as possibly
  // cut short. "99\n" passes and makes DISPLAY ":99".
  if (number.empty() || c != '\n') return "Xvfb gave no display number within 30 s";
  ::setenv("DISPLAY", (":" + number).c_str(), 1);
  return {};
}

}  // namespace

StandIn::StandIn(const std::string& name, const std::string& script) {
  char pattern[] = "/tmp/ravlin-standin-XXXXXX";
  dir_ = mkdtemp(pattern);
  ravlin::testing::write_script(dir_ / name, "#!/bin/sh\n" + script + "\n");
  old_path_ = getenv("PATH");
  setenv("PATH", (dir_.string() + ":" + old_path_).c_str(), 1);
}

StandIn::~StandIn() {
  setenv("PATH", old_path_.c_str(), 1);
  std::filesystem::remove_all(dir_);
}

void ShellFixture::SetUp() {
  // Tests that start the program with a scratch home directory leave an
  // accessibility bus address behind on the shared display; it is not ours to test.
  setenv("NO_AT_BRIDGE", "1", 1);
  // The program's page shows its own texts, the Chinese ones, whatever the
  // language of whoever runs the tests. LANGUAGE decides first, and names no
  // locale that GTK would warn is not installed, as LANG would.
  setenv("LANGUAGE", "zh_CN", 1);
  g_log_set_always_fatal(static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING));
  g_log_set_default_handler(log_with_stack, nullptr);
  if (needs_own_display()) {
    const std::string failure = start_own_display();
    // ASSERT leaves only this function, so a derived SetUp must check HasFatalFailure() before
    // going on.
    ASSERT_EQ(failure, "") << "no X server of the test's own";
  }
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "the GUI tests need an X display";
}

void ShellFixture::TearDown() {
  // GoogleTest runs TearDown even after a failed SetUp, or when the test never called `open`.
  if (!shell_) return;
  GObject* view = G_OBJECT(shell_->web_view());
  // GObject sets `view` to null when the object is disposed of. Pending main loop work may still
  // hold references after the shell is gone, hence the wait below.
  g_object_add_weak_pointer(view, reinterpret_cast<gpointer*>(&view));
  shell_.reset();
  run_until([&] { return view == nullptr; }, std::chrono::seconds(5));
  EXPECT_EQ(view, nullptr) << "the web view outlived its shell";
  // The weak pointer is the address of a local, so it must be unregistered before this function
  // returns.
  if (view) g_object_remove_weak_pointer(view, reinterpret_cast<gpointer*>(&view));
}

void ShellFixture::open(CommandHandler handler) { open(std::move(handler), app_context()); }

void ShellFixture::open(CommandHandler handler, const shell::AppContext& context) {
  shell_ = std::make_unique<shell::Shell>(context, std::move(handler));
  g_signal_connect(shell_->web_view(), "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                     if (event == WEBKIT_LOAD_FINISHED) static_cast<ShellFixture*>(self)->loaded_ = true;
                   }),
                   this);
}

// The condition is tested before the clock, so one that already holds succeeds even with a zero
// timeout. Iterations don't block, which keeps the deadline checked when no events come; the 1 ms
// sleep happens only when nothing was dispatched.
bool ShellFixture::run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(1000);
  }
  return true;
}

void ShellFixture::press_key(guint keyval, GdkModifierType modifiers) {
  GtkWidget* view = GTK_WIDGET(shell().web_view());
  gtk_widget_grab_focus(view);
  GdkDisplay* display = gtk_widget_get_display(view);
  GdkKeymapKey* keys = nullptr;
  gint count = 0;
  gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &keys, &count);
  const guint16 code = count > 0 ? keys[0].keycode : 0;
  g_free(keys);
  for (const GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
    GdkEvent* event = gdk_event_new(type);
    // gdk_event_free drops a reference to the window, so the event needs one of its own.
    event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(view)));
    event->key.time = GDK_CURRENT_TIME;
    event->key.keyval = keyval;
    event->key.state = modifiers;
    event->key.hardware_keycode = code;
    // GTK warns about a key event without a device, and warnings are fatal here.
    gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(display)));
    gtk_main_do_event(event);
    gdk_event_free(event);
  }
}

void ShellFixture::wait_until_loaded() {
  // Cleared first so that an earlier load doesn't count. Call this after starting a load and
  // before turning the loop, or the finish is missed and the wait times out.
  loaded_ = false;
  ASSERT_TRUE(run_until([&] { return loaded_; })) << "the page did not finish loading";
  // WebKit may report the load finished while the document is still
  // "interactive", before the page's own DOMContentLoaded handlers have run:
  // a click then would find no listener.
  wait_for("document.readyState === 'complete'");
}

void ShellFixture::wait_for(const std::string& condition) {
  // Only JSON true ends the wait; 1 or a non-empty string does not. A condition that throws fails
  // the test at once through `evaluate`, so it must cope with elements not there yet.
  ASSERT_TRUE(run_until([&] { return evaluate(condition) == true; })) << "never held: " << condition;
}

nlohmann::json ShellFixture::evaluate(const std::string& script, const char* world) {
  auto result = std::make_shared<Evaluation>();
  webkit_web_view_evaluate_javascript(
      shell_->web_view(), script.c_str(), -1, world, nullptr, nullptr,
      [](GObject* view, GAsyncResult* async, gpointer data) {
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), async, &error);
        take_result(value, error, data);
      },
      new SharedEvaluation(result));
  EXPECT_TRUE(run_until([&] { return result->done; })) << "no answer to: " << script;
  EXPECT_EQ(result->error, "") << script;
  return result->value;
}

nlohmann::json ShellFixture::call_async(const std::string& body, const nlohmann::json& input, const char* world) {
  auto result = std::make_shared<Evaluation>();
  GVariantBuilder arguments;
  g_variant_builder_init(&arguments, G_VARIANT_TYPE_VARDICT);
  // Passing the input as an argument, not spliced into the body, spares any quoting. The body gets
  // a string and has to JSON.parse it.
  g_variant_builder_add(&arguments, "{sv}", "input", g_variant_new_string(input.dump().c_str()));
  webkit_web_view_call_async_javascript_function(
      shell_->web_view(), body.c_str(), -1, g_variant_builder_end(&arguments), world, nullptr, nullptr,
      [](GObject* view, GAsyncResult* async, gpointer data) {
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), async, &error);
        take_result(value, error, data);
      },
      new SharedEvaluation(result));
  EXPECT_TRUE(run_until([&] { return result->done; })) << "no answer to: " << body;
  EXPECT_EQ(result->error, "") << body;
  return result->value;
}

CairoSurface ShellFixture::snapshot() {
  struct Shot {
    bool done = false;
    cairo_surface_t* surface = nullptr;
  };
  auto shot = std::make_shared<Shot>();
  webkit_web_view_get_snapshot(
      shell_->web_view(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* view, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::shared_ptr<Shot>> shared(static_cast<std::shared_ptr<Shot>*>(data));
        (*shared)->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
        (*shared)->done = true;
      },
      new std::shared_ptr<Shot>(shot));
  if (!run_until([&] { return shot->done; })) {
    ADD_FAILURE() << "the snapshot of the web view never came";
    // The callback may still come; it owns its share of `shot`.
    return {nullptr, cairo_surface_destroy};
  }
  if (!shot->surface) ADD_FAILURE() << "the web view gave no snapshot";
  return {shot->surface, cairo_surface_destroy};
}

void ShellFixture::save_snapshot(const std::filesystem::path& file) {
  const CairoSurface surface = snapshot();
  // Stops before the write, as cairo has nothing to save.
  ASSERT_NE(surface, nullptr);
  std::filesystem::create_directories(file.parent_path());
  EXPECT_EQ(cairo_surface_write_to_png(surface.get(), file.c_str()), CAIRO_STATUS_SUCCESS) << file;
}

nlohmann::json ShellFixture::invoke(const std::string& command, const nlohmann::json& args) {
  // The pair travels as a JSON array, such as ["remove_backups", {"names": [...]}]. The rejection
  // is caught in the page because one that escaped would arrive as an error and fail the test in
  // `call_async`, while callers want to inspect it.
  return call_async("const [command, args] = JSON.parse(input);\n"
                    "try { return { resolved: true, value: await window.ravlin.invoke(command, args) }; }\n"
                    "catch (error) { return { resolved: false, value: error }; }",
                    {command, args});
}

}  // namespace ravlin::test
