#include "shell/bridge.hpp"

#include <nlohmann/json.hpp>

namespace ravlin::shell {

namespace {

// The page's `window.ravlin`, placed on pages of the application origin, in
// the top frame, before any of the page's own scripts. The page's script world
// has no way to the shell: requests go, as the JSON text {id, request}, to the
// bridge's own world through the one thing both worlds share, the document,
// as a "ravlin-request" event. The request is {cmd, args} for the program's
// commands or {feature, args} for the shell's own. Answers come back as
// "ravlin-answer" events with the JSON text {id, resolved, text}, and the
// shell's events as "ravlin-event" events with {event, payload}: always data,
// never code. It is a function of the page's language tag, which it shows as
// `window.ravlin.language` and gives the document as its language; the empty
// tag leaves the document's own.
constexpr const char kBridgeFunction[] = R"js(
((language) => {
  "use strict";
  const pending = new Map();
  let nextId = 1;

  function send(request) {
    return new Promise((resolve, reject) => {
      const id = nextId++;
      let text;
      try {
        text = JSON.stringify(request);
      } catch (error) {
        reject(`invalid request: ${error}`);
        return;
      }
      pending.set(id, { resolve, reject });
      document.dispatchEvent(new CustomEvent("ravlin-request", { detail: JSON.stringify({ id, request: text }) }));
    });
  }

  function settle(id, resolved, text) {
    const request = pending.get(id);
    if (request === undefined) return;
    pending.delete(id);
    (resolved ? request.resolve : request.reject)(JSON.parse(text));
  }

  // The shell's own features. Anything that is off or not part of the
  // program is refused by the shell, whatever the page asks for.
  const feature = (name, args = {}) => send({ feature: name, args });
  const ask = (name) => () => feature(name);

  // Listeners hear what the page emits and the shell's own events (file drops).
  const listeners = new Map();
  let nextListener = 1;
  const unlisten = (listener) => {
    listeners.delete(listener);
  };
  const listen = (event, handler) => {
    const listener = nextListener++;
    listeners.set(listener, { event, handler });
    return Promise.resolve(() => unlisten(listener));
  };
  const emit = (event, payload) => {
    for (const entry of [...listeners.values()]) {
      if (entry.event === event) entry.handler({ event, payload });
    }
    return Promise.resolve();
  };

  const windowQueries = [
    "scaleFactor", "innerPosition", "outerPosition", "innerSize", "outerSize", "isFullscreen", "isMinimized",
    "isMaximized", "isFocused", "isDecorated", "isResizable", "isMaximizable", "isMinimizable", "isClosable",
    "isVisible", "title", "theme", "currentMonitor", "primaryMonitor", "availableMonitors",
  ];
  const windowChanges = [
    "setTitle", "setSize", "setPosition", "setFullscreen", "maximize", "unmaximize", "minimize", "unminimize",
    "show", "hide", "close", "setDecorations", "setIcon", "setCursorIcon", "setFocus", "startDragging", "print",
    "setResizable", "setAlwaysOnTop",
  ];
  const windowApi = {};
  for (const name of windowQueries) windowApi[name] = ask(`window.${name}`);
  for (const name of windowChanges) windowApi[name] = (...args) => feature(`window.${name}`, { args });

  const bridge = {
    language,
    invoke: (command, args = {}) => send({ cmd: command, args }),
    feature,
    open: (target, opener) => feature("open", opener === undefined ? { target } : { target, opener }),
    // Says a text to a screen reader, once, without moving the focus.
    announce: (text) => feature("announce", { text: String(text) }),
    app: Object.freeze({
      getName: ask("app.name"),
      getVersion: ask("app.version"),
      getShellVersion: ask("app.shellVersion"),
      show: ask("app.show"),
      hide: ask("app.hide"),
    }),
    notification: Object.freeze({
      isPermissionGranted: ask("notification.isPermissionGranted"),
      requestPermission: ask("notification.requestPermission"),
      sendNotification: (options) => feature("notification.show", { options }),
    }),
    event: Object.freeze({ listen, unlisten, emit }),
    window: Object.freeze(windowApi),
  };
  document.addEventListener("ravlin-answer", (event) => {
    if (typeof event.detail !== "string") return;
    const { id, resolved, text } = JSON.parse(event.detail);
    settle(id, resolved, text);
  });
  document.addEventListener("ravlin-event", (event) => {
    if (typeof event.detail !== "string") return;
    const { event: name, payload } = JSON.parse(event.detail);
    emit(name, JSON.parse(payload));
  });
  Object.defineProperty(window, "ravlin", { value: Object.freeze(bridge), enumerable: true });
  // The parser has made the document element, and given it the page's own
  // attributes, before scripts at the document's start run.
  if (language !== "") document.documentElement.lang = language;
}))js";

}  // namespace

std::string bridge_script(const std::string& language) {
  // The tag goes in as a JSON string in ASCII: a literal, whatever it holds.
  const std::string literal = nlohmann::json(language).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
  return std::string(kBridgeFunction) + "(" + literal + ");\n";
}

// The bridge's transport, in a script world of its own (kBridgeWorld), in the
// top frame of pages of the application origin only. Only this world has the
// message channel, so no frame, of whatever origin, and no page of another
// origin can post on it. Each message says how many frames the page holds, so
// that the shell can turn down requests that a frame may have made through
// the page's `window.ravlin`.
const char* const kTransportScript = R"js(
(() => {
  "use strict";
  const channel = window.webkit.messageHandlers.ravlin;
  document.addEventListener("ravlin-request", (event) => {
    if (typeof event.detail !== "string") return;
    let message;
    try {
      message = JSON.parse(event.detail);
    } catch {
      return;
    }
    if (message === null || typeof message !== "object") return;
    channel.postMessage({ id: message.id, request: message.request, frames: window.length });
  });
})();
)js";

}  // namespace ravlin::shell
