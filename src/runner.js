// Carries out what `update` asks for: it keeps the state, draws each new
// one, moves the focus, makes the requests (each answer comes back as an
// event), says what the speech gives, and keeps the two timers: the running
// time of a step, redrawn each second, and the end of a hold. The order
// after each event: draw, move the focus, then speak, since a screen reader
// says a focus as it comes and stops whatever it was saying for it.

import { inputCame, speak, unsaid } from "./speech.js";
import { initialState, update } from "./state.js";
import { wordsOf } from "./words.js";

// `page` gives what the runner works through: `draw(state, now)`,
// `moveFocus(effect)`, `request(command, args)` (answering a promise),
// `say(words)`, `words` (the page's words) and `now()`, the page's clock
// (monotonic, in ms).
export function createRunner(page) {
  let state = initialState;
  let memory = unsaid;
  let ticker = null;
  let wakeTimer = null;

  function dispatch(event) {
    const changed = update(state, { now: page.now(), ...event });
    const drawn = changed.state !== state;
    state = changed.state;
    if (drawn) page.draw(state, page.now());
    for (const effect of changed.effects) {
      if (effect.type === "focus") page.moveFocus(effect);
    }
    for (const effect of changed.effects) {
      if (effect.type === "request") send(effect);
    }
    if (!drawn) return;
    say();
    keepTicking(state.run !== null);
  }

  // A request to the backend; its answer or its rejection comes back as
  // the event that the effect names.
  function send({ command, args, answered, failed, tag }) {
    page.request(command, args).then(
      (answer) => dispatch({ type: answered, answer, ...tag }),
      (reason) => dispatch({ type: failed, reason, ...tag }),
    );
  }

  // What the speech gives now, said; a hold's end asks again.
  function say(flush = false) {
    const now = page.now();
    const line = state.list ? wordsOf(page.words.messageLine(state, now).phrases) : "";
    const spoken = speak(memory, state, now, page.words, line, flush);
    memory = spoken.memory;
    for (const words of spoken.said) page.say(words);
    if (wakeTimer !== null) clearTimeout(wakeTimer);
    wakeTimer = spoken.wake === null ? null : setTimeout(() => say(), Math.max(0, spoken.wake - now));
  }

  // A key or a click: what waits is said with the input's own result, as
  // that comes, or once the input's handlers have run when it brings none.
  function input() {
    if (memory.input) return;
    memory = inputCame(memory);
    setTimeout(() => say(true), 0);
  }

  // The progress line shows how long the step has been running, each second.
  function keepTicking(running) {
    if (running && ticker === null) ticker = setInterval(() => page.draw(state, page.now()), 1000);
    if (!running && ticker !== null) {
      clearInterval(ticker);
      ticker = null;
    }
  }

  return { dispatch, input };
}
