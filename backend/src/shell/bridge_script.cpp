#include "shell/bridge.hpp"

namespace ravlin::shell {

// Placed on pages of the application origin, in the top frame, before any of
// the page's own scripts. Requests go out as {id, request: JSON text}, the
// request being {cmd, args} for the program's commands or {feature, args} for
// the shell's own; the shell settles each with __settle(id, resolved, JSON
// text), always data, never code.
const char* const kBridgeScript = R"js(
(() => {
  "use strict";
  const channel = window.webkit.messageHandlers.ravlin;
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
      channel.postMessage({ id, request: text });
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
    invoke: (command, args = {}) => send({ cmd: command, args }),
    feature,
    open: (target, opener) => feature("open", opener === undefined ? { target } : { target, opener }),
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
  Object.defineProperty(bridge, "__settle", { value: settle });
  Object.defineProperty(bridge, "__emit", { value: (event, text) => emit(event, JSON.parse(text)) });
  Object.defineProperty(window, "ravlin", { value: Object.freeze(bridge), enumerable: true });
})();
)js";

}  // namespace ravlin::shell
