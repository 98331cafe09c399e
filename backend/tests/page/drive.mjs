// Drives the page's pure parts as the runner does, without a window: each
// event through `update`, then what the speech says of the state after it,
// on a clock of the test's own. A step is an event, or one of
//   { at: ms }     the clock moves to ms
//   { input: true } a key or a click comes; what it brings follows, then
//   { flush: true } the input's own handlers have run
//   { wake: true }  the speech is asked again (a hold's timer)

import { inputCame, speak, unsaid } from "./src/speech.js";
import { initialState, update } from "./src/state.js";
import { wordsIn, wordsOf } from "./src/words.js";

export const zh = wordsIn("zh-CN");
export const en = wordsIn("en");

// The state, every effect asked for, every utterance said and the line shown,
// after `steps` from `from` (the page as it loads, by default).
export function drive(steps, { from = initialState, words = zh } = {}) {
  let state = from;
  let memory = unsaid;
  let now = 0;
  const effects = [];
  const said = [];
  let wake = null;
  const line = () => (state.list ? wordsOf(words.messageLine(state, now).phrases) : "");
  const hear = (flush = false) => {
    const spoken = speak(memory, state, now, words, line(), flush);
    memory = spoken.memory;
    said.push(...spoken.said);
    wake = spoken.wake;
  };
  for (const step of steps) {
    if ("at" in step) {
      now = step.at;
    } else if (step.input) {
      memory = inputCame(memory);
    } else if (step.flush) {
      hear(true);
    } else if (step.wake) {
      hear();
    } else {
      const changed = update(state, { now, ...step });
      effects.push(...changed.effects);
      if (changed.state !== state) {
        state = changed.state;
        hear();
      }
    }
  }
  return { state, effects, said, line: line(), wake, memory };
}

// The events that bring the list of `names` up, the service answering as
// `described` says, nothing left undone and no free space known.
export function listed(names, described = { service: true, active: null, oldest: [] }) {
  return [
    { type: "started" },
    { type: "available", answer: true },
    { type: "listing", focused: true },
    { type: "listed", answer: ["true", ...names] },
    { type: "described", answer: described },
    { type: "space", asked: 1, answer: null },
    { type: "unfinished", answer: null },
  ];
}

// The key of a backup by its name.
export function keyOf(state, name) {
  return state.list.backups.find((backup) => backup.name === name).key;
}

// The requests among `effects`, as "command" each.
export function requests(effects) {
  return effects.filter((effect) => effect.type === "request").map((effect) => effect.command);
}
