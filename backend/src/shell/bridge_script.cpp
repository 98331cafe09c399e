#include "shell/bridge.hpp"

namespace ravlin::shell {

// Placed on pages of the application origin, in the top frame, before any of
// the page's own scripts. Requests go out as {id, request: JSON text}; the shell
// settles them with __settle(id, resolved, JSON text), always data, never code.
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

  const bridge = {
    invoke: (command, args = {}) => send({ cmd: command, args }),
  };
  Object.defineProperty(bridge, "__settle", { value: settle });
  Object.defineProperty(window, "ravlin", { value: Object.freeze(bridge), enumerable: true });
})();
)js";

}  // namespace ravlin::shell
