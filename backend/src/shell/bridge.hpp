#pragma once
// The page's bridge: the user scripts that place `window.ravlin` on pages of
// the application origin and its transport in a script world of the bridge's
// own, and the script-message handler that carries each request to the
// command handler and its one answer back.

#include <cstdint>
#include <memory>
#include <string>

#include <webkit2/webkit2.h>

#include "answer.hpp"
#include "shell/command_queue.hpp"
#include "shell/features.hpp"
#include "gobject_ptr.hpp"
#include "shell/origin.hpp"

namespace ravlin::shell {

// The script of the page's world, which shows the page's language tag.
std::string bridge_script(const std::string& language);
extern const char* const kTransportScript;  // kBridgeWorld

// The script world that alone holds the bridge's message channel.
inline constexpr char kBridgeWorld[] = "ravlin-bridge";

class Bridge {
 public:
  // Requests for the shell's own features go to `features`, which must outlive
  // the bridge. `language` is the page's language tag, passed on as it is.
  Bridge(WebKitWebView* view, WebKitUserContentManager* manager, std::string window_label, const std::string& language,
         CommandHandler handler, const Features& features);
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Tells the page's listeners of an event of the shell, if the page has the bridge.
  static void emit(WebKitWebView* view, const std::string& event, const nlohmann::json& payload);

  // Whether a command that must finish (a deletion) is waiting or running,
  // and a call for when none is left; see CommandQueue.
  bool finishing() const { return queue_.finishing(); }
  void when_finished(std::function<void()> then) { queue_.when_finished(std::move(then)); }

  // Whether the address is a page of the application origin.
  static bool in_application_origin(const char* address);

 private:
  // What an answer needs to reach its page; the command thread holds it weakly.
  struct Page {
    WebKitWebView* view;
    std::uint64_t generation = 0;  // bumped on every committed load
  };

  static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  void receive(JSCValue* message);
  void dispatch(double id, Dispatch dispatch, bool on_command_thread);
  static void settle(const Page& page, double id, const Answer& answer);

  GObjectPtr<WebKitWebView> view_;
  GObjectPtr<WebKitUserContentManager> manager_;
  std::string window_label_;
  CommandHandler handler_;
  const Features& features_;
  std::shared_ptr<Page> page_;
  CommandQueue queue_;
  gulong message_handler_ = 0;
  gulong load_handler_ = 0;
};

}  // namespace ravlin::shell
