import { documentLanguage, format, messages } from "./messages.js";

const invoke = window.ravlin.invoke;
const listen = window.ravlin.event.listen;
// The language the shell chose from the desktop's; the document's own otherwise.
const language = Object.hasOwn(messages, window.ravlin.language) ? window.ravlin.language : documentLanguage;
const text = (key, params) => format(language, key, params);

// What the backend answers when it refuses a deletion for one of these reasons.
const refusalReasons = new Map([
  ["backup not deleted: it is the system's active version", "reason_active"],
  ["backup not deleted: it is the system's first backup", "reason_first"],
  ["backup not deleted: the system's backup service is busy", "reason_busy"],
  ["backup not deleted: a system rollback is pending", "reason_rollback"],
]);

// ---------------------------------------------------------------------------
// The page's state: one value, replaced only by `update`.
//
// availability  "asking" | "supported" | "unsupported"
// screen        "welcome" | "list"
// listing       a listing request is on its way
// backups       [{ key, name, details }] in list order; `key` tells apart
//               items of the same name
// service       "idle" (not asked yet) | "asking" | "answered" | "absent"
//               (did not answer: the active version is unknown) | "failed"
//               (the request itself failed: nothing is known)
// marked        the service has named the backups it stands on (or said
//               nothing of them), ahead of its descriptions
// active, oldest  the names the system's backup service stands on
// selected      key of the selected backup, or null
// confirmable   the selected backup's deletion is offered: not again after a
//               refusal until the backup is picked again, and only once the
//               service has told which backups it stands on
// deletion      null, or { key, name, step (0 before the first step), since,
//               unfinished: [step numbers] } while a deletion runs
// message       null (the count) or [[key, params], ...]: what the message
//               line says instead, until the next change of it
// closeRefused  a close of the window was refused during the step under way;
//               said together with that step
// serviceNotice the count still says, once, that the service did not answer
// ---------------------------------------------------------------------------

let state = {
  availability: "asking",
  screen: "welcome",
  listing: false,
  backups: [],
  service: "idle",
  marked: false,
  active: null,
  oldest: null,
  selected: null,
  confirmable: false,
  deletion: null,
  message: null,
  closeRefused: false,
  serviceNotice: false,
};

// Why a backup cannot be deleted, as a message key; null when it can.
function protection(current, backup) {
  if (backup.name === current.active) return "protected_active";
  if (backup.name === current.oldest) return "protected_oldest";
  return null;
}

// Whether the marks of the backups that cannot be deleted are still awaited:
// until they come, any backup might turn out to be one of them.
function marksAwaited(current) {
  return current.service === "asking" && !current.marked;
}

function backupOf(current, key) {
  return current.backups.find((backup) => backup.key === key) ?? null;
}

// The second and third fields of a name of the system's naming scheme
// ("v23.0.1.20240215": four fields, those two decimal integers), or null.
function schemeNumbers(name) {
  const fields = name.split(".");
  if (fields.length !== 4 || !/^[0-9]+$/.test(fields[1]) || !/^[0-9]+$/.test(fields[2])) return null;
  return [BigInt(fields[1]), BigInt(fields[2])];
}

// The listing's names as the list shows them: those of the naming scheme
// newest first, as the system's backup service and the boot menu order them,
// then the others in the listing's order. Each keeps its place in the listing
// as its key.
function listOrder(names) {
  const entries = names.map((name, key) => ({ key, name, numbers: schemeNumbers(name) }));
  const compare = (a, b) => (a < b ? -1 : a > b ? 1 : 0);
  const scheme = entries
    .filter((entry) => entry.numbers)
    .sort((a, b) => compare(b.numbers[0], a.numbers[0]) || compare(b.numbers[1], a.numbers[1]) || a.key - b.key);
  return [...scheme, ...entries.filter((entry) => !entry.numbers)];
}

// The state with the marks of the system's backup service: whether it
// answered, and the names it stands on.
function withMarks(current, marks) {
  const next = {
    ...current,
    marked: true,
    active: typeof marks.active === "string" ? marks.active : null,
    oldest: typeof marks.oldest === "string" ? marks.oldest : null,
    serviceNotice: !marks.service,
  };
  // A protected backup cannot stay selected for deletion.
  const selected = backupOf(next, next.selected);
  if (selected && !next.deletion && protection(next, selected)) {
    next.selected = null;
    next.confirmable = false;
  }
  return next;
}

// The state with `details` for the backups named `name`.
function withDetails(current, name, details) {
  return {
    ...current,
    backups: current.backups.map((backup) => (backup.name === name ? { ...backup, details } : backup)),
  };
}

// Every change of the page's state, in one place: the state after `event`.
function update(current, event) {
  switch (event.type) {
    case "available":
      return { ...current, availability: event.available ? "supported" : "unsupported" };
    case "availability-failed":
      return { ...current, availability: "supported" };

    case "listing":
      return { ...current, listing: true };
    case "listing-failed":
      return { ...current, listing: false };
    case "listed":
      return {
        ...current,
        listing: false,
        screen: "list",
        backups: listOrder(event.names).map(({ key, name }) => ({ key, name, details: null })),
        service: "asking",
        marked: false,
      };

    // The marks come first, each description as it arrives, and the whole
    // answer last.
    case "marked":
      return current.service === "asking" ? withMarks(current, event.marks) : current;
    case "detailed":
      return current.service === "asking" ? withDetails(current, event.name, event.details) : current;
    case "described": {
      const { answer } = event;
      const details = answer.details ?? {};
      const next = withMarks(
        {
          ...current,
          service: answer.service ? "answered" : "absent",
          backups: current.backups.map((backup) =>
            Object.hasOwn(details, backup.name) ? { ...backup, details: details[backup.name] } : backup,
          ),
        },
        answer,
      );
      return next;
    }
    case "describe-failed":
      return { ...current, service: "failed" };

    case "select": {
      if (current.deletion) return current;
      const backup = backupOf(current, event.key);
      if (!backup) return current;
      const protectedBy = protection(current, backup);
      // A refused pick leaves nothing armed that the person did not just pick.
      if (protectedBy) {
        return { ...current, selected: null, confirmable: false, message: [[protectedBy, { name: backup.name }]] };
      }
      // A pick is a fresh start: the last outcome or refusal has had its say.
      return { ...current, selected: backup.key, confirmable: true, message: null };
    }

    case "deleting": {
      const backup = backupOf(current, current.selected);
      if (!backup || !current.confirmable || current.deletion || marksAwaited(current)) return current;
      return {
        ...current,
        confirmable: false,
        deletion: { key: backup.key, name: backup.name, step: 0, since: event.now, unfinished: [] },
        message: null,
      };
    }
    case "step": {
      const { deletion } = current;
      const { payload } = event;
      if (!deletion || payload.name !== deletion.name) return current;
      if (payload.phase === "start") {
        return {
          ...current,
          deletion: { ...deletion, step: payload.step, since: event.now },
          message: null,
          closeRefused: false,
        };
      }
      if (payload.phase === "end" && !payload.succeeded && payload.step > 1) {
        return { ...current, deletion: { ...deletion, unfinished: [...deletion.unfinished, payload.step] } };
      }
      return current;
    }
    case "deleted": {
      const { deletion } = current;
      if (!deletion) return current;
      const unfinished = deletion.unfinished.map((step) => text(`step_${step}`));
      return {
        ...current,
        backups: current.backups.filter((backup) => backup.key !== deletion.key),
        selected: null,
        deletion: null,
        closeRefused: false,
        // The backup is gone; what is left of it is named, so that it can be dealt with.
        message: unfinished.length
          ? [["count"], ["unfinished", { steps: unfinished.join(text("list_separator")) }]]
          : null,
        serviceNotice: false,
      };
    }
    case "not-deleted": {
      // Nothing was deleted: the backup stays listed and selected, so that a
      // click on it offers the deletion again.
      const reason = refusalReasons.get(event.reason);
      return {
        ...current,
        deletion: null,
        closeRefused: false,
        message: reason ? [["not_deleted_because", { reason: text(reason) }]] : [["not_deleted"]],
      };
    }

    // Only a deletion holds the window open; the refusal is said with its step.
    case "close-refused":
      return current.deletion ? { ...current, closeRefused: true } : current;
  }
  return current;
}

// ---------------------------------------------------------------------------
// Drawing the page from the state.
// ---------------------------------------------------------------------------

let unautherizedView;
let autherizedView;
let welcomePanel;
let unwelcomePanel;
let backupsList;
let confirmDeleteBtn;
let backupCountMsg;
let messageStatus;
let messageElapsed;
let startBtn;

// The list item of each backup, by key, and what it was last drawn with.
const items = new Map();
const itemLooks = new WeakMap();
// The state's message that the message line last showed.
let shownMessage = null;

function dispatch(event) {
  state = update(state, { now: Date.now(), ...event });
  render();
}

function switchToAutherizedView() {
  unautherizedView.style.display = "none";
  autherizedView.style.display = "flex";
}

function countText(count) {
  return count > 0 ? text("count", { count }) : text("clean");
}

// "m:ss", how long the step under way has been running.
function elapsedText(since) {
  const seconds = Math.max(0, Math.floor((Date.now() - since) / 1000));
  return `${Math.floor(seconds / 60)}:${String(seconds % 60).padStart(2, "0")}`;
}

// The message line as [what it says, the running time of the step under way
// ("" when none)]. What it says is announced when it changes; the time,
// redrawn each second, is not.
function messageParts(current) {
  if (current.message) {
    const said = current.message
      .map(([key, params]) => (key === "count" ? countText(current.backups.length) : text(key, params)))
      .join("");
    return [said, ""];
  }
  const { deletion } = current;
  if (deletion) {
    const progress =
      deletion.step === 0
        ? text("deleting_checks", { name: deletion.name })
        : text("deleting_step", { name: deletion.name, step: deletion.step, action: text(`step_${deletion.step}`) });
    const said = current.closeRefused
      ? text("close_refused_during", { refusal: text("close_refused"), progress })
      : progress;
    return [said, text("elapsed", { time: elapsedText(deletion.since) })];
  }
  return [countText(current.backups.length) + (current.serviceNotice ? text("service_unknown") : ""), ""];
}

// "YYYY-MM-DD HH:MM" in local time.
function dateText(seconds) {
  const date = new Date(seconds * 1000);
  const two = (number) => String(number).padStart(2, "0");
  return (
    `${date.getFullYear()}-${two(date.getMonth() + 1)}-${two(date.getDate())} ` +
    `${two(date.getHours())}:${two(date.getMinutes())}`
  );
}

// The secondary text of a backup: when, what kind, which system version and
// its note, as far as the service told; or the service's plain description.
function detailsText(details) {
  if (!details) return "";
  const parts = [];
  if (Number.isSafeInteger(details.time)) parts.push(dateText(details.time));
  if ([0, 1, 2].includes(details.kind)) parts.push(text(`kind_${details.kind}`));
  for (const field of ["version", "note", "text"]) {
    if (typeof details[field] === "string" && details[field] !== "") parts.push(details[field]);
  }
  return parts.join(text("details_separator"));
}

function span(className, content) {
  const element = document.createElement("span");
  element.className = className;
  element.textContent = content;
  return element;
}

// An item's text is its name, then its mark and details as secondary text;
// everything from the service goes in as text. Its accessible name and its
// tooltip are the whole of it, with separators that the spans' edges lack, and
// the tooltip shows what the item's one line cuts off.
function drawItem(item, backup, current) {
  const selected = current.selected === backup.key;
  const protectedBy = protection(current, backup);
  item.className = selected ? "list-element-selcted" : "list-element-unselcted";
  item.setAttribute("aria-selected", String(selected));
  if (protectedBy) item.setAttribute("aria-disabled", "true");
  else item.removeAttribute("aria-disabled");

  const mark = protectedBy === "protected_active" ? text("mark_active") : protectedBy ? text("mark_oldest") : "";
  const details = detailsText(backup.details);
  const look = `${mark}\n${details}`;
  if (itemLooks.get(item) === look) return;
  itemLooks.set(item, look);
  item.replaceChildren(backup.name);
  if (mark) item.append(span("backup-mark", mark));
  if (details) item.append(span("backup-details", details));
  const whole = [backup.name, ...[mark, details].filter(Boolean)].join(text("item_separator"));
  item.title = whole;
  item.setAttribute("aria-label", whole);
}

// A list item for `backup`; drawItem gives it its text and looks.
function createItem(backup) {
  const item = document.createElement("li");
  item.id = backup.name;
  item.tabIndex = 0;
  item.setAttribute("role", "option");
  item.addEventListener("click", () => dispatch({ type: "select", key: backup.key }));
  // Enter and Space on a focused item do what a click does.
  item.addEventListener("keydown", (event) => {
    if (event.key !== "Enter" && event.key !== " ") return;
    event.preventDefault();
    dispatch({ type: "select", key: backup.key });
  });
  backupsList.appendChild(item);
  items.set(backup.key, item);
  return item;
}

function drawList(current) {
  const kept = new Set(current.backups.map((backup) => backup.key));
  for (const [key, item] of items) {
    if (kept.has(key)) continue;
    item.remove();
    items.delete(key);
  }
  for (const backup of current.backups) drawItem(items.get(backup.key) ?? createItem(backup), backup, current);
  backupsList.setAttribute("aria-busy", String(current.service === "asking"));
}

let ticker = null;

// The progress line shows how long the step has been running, each second.
function keepTicking(running) {
  if (running && ticker === null) ticker = setInterval(render, 1000);
  if (!running && ticker !== null) {
    clearInterval(ticker);
    ticker = null;
  }
}

function render() {
  const current = state;
  if (current.availability === "unsupported") {
    welcomePanel.style.display = "none";
    unwelcomePanel.style.display = "block";
  }
  startBtn.disabled = current.listing;
  if (current.screen === "list") {
    if (autherizedView.style.display !== "flex") switchToAutherizedView();
    drawList(current);
    const [said, elapsed] = messageParts(current);
    // A refusal or outcome said again, as a second press on the same
    // protected backup gives, is emptied out first so that it is announced again.
    if (current.message && current.message !== shownMessage && messageStatus.textContent === said) {
      messageStatus.textContent = "";
    }
    shownMessage = current.message;
    if (messageStatus.textContent !== said) messageStatus.textContent = said;
    if (messageElapsed.textContent !== elapsed) messageElapsed.textContent = elapsed;
    // The whole line as its tooltip too, for a line cut at its two lines.
    if (backupCountMsg.title !== said + elapsed) backupCountMsg.title = said + elapsed;
  }
  confirmDeleteBtn.disabled = !current.confirmable || marksAwaited(current);
  keepTicking(current.deletion !== null);
}

// ---------------------------------------------------------------------------
// Requests to the backend. Each reports what came of it as an event.
// ---------------------------------------------------------------------------

async function determineAvailability() {
  try {
    dispatch({ type: "available", available: Boolean(await invoke("sysytem_available")) });
  } catch {
    dispatch({ type: "availability-failed" });
  }
}

async function try_read_backups() {
  return await invoke("list_ravlin_restorations");
}

// Answers true when the list was loaded, false when the listing failed.
async function load_backup_file() {
  if (state.listing || state.screen !== "welcome") return false;
  dispatch({ type: "listing" });
  let listing;
  try {
    listing = await try_read_backups();
  } catch {
    dispatch({ type: "listing-failed" });
    return false;
  }
  if (listing[0] === "false") {
    dispatch({ type: "listing-failed" });
    return false;
  }
  const names = listing.slice(1);
  dispatch({ type: "listed", names });
  describe_backups(names);
  return true;
}

// The names show at once; what the system's backup service tells of them
// fills in when it arrives.
async function describe_backups(names) {
  try {
    dispatch({ type: "described", answer: await invoke("describe_backups", { names }) });
  } catch {
    dispatch({ type: "describe-failed" });
  }
}

async function confirm_deleting_backup() {
  if (state.deletion) return;
  dispatch({ type: "deleting" });
  const { deletion } = state;
  if (!deletion) return;
  try {
    await invoke("remove_backup", { name: deletion.name });
  } catch (reason) {
    dispatch({ type: "not-deleted", reason });
    return;
  }
  dispatch({ type: "deleted" });
}

// The texts of the document's elements, by key, for a language other than the document's.
function translateDocument() {
  const notes = ["note_scope", "note_password", "note_care", "note_privacy", "note_vendor"];
  document.querySelectorAll("#welcome-using li").forEach((note, index) => {
    note.textContent = text(notes[index]);
  });
  startBtn.textContent = text("start");
  unwelcomePanel.textContent = text("unsupported");
  confirmDeleteBtn.textContent = text("confirm");
  const feedback = unautherizedView.querySelector(".bottom-bar-container > p");
  const label = format(documentLanguage, "feedback", { address: "" });
  if (feedback.textContent.startsWith(label)) {
    feedback.textContent = text("feedback", { address: feedback.textContent.slice(label.length) });
  }
}

window.addEventListener("DOMContentLoaded", () => {
  unautherizedView = document.getElementById("unautherized-container");
  autherizedView = document.getElementById("autherized-container");
  welcomePanel = document.getElementById("welcome-using");
  unwelcomePanel = document.getElementById("unwelcome-using");
  backupsList = document.getElementById("backups-list");
  confirmDeleteBtn = document.getElementById("confirmation");
  backupCountMsg = document.getElementById("backups_count_msg");
  messageStatus = document.getElementById("message-status");
  messageElapsed = document.getElementById("message-elapsed");
  startBtn = document.getElementById("authorize-btn");

  if (language !== documentLanguage) translateDocument();
  // Shown from here on, in its language (see styles.css).
  document.documentElement.dataset.textsApplied = "";

  confirmDeleteBtn.addEventListener("click", (event) => {
    event.preventDefault();
    confirm_deleting_backup();
  });
  startBtn.addEventListener("click", (event) => {
    event.preventDefault();
    load_backup_file();
  });

  listen("removal-step", ({ payload }) => dispatch({ type: "step", payload }));
  listen("backups-marked", ({ payload }) => dispatch({ type: "marked", marks: payload }));
  listen("backup-described", ({ payload }) =>
    dispatch({ type: "detailed", name: payload.name, details: payload.details }),
  );
  listen("close-refused", () => dispatch({ type: "close-refused" }));

  determineAvailability();

  document.addEventListener("contextmenu", (event) => event.preventDefault());
});
