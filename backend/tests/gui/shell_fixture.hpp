#pragma once
// Runs the real shell in this process, on the X display of the test run, with
// helpers that spin the main loop until something happens (or time runs out).

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <cairo.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "shell/application.hpp"

namespace ravlin::test {

// A function for page scripts: an element's text as seen, without the pauses
// between a backup's words that only speech reads; '' for no element.
inline constexpr char kSeenText[] = R"js(((element) => {
  if (!element) return '';
  const copy = element.cloneNode(true);
  copy.querySelectorAll('.unseen').forEach((pause) => pause.remove());
  return copy.textContent;
}))js";

// `text` as a string literal in a script.
inline std::string js_string(const std::string& text) { return nlohmann::json(text).dump(); }

using CairoSurface = std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)>;

// A stand-in for a system program (a /bin/sh script), first on PATH for as
// long as it lives.
class StandIn {
 public:
  StandIn(const std::string& name, const std::string& script);
  ~StandIn();
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
  std::string old_path_;
};

class ShellFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // True for a test that clicks and presses keys through the X server: it
  // gets an X server of its own, started before GTK opens the display (on
  // the shared one its pointer would land on whatever window lies under it,
  // such as another test's, each centred on the screen). The server ends
  // with the test's process.
  virtual bool needs_own_display() const { return false; }

  // Opens the window on the given context (the program's own by default).
  void open(CommandHandler handler);
  void open(CommandHandler handler, const shell::AppContext& context);

  // Spins the main loop until `done` holds; false after `timeout`.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Spins the main loop until the page has loaded and its load event has
  // passed, so that its own scripts have set it up.
  void wait_until_loaded();
  // Spins the main loop until the script `condition` is true in the page.
  void wait_for(const std::string& condition);

  // Evaluates a script in the page and returns its value as JSON; in the
  // page's own script world unless another is named.
  nlohmann::json evaluate(const std::string& script, const char* world = nullptr);
  // Runs an async function body in the page (it may await) and returns its
  // value. The body sees `input`: the JSON text of the given value.
  nlohmann::json call_async(const std::string& body, const nlohmann::json& input = nullptr,
                            const char* world = nullptr);

  // What the web view shows now; null, with a failure, when there is no picture.
  CairoSurface snapshot();
  // Saves what the web view shows now as a PNG file.
  void save_snapshot(const std::filesystem::path& file);

  // A key pressed and released on the web view, through GTK as the X server's
  // events come, so that the page handles it as a person's: Tab moves the
  // focus, Enter and Space press a button. The window need not be active.
  // Shift+Tab: GDK_KEY_Tab with GDK_SHIFT_MASK.
  void press_key(guint keyval, GdkModifierType modifiers = GdkModifierType(0));

  // {"resolved": bool, "value": ...}: how `invoke` settled.
  nlohmann::json invoke(const std::string& command, const nlohmann::json& args = nlohmann::json::object());

  shell::Shell& shell() { return *shell_; }

  std::unique_ptr<shell::Shell> shell_;
  bool loaded_ = false;
};

}  // namespace ravlin::test
