import { documentLanguage, format, messages } from "./messages.js";
import {
  deletionOffered,
  finishEnabled,
  finishOffered,
  finishShown,
  initialState,
  isSelected,
  protection,
  update,
} from "./state.js";

const invoke = window.ravlin.invoke;
const listen = window.ravlin.event.listen;
// The language the shell chose from the desktop's; the document's own otherwise.
const language = Object.hasOwn(messages, window.ravlin.language) ? window.ravlin.language : documentLanguage;
const text = (key, params) => format(language, key, params);

let state = initialState;

// ---------------------------------------------------------------------------
// Drawing the page from the state.
// ---------------------------------------------------------------------------

let unautherizedView;
let autherizedView;
let welcomePanel;
let unwelcomePanel;
let backupsList;
let confirmDeleteBtn;
let finishBtn;
let dismissBtn;
let backupCountMsg;
let cleanupOffer;
let messageStatus;
let messageElapsed;
let startBtn;
let welcomeStatus;

// The list item of each backup, by key, and what it was last drawn with.
const items = new Map();
const itemLooks = new WeakMap();
// What the page last said to a screen reader of the message line (its words
// while they stand, "" once taken back), the message it said it for, and how
// many refused closes it has said; the words of the plain line (the count,
// or the selection) it last said, and whether it has said that the service
// did not answer; and the words of the offer it last said ("" when none
// stood).
let announced = "";
let announcedMessage = null;
let announcedRefusals = 0;
let announcedPlain = "";
let noticeSaid = false;
let announcedOffer = "";

// A refusal or an outcome is heard to its end: what the page would say next
// of its own accord waits until a screen reader has had the time to speak it
// at its usual pace. A key or a click lets the screen reader stop anyway:
// what waits is said then, and nothing more waits. `heldUntil` is when that
// time is up, `heldInputs` how many keys and clicks had come when it was
// said (`inputs` counts them), `held` what waits, if anything.
let heldUntil = 0;
let heldInputs = 0;
let inputs = 0;
let held = null;

// How long a screen reader takes to say `words` at its usual pace, in ms:
// about 0.25 s a character of Chinese (and the other wide scripts), 0.07 s
// any other, and a second for the role it says first.
function speakingTime(words) {
  let time = 1000;
  for (const character of words) time += character.codePointAt(0) >= 0x2e80 ? 250 : 70;
  return time;
}

// Says `words` to a screen reader, once, and leaves the focus where it is;
// "" takes back what was said last, so that a review of the window does not
// read it as news. The web view passes on no live region to it: the shell
// says them. `whole` words (a refusal, an outcome) hold what comes after.
function announce(words, whole = false) {
  const now = Date.now();
  if (now < heldUntil && inputs === heldInputs) {
    const waiting = held !== null;
    if (words === "") held = { words: [], whole: false };
    else held = { words: [...(held?.words ?? []), words], whole: (held?.whole ?? false) || whole };
    if (!waiting) setTimeout(sayHeld, heldUntil - now);
    return;
  }
  window.ravlin.announce(words).catch(() => {});
  if (whole && words !== "") {
    heldInputs = inputs;
    heldUntil = now + speakingTime(words);
  }
}

// What waited for a refusal or an outcome to be heard, said once its time
// is up or a key or a click has come.
function sayHeld() {
  if (held === null) return;
  if (Date.now() < heldUntil && inputs === heldInputs) {
    setTimeout(sayHeld, heldUntil - Date.now());
    return;
  }
  const { words, whole } = held;
  held = null;
  heldUntil = 0;
  announce(words.join(text("phrase_separator")), whole);
}

function dispatch(event) {
  state = update(state, { now: Date.now(), ...event });
  render();
}

function countText(count) {
  return count > 0 ? text("count", { count }) : text("clean");
}

// A number of bytes as the desktop's file manager shows it: decimal units,
// one decimal.
function sizeText(bytes) {
  if (bytes < 1000) return text("size_bytes", { count: bytes });
  const units = ["kB", "MB", "GB", "TB", "PB", "EB"];
  let value = bytes / 1000;
  let unit = 0;
  // The next unit as soon as the one decimal shown would read 1000.0.
  while (value >= 999.95 && unit < units.length - 1) {
    value /= 1000;
    unit += 1;
  }
  return `${value.toFixed(1)} ${units[unit]}`;
}

// The free space where the backups are kept, and on /boot when that is
// another file system; nothing when df did not tell.
function spaceText(space) {
  const available = space?.backups?.available;
  if (!Number.isSafeInteger(available)) return "";
  const boot = space.boot?.available;
  return Number.isSafeInteger(boot)
    ? text("space_with_boot", { free: sizeText(available), boot: sizeText(boot) })
    : text("space", { free: sizeText(available) });
}

// What the list holds: the count, or how many are selected.
function listHead(current) {
  const selected = current.selected.length;
  return selected > 1 ? text("selected_count", { count: selected }) : countText(current.backups.length);
}

// The words of the offer to finish what is left undone: the names and the
// steps left for them.
function offerText(unfinished) {
  return text("unfinished", {
    names: unfinished.names.join(text("list_separator")),
    steps: unfinished.steps.map((step) => text(`left_${step}`)).join(text("list_separator")),
  });
}

// A phrase of the message line. A sentence after the first follows the
// separator, and may break anywhere as text does; a figure (the free space,
// what grew) carries its own separator and keeps its words on one line.
const sentence = (words) => ({ words, figure: false });
const figure = (words) => ({ words, figure: true });

// The line that tells what the list holds, then the free space, as phrases.
function listParts(current) {
  const space = spaceText(current.space);
  return space ? [sentence(listHead(current)), figure(space)] : [sentence(listHead(current))];
}

// A text that the state names by key, in words: the texts named in its
// params in turn, lists (of names, of places) joined; or what the system
// said, as it said it.
function wordsFor(value) {
  if (value.key === null) return value.text;
  const params = {};
  for (const [name, param] of Object.entries(value.params ?? {})) {
    if (Array.isArray(param)) params[name] = param.join(text("list_separator"));
    else if (param !== null && typeof param === "object") params[name] = wordsFor(param);
    else params[name] = param;
  }
  return text(value.key, params);
}

// One part of a message of the state, in words, as phrases.
function messagePart(current, [key, params]) {
  switch (key) {
    // How many backups there are after a run, whatever stays selected.
    case "count": {
      const space = spaceText(current.space);
      const count = sentence(countText(current.backups.length));
      return space ? [count, figure(space)] : [count];
    }
    case "space_grew":
      return [figure(text("space_grew", { size: sizeText(params.bytes) }))];
  }
  return [sentence(wordsFor({ key, params }))];
}

// The phrases in a row, each sentence after the first behind the separator.
function joined(phrases) {
  return phrases.map((phrase, index) =>
    index > 0 && !phrase.figure ? sentence(text("phrase_separator") + phrase.words) : phrase,
  );
}

// The words of phrases, as one text.
function wordsOf(phrases) {
  return phrases.map((phrase) => phrase.words).join("");
}

// What the progress line says of the run under way: a deletion, or the
// finish of one.
function progressText(run) {
  if (run.waiting) return text("waiting");
  if (run.queued) return text("queued", { progress: stepText(run) });
  return stepText(run);
}

// The step of the run under way, or its checks before the first.
function stepText(run) {
  // After its first step a deletion goes on for those whose refs it deleted.
  const names = run.kind === "delete" && run.step > 1 && run.gone.length > 0 ? run.gone : run.names;
  const [name] = names;
  const many = names.length > 1;
  const count = names.length;
  if (run.step === 0) {
    if (run.kind === "finish") return text("finishing_checks");
    return many ? text("deleting_many_checks", { count }) : text("deleting_checks", { name });
  }
  const step = { step: run.step, action: text(`step_${run.step}`) };
  if (run.kind === "finish") return text("finishing_step", step);
  return many ? text("deleting_many_step", { count, ...step }) : text("deleting_step", { name, ...step });
}

// "m:ss", how long the step under way (or the wait before it) has been running.
function elapsedText(since) {
  const seconds = Math.max(0, Math.floor((Date.now() - since) / 1000));
  return `${Math.floor(seconds / 60)}:${String(seconds % 60).padStart(2, "0")}`;
}

// The message line as [the phrases of what it says, the running time of the
// step under way ("" when none)]. What it says is announced when it changes;
// the time, redrawn each second, is not.
function messageParts(current) {
  if (current.message) return [joined(current.message.flatMap((part) => messagePart(current, part))), ""];
  const { run } = current;
  if (run) {
    const progress = progressText(run);
    const refusal = text(run.kind === "finish" ? "close_refused_finish" : "close_refused");
    const line = current.closeRefused ? text("close_refused_during", { refusal, progress }) : progress;
    return [[sentence(line)], text("elapsed", { time: elapsedText(run.since) })];
  }
  return [[...listParts(current), ...(current.serviceNotice ? [figure(text("service_unknown"))] : [])], ""];
}

// What a screen reader is told of the message line: a message or the run
// under way in its words, how many are selected when more than one is, and,
// once, that the service did not answer. The count alone is not news: it is
// the list's name, which is said as the focus enters the list, and a run's
// outcome tells it anew; a pick is said by the screen reader itself.
function announcement(current) {
  if (current.message || current.run) return wordsOf(messageParts(current)[0]);
  if (current.selected.length > 1) return listHead(current);
  return current.serviceNotice && !noticeSaid ? listHead(current) + text("service_unknown") : "";
}

// Draws the message line's phrases: the sentences in a row as one text, each
// figure after them keeping its words on one line, so that the line never
// breaks inside a figure.
function drawPhrases(element, phrases) {
  const parts = [];
  for (const phrase of phrases) {
    const last = parts[parts.length - 1];
    if (!phrase.figure && last && !last.figure) last.words += phrase.words;
    else parts.push({ ...phrase });
  }
  const drawn = Array.from(element.childNodes, (node) => ({
    words: node.textContent,
    figure: node.nodeType === Node.ELEMENT_NODE,
  }));
  if (JSON.stringify(drawn) === JSON.stringify(parts)) return;
  element.replaceChildren(
    ...parts.map((part) => (part.figure ? span("phrase", part.words) : document.createTextNode(part.words))),
  );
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

// The secondary text of a backup, in parts: when, what kind, which system
// version and its note, as far as the service told; or the service's plain
// description.
function detailsParts(details) {
  if (!details) return [];
  const parts = [];
  if (Number.isSafeInteger(details.time)) parts.push(dateText(details.time));
  if ([0, 1, 2].includes(details.kind)) parts.push(text(`kind_${details.kind}`));
  for (const field of ["version", "note", "text"]) {
    if (typeof details[field] === "string" && details[field] !== "") parts.push(details[field]);
  }
  return parts;
}

function span(className, content) {
  const element = document.createElement("span");
  element.className = className;
  element.textContent = content;
  return element;
}

// An item's text is its name, then its mark and details as secondary text;
// everything from the service goes in as text. Its accessible name is the
// whole of it, with separators that speech reads as pauses; the same words,
// with the visible separators, are the tooltip of its text, which shows what
// the item's one line cuts off. A screen reader keeps the name an element
// first had, so an item whose words change is drawn anew.
function drawItem(item, backup, current) {
  const selected = isSelected(current, backup.key);
  const protectedBy = protection(current, backup);
  const mark = protectedBy === "protected_active" ? text("mark_active") : protectedBy ? text("mark_oldest") : "";
  const details = detailsParts(backup.details);
  const look = JSON.stringify([mark, details]);
  if (itemLooks.has(item) && itemLooks.get(item) !== look) item = redrawn(item, backup);
  item.className = selected ? "list-element-selcted" : "list-element-unselcted";
  item.setAttribute("aria-selected", String(selected));
  if (itemLooks.get(item) === look) return;
  itemLooks.set(item, look);
  // A backup that cannot be deleted is unavailable from the first.
  if (protectedBy) item.setAttribute("aria-disabled", "true");
  const words = span("backup-text", backup.name);
  if (mark) words.append(pause(), span("backup-mark", mark));
  if (details.length) {
    const shown = span("backup-details", "");
    details.forEach((detail, index) => {
      if (index > 0) shown.append(pause(text("details_separator")));
      shown.append(detail);
    });
    words.append(pause(), shown);
  }
  const shownWords = [backup.name, mark, details.join(text("details_separator"))];
  words.title = shownWords.filter(Boolean).join(text("item_separator"));
  item.replaceChildren(words);
  // A screen reader says nothing of aria-disabled on an option: the name says it.
  const unavailable = protectedBy ? text("unavailable") : "";
  item.setAttribute(
    "aria-label",
    [backup.name, mark, unavailable, ...details].filter(Boolean).join(text("item_separator")),
  );
}

// A pause between the words of an item: what speech reads (the item
// separator) kept out of sight, and what the eye sees (`shown`, if any) kept
// out of speech.
function pause(shown = "") {
  const said = span("unseen", text("item_separator"));
  if (!shown) return said;
  const seen = span("", shown);
  seen.setAttribute("aria-hidden", "true");
  const both = document.createDocumentFragment();
  both.append(said, seen);
  return both;
}

// The item after (1) or before (-1) `item` in the list, if any.
function neighbour(item, direction) {
  return direction > 0 ? item.nextElementSibling : item.previousElementSibling;
}

// A list item for `backup`; drawItem gives it its text and looks. A click, or
// Enter or Space, selects it alone; with Ctrl it is added or taken out, a
// click with Shift selects the range from the backup picked last. Up and Down
// move the keyboard focus along the list.
function createItem(backup) {
  const item = document.createElement("li");
  item.id = backup.name;
  item.tabIndex = 0;
  item.setAttribute("role", "option");
  item.addEventListener("click", (event) => {
    const how = event.shiftKey ? "range" : event.ctrlKey || event.metaKey ? "toggle" : "only";
    dispatch({ type: "select", key: backup.key, how });
  });
  item.addEventListener("keydown", (event) => {
    if (event.key === "ArrowDown" || event.key === "ArrowUp") {
      event.preventDefault();
      neighbour(item, event.key === "ArrowDown" ? 1 : -1)?.focus();
      return;
    }
    if (event.key !== "Enter" && event.key !== " ") return;
    event.preventDefault();
    const how = event.key === " " && (event.ctrlKey || event.metaKey) ? "toggle" : "only";
    dispatch({ type: "select", key: backup.key, how });
  });
  items.set(backup.key, item);
  return item;
}

// A fresh item in place of `item`, with the focus if it had it.
function redrawn(item, backup) {
  const fresh = createItem(backup);
  const focused = document.activeElement === item;
  item.replaceWith(fresh);
  if (focused) fresh.focus();
  return fresh;
}

// The list's name is the count alone. A screen reader keeps the name an
// element first had, so a list whose count changes is put in anew, with its
// items and the focus (on the list itself, the fresh list takes it).
function labelList(current) {
  const label = countText(current.backups.length);
  if (backupsList.getAttribute("aria-label") === label) return;
  if (backupsList.hasAttribute("aria-label")) {
    const fresh = backupsList.cloneNode(false);
    const focused = document.activeElement;
    fresh.append(...backupsList.childNodes);
    backupsList.replaceWith(fresh);
    const old = backupsList;
    backupsList = fresh;
    if (focused === old) fresh.focus();
    else if (fresh.contains(focused)) focused.focus();
  }
  backupsList.setAttribute("aria-label", label);
}

// The nearest item to `item` that stays (the item of a key in `kept`):
// after it, else before it.
function nextKept(item, kept) {
  const staying = new Set([...kept].map((key) => items.get(key)));
  for (const direction of [1, -1]) {
    for (let other = neighbour(item, direction); other; other = neighbour(other, direction)) {
      if (staying.has(other)) return other;
    }
  }
  return null;
}

function drawList(current) {
  const kept = new Set(current.backups.map((backup) => backup.key));
  for (const [key, item] of items) {
    if (kept.has(key)) continue;
    // The focus stays in the list: on the item that takes its place, else
    // on the one before it, else on the list itself.
    if (document.activeElement === item) (nextKept(item, kept) ?? backupsList).focus();
    item.remove();
    items.delete(key);
  }
  let previous = null;
  for (const backup of current.backups) {
    let item = items.get(backup.key);
    if (!item) {
      item = createItem(backup);
      if (previous) previous.after(item);
      else backupsList.prepend(item);
    }
    drawItem(item, backup, current);
    previous = items.get(backup.key);
  }
  labelList(current);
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

// The list shows in place of the welcome screen at once. The focus goes to
// the list itself, so that a screen reader says its name (the count) and
// what it is, once the system's backup service has told what it tells of the
// backups, or has failed to: each item whose marks or details come is put
// in anew, and a screen reader that reads the list's items as they go says
// nothing of the list at all. (Focus moved into an item would be said
// without its list: the element that had the focus, the start button, is
// gone by the time it is said.) A person who moves the focus first keeps it.
let listFocusDue = false;

function switchToList() {
  autherizedView.style.display = "flex";
  unautherizedView.style.display = "none";
  listFocusDue = true;
}

function focusListOnceDescribed(current) {
  if (!listFocusDue || current.service === "asking") return;
  listFocusDue = false;
  if (!autherizedView.contains(document.activeElement)) backupsList.focus();
}

// On the list itself, Down and Home go to its first item, Up and End to its
// last. (The list is put in anew when its count changes: the document hears.)
function enterList(event) {
  if (event.target !== backupsList) return;
  const options = backupsList.querySelectorAll("[role=option]");
  const first = ["ArrowDown", "Home"].includes(event.key);
  if (options.length === 0 || !(first || ["ArrowUp", "End"].includes(event.key))) return;
  event.preventDefault();
  options[first ? 0 : options.length - 1].focus();
}

// What the message line says now, to a screen reader: a message once for
// each change of its words, and again when it is given anew with the same
// words (a second press on the same protected backup, a second refused
// close); the plain line only when its words differ from those it last said
// of it, so that a refusal giving way to it does not bring them back. The
// offer's words are said as they come or change, after the message's; an
// offer that still stands is not said again. A message is a refusal or an
// outcome, and so is a refused close with its step: heard whole. Words no
// longer worth saying are taken back.
function announceChange(current) {
  const words = announcement(current);
  const plain = current.message === null && current.run === null;
  const offer = finishShown(current) ? offerText(current.unfinished) : "";
  const news = plain
    ? words !== "" && words !== announcedPlain
    : words !== announced || current.message !== announcedMessage || current.closeRefused > announcedRefusals;
  const offerNews = offer !== "" && offer !== announcedOffer;
  if (!current.serviceNotice) noticeSaid = false;
  else if (plain && news) noticeSaid = noticeSaid || words.endsWith(text("service_unknown"));
  if (plain) announcedPlain = words;
  announcedMessage = current.message;
  announcedRefusals = current.closeRefused;
  announcedOffer = offer;
  if (news || offerNews) {
    const said = [...(news ? [words] : []), ...(offerNews ? [offer] : [])].join(text("phrase_separator"));
    announced = news ? words : announced;
    announce(said, current.message !== null || current.closeRefused > 0);
  } else if (announced !== "" && announced !== words) {
    announced = "";
    announce("");
  }
}

// The offer's words on their own line, shown with its buttons.
function drawOffer(current) {
  const shown = finishShown(current);
  const words = shown ? offerText(current.unfinished) : "";
  if (cleanupOffer.textContent !== words) cleanupOffer.textContent = words;
  if (cleanupOffer.hidden === shown) cleanupOffer.hidden = !shown;
}

// The page as the state says, each change said to a screen reader. What is
// said comes after every move of the focus, since a screen reader says a
// focus as it comes and stops whatever it was saying for it.
function render() {
  const current = state;
  drawWelcome(current);
  if (current.screen === "list") drawListScreen(current);
  confirmDeleteBtn.disabled = !deletionOffered(current);
  drawOfferButtons(current);
  if (current.screen === "list") announceChange(current);
  keepTicking(current.run !== null);
}

// The welcome screen, or in its place the one for a system that is not
// supported; and why the last listing did not succeed, said as it comes.
function drawWelcome(current) {
  if (current.availability === "unsupported" && unwelcomePanel.style.display !== "block") {
    welcomePanel.style.display = "none";
    unwelcomePanel.style.display = "block";
    // Nothing on this screen takes the focus: its one text is said.
    announce(unwelcomePanel.textContent, true);
  }
  // Pressed while a listing runs, it does nothing; it keeps the focus (a
  // disabled one would keep Tab from leaving it).
  startBtn.setAttribute("aria-disabled", String(current.listing));
  const refusal = current.listingRefusal ? text("listing_failed", { reason: text(current.listingRefusal) }) : "";
  if (welcomeStatus.textContent !== refusal) {
    welcomeStatus.textContent = refusal;
    if (refusal) announce(refusal, true);
  }
}

// The list, the offer's line and the message line, in place of the welcome screen.
function drawListScreen(current) {
  drawList(current);
  drawOffer(current);
  if (autherizedView.style.display !== "flex") switchToList();
  focusListOnceDescribed(current);
  drawMessageLine(current);
}

function drawMessageLine(current) {
  const [phrases, elapsed] = messageParts(current);
  const line = wordsOf(phrases);
  drawPhrases(messageStatus, phrases);
  if (messageElapsed.textContent !== elapsed) messageElapsed.textContent = elapsed;
  // The whole line as its tooltip too, for a line cut at its two lines.
  if (backupCountMsg.title !== line + elapsed) backupCountMsg.title = line + elapsed;
}

// The finish and dismiss buttons, shown and enabled together. While a
// dismissal is on its way they keep their looks and the focus, and a press
// does nothing. The dismiss button asks for a second press by its label. A
// button that goes hands the focus to the list: to the first selected
// backup, else to the list itself.
function drawOfferButtons(current) {
  const focused = document.activeElement;
  for (const button of [finishBtn, dismissBtn]) {
    button.hidden = !finishShown(current);
    button.disabled = !finishEnabled(current);
    if (current.dismiss === "asking") button.setAttribute("aria-disabled", "true");
    else button.removeAttribute("aria-disabled");
  }
  const label = text(current.dismiss === "confirming" ? "dismiss_confirm" : "dismiss");
  if (dismissBtn.textContent !== label) dismissBtn.textContent = label;
  if ((focused === finishBtn || focused === dismissBtn) && focused.hidden) focusList(current.selected[0]);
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

// A listing that did not succeed leaves the focus on the start button, when
// it went nowhere else, so that the next press is where the last one was.
function notListed(focused) {
  if (focused && (document.activeElement === null || document.activeElement === document.body)) startBtn.focus();
  dispatch({ type: "not-listed" });
}

// Answers true when the list was loaded, false when the listing failed.
async function load_backup_file() {
  if (state.listing || state.screen !== "welcome") return false;
  const focused = document.activeElement === startBtn;
  dispatch({ type: "listing" });
  let listing;
  try {
    listing = await try_read_backups();
  } catch {
    notListed(focused);
    return false;
  }
  if (listing[0] === "false") {
    notListed(focused);
    return false;
  }
  const names = listing.slice(1);
  dispatch({ type: "listed", names });
  describe_backups(names);
  read_disk_space();
  read_unfinished_removal();
  return true;
}

// What an earlier run left undone, which the page offers to finish; nothing
// when the backend cannot tell.
async function read_unfinished_removal() {
  try {
    dispatch({ type: "unfinished", unfinished: await invoke("unfinished_removal") });
  } catch {
    dispatch({ type: "unfinished", unfinished: null });
  }
}

// The free space where the backups are kept; none shown when it is not known.
// The answer tells which request it answers: a later one, or a run's end,
// makes it out of date.
async function read_disk_space() {
  dispatch({ type: "space-asked" });
  const asked = state.spaceAsked;
  try {
    dispatch({ type: "space", asked, space: await invoke("disk_space") });
  } catch {
    dispatch({ type: "space", asked, space: null });
  }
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

// The keyboard focus on the list itself, unless it is in the list already:
// where a finish leaves it, since no item is what the finish is about.
function focusListItself() {
  if (!backupsList.contains(document.activeElement)) backupsList.focus();
}

// The keyboard focus in the list, unless it is there already: on the item of
// `key`, else on the list itself (the first item may be one that cannot be
// deleted, which would be said as if it were news). A run's button is
// disabled while it runs, and a disabled button that keeps the focus keeps
// Tab from leaving it; after the run the focus is where the person goes on
// from. Where it is in the list already it stays, so that a screen reader
// says what happened, not the item again.
function focusList(key = null) {
  if (backupsList.contains(document.activeElement)) return;
  (items.get(key) ?? backupsList).focus();
}

// Every selected backup in one run of the deletion's steps.
async function confirm_deleting_backup() {
  if (state.run || !deletionOffered(state)) return;
  focusList(state.selected[0]);
  dispatch({ type: "deleting" });
  const { run } = state;
  if (!run) return;
  let answer;
  try {
    answer = await invoke("remove_backups", { names: run.names });
  } catch (reason) {
    // Refs deleted and no answer: what is left of the run, and the free
    // space after it, are the backend's to tell.
    const refsGone = state.run?.refsGone === true;
    focusList(refsGone ? null : run.keys[0]);
    dispatch({ type: "not-deleted", reason });
    if (refsGone) {
      read_unfinished_removal();
      read_disk_space();
    }
    return;
  }
  focusList();
  dispatch({ type: "deleted", answer });
}

// The steps that earlier runs left undone, once for all their backups.
// The finish button is disabled while it runs: the focus goes to the list
// itself (an item would be said as the cleanup starts), and stays wherever
// it is afterwards.
async function finish_removal() {
  if (state.run || !finishOffered(state)) return;
  focusListItself();
  dispatch({ type: "finishing" });
  if (state.run?.kind !== "finish") return;
  let answer;
  try {
    answer = await invoke("finish_removal");
  } catch (reason) {
    dispatch({ type: "not-finished", reason });
    return;
  }
  dispatch({ type: "finished", answer });
}

// The offer to finish what is left undone, dismissed for good: the first
// press asks to confirm, the second sets the record aside.
async function dismiss_removal() {
  if (!finishOffered(state)) return;
  dispatch({ type: "dismiss-pressed" });
  if (state.dismiss !== "asking") return;
  let answer;
  try {
    answer = await invoke("dismiss_removal");
  } catch (reason) {
    dispatch({ type: "not-dismissed", reason });
    return;
  }
  dispatch({ type: "dismissed", answer });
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

// The texts of the document's elements, by key, for a language other than the document's.
function translateDocument() {
  const notes = ["note_scope", "note_password", "note_care", "note_privacy", "note_vendor"];
  document.querySelectorAll("#welcome-using li").forEach((note, index) => {
    note.textContent = text(notes[index]);
  });
  startBtn.textContent = text("start");
  unwelcomePanel.textContent = text("unsupported");
  confirmDeleteBtn.textContent = text("confirm");
  finishBtn.textContent = text("finish");
  dismissBtn.textContent = text("dismiss");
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
  // The focus goes to the list itself as it shows, and when it has no item
  // to take it after a run.
  backupsList.tabIndex = -1;
  document.addEventListener("keydown", enterList);
  confirmDeleteBtn = document.getElementById("confirmation");
  finishBtn = document.getElementById("finish-cleanup");
  dismissBtn = document.getElementById("dismiss-cleanup");
  backupCountMsg = document.getElementById("backups_count_msg");
  cleanupOffer = document.getElementById("cleanup-offer");
  messageStatus = document.getElementById("message-status");
  messageElapsed = document.getElementById("message-elapsed");
  startBtn = document.getElementById("authorize-btn");
  welcomeStatus = document.getElementById("welcome-status");

  if (language !== documentLanguage) translateDocument();
  // Shown from here on, in its language (see styles.css).
  document.documentElement.dataset.textsApplied = "";

  confirmDeleteBtn.addEventListener("click", (event) => {
    event.preventDefault();
    confirm_deleting_backup();
  });
  finishBtn.addEventListener("click", (event) => {
    event.preventDefault();
    finish_removal();
  });
  dismissBtn.addEventListener("click", (event) => {
    event.preventDefault();
    dismiss_removal();
  });
  startBtn.addEventListener("click", (event) => {
    event.preventDefault();
    load_backup_file();
  });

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
  for (const type of ["keydown", "pointerdown", "click"]) {
    window.addEventListener(
      type,
      () => {
        inputs += 1;
        sayHeld();
      },
      true,
    );
  }
  document.addEventListener("contextmenu", (event) => event.preventDefault());
});
