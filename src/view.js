// The page as the state says: `draw` makes the document show a state, and
// `moveFocus` carries out a focus effect of `update`. Whatever the document
// keeps of its own (the focus, the elements a screen reader knows) is kept
// here across draws: an element that goes hands the focus on, an element
// whose words change is put in anew with the focus it had.

import {
  deletionOffered,
  finishEnabled,
  finishShown,
  isSelected,
  measureOffered,
  measureShown,
  protection,
} from "./state.js";
import { wordsOf } from "./words.js";

let w;
let send;

let unautherizedView;
let autherizedView;
let welcomePanel;
let unwelcomePanel;
let backupsList;
let confirmDeleteBtn;
let finishBtn;
let dismissBtn;
let measureBtn;
let backupCountMsg;
let cleanupOffer;
let messageStatus;
let messageElapsed;
let startBtn;
let welcomeStatus;

// The list item of each backup, by key, and what it was last drawn with.
const items = new Map();
const itemLooks = new WeakMap();

// Finds the page's elements; `words` are the page's words in its language,
// `dispatch` takes the events of the list's items.
export function mountView(words, dispatch) {
  w = words;
  send = dispatch;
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
  measureBtn = document.getElementById("measure-space");
  backupCountMsg = document.getElementById("backups_count_msg");
  cleanupOffer = document.getElementById("cleanup-offer");
  messageStatus = document.getElementById("message-status");
  messageElapsed = document.getElementById("message-elapsed");
  startBtn = document.getElementById("authorize-btn");
  welcomeStatus = document.getElementById("welcome-status");
  return { startBtn, confirmDeleteBtn, finishBtn, dismissBtn, measureBtn };
}

// The texts of the document's elements, by key, for a language other than
// the document's; `documentText` gives the document's own.
export function translateDocument(documentText) {
  const { text } = w;
  const notes = ["note_scope", "note_password", "note_care", "note_privacy", "note_vendor"];
  document.querySelectorAll("#welcome-using li").forEach((note, index) => {
    note.textContent = text(notes[index]);
  });
  startBtn.textContent = text("start");
  unwelcomePanel.textContent = text("unsupported");
  confirmDeleteBtn.textContent = text("confirm");
  finishBtn.textContent = text("finish");
  dismissBtn.textContent = text("dismiss");
  measureBtn.textContent = text("measure");
  const feedback = unautherizedView.querySelector(".bottom-bar-container > p");
  const label = documentText("feedback", { address: "" });
  if (feedback.textContent.startsWith(label)) {
    feedback.textContent = text("feedback", { address: feedback.textContent.slice(label.length) });
  }
}

// The page as `current` says at `now` (the page's clock, for the running
// time of a step).
export function draw(current, now) {
  drawWelcome(current);
  if (current.list) drawListScreen(current, now);
  confirmDeleteBtn.disabled = !deletionOffered(current);
  drawOfferButtons(current);
  drawMeasureButton(current);
}

// The welcome screen, or in its place the one for a system that is not
// supported; and why the last listing did not succeed.
function drawWelcome(current) {
  if (current.availability === "unsupported" && unwelcomePanel.style.display !== "block") {
    welcomePanel.style.display = "none";
    unwelcomePanel.style.display = "block";
  }
  // Pressed while a listing runs, it does nothing; it keeps the focus (a
  // disabled one would keep Tab from leaving it).
  startBtn.setAttribute("aria-disabled", String(current.welcome.asking));
  const refusal = w.listingRefusal(current.welcome);
  if (welcomeStatus.textContent !== refusal) welcomeStatus.textContent = refusal;
}

// The list, the offer's line and the message line, in place of the welcome screen.
function drawListScreen(current, now) {
  drawList(current);
  drawOffer(current);
  if (autherizedView.style.display !== "flex") switchToAutherizedView();
  show_backup_count(current, now);
}

// The list screen in place of the welcome screen.
function switchToAutherizedView() {
  unautherizedView.style.display = "none";
  autherizedView.style.display = "flex";
}

// The message line: the count (or the selection) and the free space, a
// message in their place, or the run under way with its running time. The
// whole line is its tooltip too.
function show_backup_count(current, now) {
  const { phrases, elapsed } = w.messageLine(current, now);
  const line = wordsOf(phrases);
  drawPhrases(messageStatus, phrases);
  if (messageElapsed.textContent !== elapsed) messageElapsed.textContent = elapsed;
  if (backupCountMsg.title !== line + elapsed) backupCountMsg.title = line + elapsed;
  showWholeSoon();
}

// Measured once the document has laid itself out after a draw: a layout
// forced in the middle of one would hold up what the draw changed.
let measuring = false;
function showWholeSoon() {
  if (measuring) return;
  measuring = true;
  requestAnimationFrame(() => {
    measuring = false;
    showWhole();
  });
}

// A message longer than the line's two lines shows whole all the same: it
// grows up over the list from the bar's foot (see styles.css), so that no
// figure hides behind an ellipsis, from the eye or the keyboard. The fonts
// and the window's size may change that after a draw.
function showWhole() {
  if (!backupCountMsg) return;
  const style = getComputedStyle(backupCountMsg);
  const lineHeight = parseFloat(style.lineHeight);
  const words = backupCountMsg.scrollHeight - parseFloat(style.paddingTop) - parseFloat(style.paddingBottom);
  const long = Number.isFinite(lineHeight) && words > 2 * lineHeight + lineHeight / 2;
  if (backupCountMsg.classList.contains("long") !== long) backupCountMsg.classList.toggle("long", long);
}
window.addEventListener("resize", showWhole);
document.fonts?.addEventListener("loadingdone", showWhole);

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

// The offer's words on their own line, shown with its buttons.
function drawOffer(current) {
  const shown = finishShown(current);
  const words = w.offerText(current.offer);
  if (cleanupOffer.textContent !== words) cleanupOffer.textContent = words;
  if (cleanupOffer.hidden === shown) cleanupOffer.hidden = !shown;
}

// The finish and dismiss buttons, shown and enabled together. While a
// dismissal is on its way they keep their looks and the focus, and a press
// does nothing. The dismiss button asks for a second press by its label. A
// button that goes hands the focus to the list: to the first selected
// backup, else to the list itself.
function drawOfferButtons(current) {
  const focused = document.activeElement;
  const dismiss = current.offer?.dismiss ?? null;
  for (const button of [finishBtn, dismissBtn]) {
    button.hidden = !finishShown(current);
    button.disabled = !finishEnabled(current);
    if (dismiss === "asking") button.setAttribute("aria-disabled", "true");
    else button.removeAttribute("aria-disabled");
  }
  const label = w.text(dismiss === "confirming" ? "dismiss_confirm" : "dismiss");
  if (dismissBtn.textContent !== label) dismissBtn.textContent = label;
  if ((focused === finishBtn || focused === dismissBtn) && focused.hidden) focusList(current.list?.selected[0]);
}

// The measure button, beside the count while nothing is measured (or the
// last measurement failed), disabled during a run. Pressed, it stays and
// says that it measures, and a press does nothing, until the answer; then it
// goes, and hands the focus to the list: to the first selected backup, else
// to the first item, whose words then tell what it frees.
function drawMeasureButton(current) {
  const shown = measureShown(current);
  const asking = shown && current.list.measure.state === "asking";
  const focused = document.activeElement === measureBtn;
  measureBtn.hidden = !shown;
  measureBtn.disabled = shown && !asking && !measureOffered(current);
  if (asking) measureBtn.setAttribute("aria-disabled", "true");
  else measureBtn.removeAttribute("aria-disabled");
  const label = w.text(asking ? "measuring_button" : "measure");
  if (measureBtn.textContent !== label) measureBtn.textContent = label;
  if (focused && !shown) focusList(current.list?.selected[0] ?? current.list?.backups[0]?.key);
}

function span(className, content) {
  const element = document.createElement("span");
  element.className = className;
  element.textContent = content;
  return element;
}

// A pause between the words of an item: what speech reads (the item
// separator) kept out of sight, and what the eye sees (`shown`, if any) kept
// out of speech.
function pause(shown = "") {
  const said = span("unseen", w.text("item_separator"));
  if (!shown) return said;
  const seen = span("", shown);
  seen.setAttribute("aria-hidden", "true");
  const both = document.createDocumentFragment();
  both.append(said, seen);
  return both;
}

// An item's text is its name, then its mark and details as secondary text;
// everything from the service goes in as text. Its accessible name is the
// whole of it, with separators that speech reads as pauses; the same words,
// with the visible separators, are the tooltip of its text, which shows what
// the item's one line cuts off. A screen reader keeps the name an element
// first had, so an item whose words change is drawn anew.
function drawItem(item, backup, current) {
  const { text } = w;
  const selected = isSelected(current, backup.key);
  const protectedBy = protection(current, backup);
  const mark = protectedBy === "protected_active" ? text("mark_active") : protectedBy ? text("mark_oldest") : "";
  const details = w.detailsParts(backup.details);
  const freed = w.itemFreed(current, backup);
  const look = JSON.stringify([mark, details, freed]);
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
  const shownWords = [backup.name, mark, details.join(text("details_separator")), freed];
  words.title = shownWords.filter(Boolean).join(text("item_separator"));
  // What it frees stands at the item's end, whatever the details cut off,
  // after a pause for a screen reader that reads the whole window.
  if (freed) item.replaceChildren(words, pause(), span("backup-freed", freed));
  else item.replaceChildren(words);
  // A screen reader says nothing of aria-disabled on an option: the name says it.
  const unavailable = protectedBy ? text("unavailable") : "";
  item.setAttribute(
    "aria-label",
    [backup.name, mark, unavailable, ...details, freed].filter(Boolean).join(text("item_separator")),
  );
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
    send({ type: "select", key: backup.key, how });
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
    send({ type: "select", key: backup.key, how });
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
function labelList(list) {
  const label = w.countText(list.backups.length);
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
  const { list } = current;
  const kept = new Set(list.backups.map((backup) => backup.key));
  for (const [key, item] of items) {
    if (kept.has(key)) continue;
    // The focus stays in the list: on the item that takes its place, else
    // on the one before it, else on the list itself.
    if (document.activeElement === item) (nextKept(item, kept) ?? backupsList).focus();
    item.remove();
    items.delete(key);
  }
  let previous = null;
  for (const backup of list.backups) {
    let item = items.get(backup.key);
    if (!item) {
      item = createItem(backup);
      if (previous) previous.after(item);
      else backupsList.prepend(item);
    }
    drawItem(item, backup, current);
    previous = items.get(backup.key);
  }
  labelList(list);
  backupsList.setAttribute("aria-busy", String(current.service.state === "asking"));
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

// Whether the focus is nowhere: on no element, or on the page's body.
function focusNowhere() {
  return document.activeElement === null || document.activeElement === document.body;
}

// Carries out a focus effect of `update` (see state.js).
export function moveFocus(effect) {
  switch (effect.to) {
    case "list":
      focusList(effect.key);
      break;
    case "list-itself":
      if (!backupsList.contains(document.activeElement)) backupsList.focus();
      break;
    case "list-shown":
      // A person who moved the focus on the list screen first keeps it.
      if (!autherizedView.contains(document.activeElement)) backupsList.focus();
      break;
    case "start":
      if (focusNowhere()) startBtn.focus();
      break;
  }
}
