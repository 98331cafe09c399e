// The page's start: it finds the elements, turns what happens (a click, a
// key, an event of the backend) into the events of state.js, and hands them
// to the runner, which draws, speaks and asks the backend.

import { documentLanguage, format, messages } from "./messages.js";
import { createRunner } from "./runner.js";
import { draw, mountView, moveFocus, translateDocument } from "./view.js";
import { wordsIn } from "./words.js";

const invoke = window.ravlin.invoke;
const listen = window.ravlin.event.listen;
// The language the shell chose from the desktop's; the document's own otherwise.
const language = Object.hasOwn(messages, window.ravlin.language) ? window.ravlin.language : documentLanguage;
const words = wordsIn(language);

// The listing result: an array whose first element is "true" or "false",
// then one backup name per element.
async function try_read_backups() {
  return await invoke("list_ravlin_restorations");
}

const runner = createRunner({
  draw,
  moveFocus,
  request: (command, args) => (command === "list_ravlin_restorations" ? try_read_backups() : invoke(command, args)),
  // The web view passes on no live region to a screen reader: the shell says them.
  say: (said) => window.ravlin.announce(said).catch(() => {}),
  words,
  now: () => performance.now(),
});
const { dispatch } = runner;

// Is the system supported? The welcome screen shows its panel, or the
// unsupported text in its place, once the backend has answered.
function determineAvailability() {
  dispatch({ type: "started" });
}

// The start button: the backups listed, and the list shown in place of the
// welcome screen once they are.
function load_backup_file(startBtn) {
  dispatch({ type: "listing", focused: document.activeElement === startBtn });
}

// Every selected backup in one run of the deletion's steps.
function confirm_deleting_backup() {
  dispatch({ type: "deleting" });
}

// The elements that Tab stops at, in order: enabled, shown, in the Tab order.
function tabStops() {
  return Array.from(document.querySelectorAll("button, [tabindex]")).filter(
    (element) => element.tabIndex >= 0 && !element.disabled && element.getClientRects().length > 0,
  );
}

// Tab and Shift+Tab go round the page: past the last stop to the first and
// back, and from wherever the focus is (nowhere, or an element that is no
// stop) to the first or the last.
function cycleTab(event) {
  if (event.key !== "Tab" || event.altKey || event.ctrlKey || event.metaKey) return;
  const stops = tabStops();
  if (stops.length === 0) return;
  const at = stops.indexOf(document.activeElement);
  let next = null;
  if (event.shiftKey && at <= 0) next = stops[stops.length - 1];
  if (!event.shiftKey && (at < 0 || at === stops.length - 1)) next = stops[0];
  if (next === null) return;
  event.preventDefault();
  next.focus();
}

// A click on `button` that does only what `act` does.
function onPress(button, act) {
  button.addEventListener("click", (event) => {
    event.preventDefault();
    act(event);
  });
}

window.addEventListener("DOMContentLoaded", () => {
  const { startBtn, confirmDeleteBtn, finishBtn, dismissBtn, measureBtn } = mountView(words, dispatch);
  if (language !== documentLanguage) translateDocument((key, params) => format(documentLanguage, key, params));
  // Shown from here on, in its language (see styles.css).
  document.documentElement.dataset.textsApplied = "";

  onPress(confirmDeleteBtn, confirm_deleting_backup);
  onPress(finishBtn, () => dispatch({ type: "finishing" }));
  onPress(measureBtn, () => dispatch({ type: "measure-pressed" }));
  // The second click of a double-click came before the question it would
  // answer: it confirms nothing.
  onPress(dismissBtn, (event) => dispatch({ type: "dismiss-pressed", repeated: event.detail > 1 }));
  onPress(startBtn, () => load_backup_file(startBtn));

  // Why a listing did not succeed, ahead of its answer.
  listen("listing-failed", ({ payload }) =>
    dispatch({ type: "listing-failure", status: payload?.status, reason: payload?.reason }),
  );
  listen("removal-step", ({ payload }) => dispatch({ type: "step", payload }));
  listen("backups-marked", ({ payload }) => dispatch({ type: "marked", marks: payload }));
  listen("backup-described", ({ payload }) =>
    dispatch({ type: "detailed", name: payload.name, details: payload.details }),
  );
  listen("close-refused", () => dispatch({ type: "close-refused" }));
  listen("space-measuring", () => dispatch({ type: "measuring" }));

  determineAvailability();

  document.addEventListener("keydown", cycleTab);
  // A held Enter or Space acts once: its repeats would pick, press and say
  // the same again and again, each cutting off the last.
  window.addEventListener(
    "keydown",
    (event) => {
      if (!event.repeat || (event.key !== "Enter" && event.key !== " ")) return;
      event.preventDefault();
      event.stopImmediatePropagation();
    },
    true,
  );
  // A key or a click lets a screen reader stop what it says; the page holds
  // nothing back for it then.
  for (const type of ["keydown", "pointerdown", "click"]) window.addEventListener(type, runner.input, true);
  document.addEventListener("contextmenu", (event) => event.preventDefault());
});
