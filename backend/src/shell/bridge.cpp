/*
 * Requests from the page arrive here as script messages, are checked and decoded, and go to the
 * command handler or to the features; the outcome travels back as a DOM event raised in the
 * bridge's own script world. An outcome is either a ready answer, settled at once, or a job that
 * runs on the command queue or in the thread pool and is settled later. Late answers and job
 * events are tied to the page that asked by the generation counter in the shared page state, which
 * each committed load raises.
 */
#include "shell/bridge.hpp"

#include <cmath>

#include "shell/request.hpp"

namespace ravlin::shell {

namespace {

constexpr const char* kChannel = "ravlin";
// Above this, neighbouring integers share a double (9007199254740993 becomes 9007199254740992), so
// two requests could end up with one id.
constexpr double kLargestSafeId = 9007199254740991.0;  // Number.MAX_SAFE_INTEGER

}  // namespace

// Must run before the first load, since the scripts added here take effect at the start of a
// document. The page state holds the bare view pointer, which the reference in view_ keeps valid.
Bridge::Bridge(WebKitWebView* view, WebKitUserContentManager* manager, std::string window_label,
               const std::string& language, CommandHandler handler, const Features& features)
    : view_(GObjectPtr<WebKitWebView>::ref(view)),
      manager_(GObjectPtr<WebKitUserContentManager>::ref(manager)),
      window_label_(std::move(window_label)),
      handler_(std::move(handler)),
      features_(features),
      page_(std::make_shared<Page>(Page{view})) {
  const std::string origin_pattern = std::string(kScheme) + "://" + kHost + "/*";
  const char* allow_list[] = {origin_pattern.c_str(), nullptr};
  g_autoptr(WebKitUserScript) script =
      webkit_user_script_new(bridge_script(language).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  // The transport runs in a separate script world: it shares the document with the page's scripts,
  // but not their variables.
  g_autoptr(WebKitUserScript) transport =
      webkit_user_script_new_for_world(kTransportScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld, allow_list, nullptr);
  webkit_user_content_manager_add_script(manager, transport);

  webkit_user_content_manager_register_script_message_handler_in_world(manager, kChannel, kBridgeWorld);
  // The detail after "::" has to stay equal to kChannel, or no message arrives.
  message_handler_ = g_signal_connect(manager, "script-message-received::ravlin", G_CALLBACK(on_script_message), this);
  load_handler_ = g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
}

// Both signal handlers carry a bare pointer to this object, so they must go before it does. Jobs
// still running hold only weak pointers to the page state, and their answers are dropped once it
// is gone.
Bridge::~Bridge() {
  disconnect_signal(manager_.get(), message_handler_);
  disconnect_signal(view_.get(), load_handler_);
  webkit_user_content_manager_unregister_script_message_handler_in_world(manager_.get(), kChannel, kBridgeWorld);
}

bool Bridge::in_application_origin(const char* address) {
  if (!address) return false;
  GUniquePtr<GUri> uri(g_uri_parse(address, G_URI_FLAGS_NONE, nullptr));
  return uri && g_strcmp0(g_uri_get_scheme(uri.get()), kScheme) == 0 &&
         g_strcmp0(g_uri_get_host(uri.get()), kHost) == 0 && g_uri_get_port(uri.get()) == -1 &&
         g_uri_get_userinfo(uri.get()) == nullptr;
}

void Bridge::on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
  static_cast<Bridge*>(self)->receive(webkit_javascript_result_get_js_value(result));
}

void Bridge::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  // Answers still on their way belong to the page that asked; drop them.
  if (event == WEBKIT_LOAD_COMMITTED) ++static_cast<Bridge*>(self)->page_->generation;
}

void Bridge::receive(JSCValue* message) {
  // Without a usable id there is no promise to settle.
  if (!jsc_value_is_object(message)) return;
  auto id_value = adopt_gobject(jsc_value_object_get_property(message, "id"));
  if (!jsc_value_is_number(id_value.get())) return;
  const double id = jsc_value_to_double(id_value.get());
  // Written as a negation so that NaN, which fails every comparison, is turned away along with -1,
  // 1.5 and infinity; 0 is accepted.
  if (!(id >= 0 && id <= kLargestSafeId && id == std::floor(id))) return;

  // The address is read from the view, not from the message, whose content comes from the page's
  // side.
  const char* address = webkit_web_view_get_uri(view_.get());
  const std::string refusal =
      "window \"" + window_label_ + "\" refused a bridge request from the page " + (address ? address : "(none)");
  if (!in_application_origin(address)) {
    settle(*page_, id, Answer::reject(refusal + ": only pages of the application origin may use it"));
    return;
  }
  // A frame of the page's own origin can call the page's `window.ravlin`, and
  // such a call cannot be told from the page's own; the page has no frames.
  auto frames = adopt_gobject(jsc_value_object_get_property(message, "frames"));
  // A missing or non-numeric count is refused like a count above zero.
  if (!jsc_value_is_number(frames.get()) || jsc_value_to_double(frames.get()) != 0) {
    settle(*page_, id, Answer::reject(refusal + ": it was made while the page holds frames"));
    return;
  }

  auto request_value = adopt_gobject(jsc_value_object_get_property(message, "request"));
  // Anything but a string is decoded as empty text, so the id still goes through the decoder and
  // gets its outcome.
  GUniquePtr<char> text(jsc_value_is_string(request_value.get()) ? jsc_value_to_string(request_value.get()) : nullptr);
  Request request = decode_request(text ? text.get() : "");
  if (auto* rejection = std::get_if<Answer>(&request)) {
    settle(*page_, id, *rejection);
  } else if (auto* command = std::get_if<CommandRequest>(&request)) {
    // The handler itself is called right here; only a job it returns leaves this call.
    dispatch(id, handler_(command->name, command->args), true);
  } else {
    auto& feature = std::get<FeatureRequest>(request);
    dispatch(id, features_.handle(feature.name, feature.args), false);
  }
}

void Bridge::dispatch(double id, Dispatch dispatch, bool on_command_thread) {
  if (auto* answer = std::get_if<Answer>(&dispatch)) {
    settle(*page_, id, *answer);
    return;
  }
  // With generation 3 captured here, a load committed before the job ends makes it 4, and the
  // answer is dropped.
  auto done = [page = std::weak_ptr<Page>(page_), generation = page_->generation, id](Answer answer) {
    auto alive = page.lock();
    if (alive && alive->generation == generation) settle(*alive, id, answer);
  };
  auto& job = std::get<CommandJob>(dispatch);
  // Stays an empty function for feature jobs, which have no events to send.
  EventSink events;
  if (on_command_thread) {
    events = [page = std::weak_ptr<Page>(page_), generation = page_->generation](const std::string& event,
                                                                               const nlohmann::json& payload) {
      auto alive = page.lock();
      if (alive && alive->generation == generation) emit(alive->view, event, payload);
    };
  }
  // Commands wait their turn in the queue unless the job asks to run beside it; feature jobs
  // always go to the pool.
  if (on_command_thread && !job.beside_queue()) {
    queue_.push(std::move(job), std::move(done), std::move(events));
  } else {
    run_in_thread_pool(std::move(job), std::move(done), std::move(events));
  }
}

void Bridge::emit(WebKitWebView* view, const std::string& event, const nlohmann::json& payload) {
  if (!in_application_origin(webkit_web_view_get_uri(view))) return;
  // Invalid UTF-8, possible in a dropped file's path, is replaced instead of making dump throw.
  const std::string text = payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  GVariantBuilder arguments;
  g_variant_builder_init(&arguments, G_VARIANT_TYPE_VARDICT);
  // The keys become the names that the script body uses, so they must match those in kEmit.
  g_variant_builder_add(&arguments, "{sv}", "event", g_variant_new_string(event.c_str()));
  g_variant_builder_add(&arguments, "{sv}", "payload", g_variant_new_string(text.c_str()));
  // The payload is already JSON text and is encoded again inside the detail, so a listener has to
  // parse twice.
  static constexpr const char kEmit[] =
      "document.dispatchEvent(new CustomEvent('ravlin-event', { detail: JSON.stringify({ event, payload }) }));";
  // No callback is given, so a failure of the script goes unreported.
  webkit_web_view_call_async_javascript_function(view, kEmit, -1, g_variant_builder_end(&arguments), kBridgeWorld,
                                                 nullptr, nullptr, nullptr, nullptr);
}

// Makes no check of page or generation itself; a caller that answers late must compare generations
// first.
void Bridge::settle(const Page& page, double id, const Answer& answer) {
  // The answer travels as a function argument, so nothing in it is ever read as script.
  const std::string text = answer.value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  GVariantBuilder arguments;
  g_variant_builder_init(&arguments, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&arguments, "{sv}", "id", g_variant_new_double(id));
  g_variant_builder_add(&arguments, "{sv}", "outcome", g_variant_new_string(answer.resolved ? "resolve" : "reject"));
  g_variant_builder_add(&arguments, "{sv}", "text", g_variant_new_string(text.c_str()));
  // Request 7 resolved with the value 5 gives the detail {"id":7,"resolved":true,"text":"5"}.
  static constexpr const char kSettle[] =
      "document.dispatchEvent(new CustomEvent('ravlin-answer', "
      "{ detail: JSON.stringify({ id, resolved: outcome === 'resolve', text }) }));";
  webkit_web_view_call_async_javascript_function(page.view, kSettle, -1, g_variant_builder_end(&arguments),
                                                 kBridgeWorld, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace ravlin::shell
