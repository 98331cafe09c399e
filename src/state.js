// What the page knows, and how it changes. `update(state, event)`, at the
// end, gives the state after an event and the effects it asks for, as data:
// a request to the backend, a move of the keyboard focus. Nothing here
// touches the document or the backend: view.js draws the page from the state,
// speech.js tells what to say of it, runner.js carries out the effects and
// turns what happens (a click, an answer, an event of the backend) into the
// events that `update` takes.
//
// The state is grouped by how long each part lives:
//
// availability  "asking" | "supported" | "unsupported", for the page's life
// welcome       the start button's listing, for the welcome screen's life:
//   asking      a listing request is on its way
//   focused     the start button had the focus when it was pressed
//   status      pkexec's exit status, as the backend told it ahead of its
//               answer (listing-failure), when the listing under way did not
//               succeed; null when it told none
//   cause       the message key of pkexec's refusal of the listing under way,
//               as the backend told it in words; null when it told none
//   refusal     null, or the message key of why the last listing did not
//               succeed, which the welcome screen says until the next press
// list          null, or what lives for the listing that the list shows:
//   backups     [{ key, name, details }] in list order; `key` tells apart
//               items of the same name
//   selected    keys of the selected backups, in list order
//   anchor      key of the backup picked last, where a range starts
//   confirmable the selected backups' deletion is offered: not again after a
//               refusal until a backup is picked again
//   message     null (the count, or the selection) or [[key, params], ...]:
//               what the message line says instead, until the next change of
//               it, one phrase each; ["count"] is the count and the free space
//               whatever is selected. Params name other texts by key, as
//               { key, params } (`reason`, `action`) or numbers (`steps`),
//               never by their words; what the system said as it said it is
//               { key: null, text }. A message given anew is a new array,
//               even with the same words: it is news again
//   space       null, or the free space as the backend's df answer tells it
//   spaceAsked  how many figures of the free space have been asked for: each
//               request, and each run, whose answer tells the space after
//               it. A request's answer is taken only when nothing was asked
//               after it, so that a late one does not replace a newer figure
//   told        the places of the records that could not be read that the
//               page has said, each once
//   focusDue    the list takes the focus once the service has answered (or
//               failed to)
//   checking    null, or { names, keys, reason }: a deletion whose first
//               step failed after ostree ran, while the backups are listed
//               again to tell which refs it deleted
//   measure     what deleting each backup gives back (see measureOf):
//     state     "waiting" (asked only if polkit keeps the listing's
//               authorization: not known yet whether it measures) |
//               "asking" (measuring) | "offered" (not measured: the measure
//               button asks) | "measured" | "failed"
//     asked     how many measurements were asked for, or dropped: an answer
//               is taken only when nothing was asked or dropped after it,
//               so that none measured of a tree since changed is shown
//     pressed   the measurement under way was asked for by the button
//     groups    [{ names, disk, boot }]: deleting a set of backups frees
//               the bytes of each group whose names it holds all, on the
//               disk of the backups and on /boot
//     numbers   null, or the groups' names by number (see numbered)
//     each      { NAME: { disk, boot } }: what deleting that one alone frees
//     missing   listed backups that have no folder to measure: their files
//               cannot be seen, so another's may look unshared
//     reason    why the last measurement failed, as words
// service       the system's backup service's answer of the list's backups:
//   state       "idle" (not asked yet) | "asking" | "answered" | "absent"
//               (did not answer: the active version is unknown) | "failed"
//               (the request itself failed: nothing is known of the service)
//   marked      the service has named the backups it stands on (or said
//               nothing of them), ahead of its descriptions
//   active      the name of the system's active version, or null
//   oldest      the names of the system's first backup: every name that
//               shares the oldest place by the naming scheme
//   notice      the count says, once, that the service did not answer
// run           null, or what runs, for the run's life:
//   kind        "delete" | "finish"
//   keys, names the backups it was asked for (a finish's have no keys)
//   step        0 before the first step
//   waiting     for the service's own job before `step`
//   queued      `step` has started and waits for an earlier step, another
//               program's, to end
//   since       when the step (or the wait) began, by the page's clock
//   gone        the names whose refs its first step deleted
//   refsGone    the refs of some of its backups are deleted: a finish's from
//               the start, a deletion's once its first step has deleted any
//   closeRefused how many closes of the window were refused during the step
//               under way; said together with that step
//   notice      what was told of the record as it was read (where an
//               unreadable one went, names set aside) during the run, as
//               message parts: said with the run's end, whatever it is
//   held        undefined, or what the backend told of earlier runs during
//               the run: taken once the run has ended, unless the run's own
//               answer tells it anew
// offer         null, or what earlier runs left undone, which the page offers
//               to finish or to dismiss for good:
//   names       the backups whose refs are gone
//   steps       the later steps left for them
//   dismiss     null, "confirming" (the dismiss button was pressed once: the
//               next press dismisses the offer; any other action cancels) or
//               "asking" (the dismissal is on its way)

export const initialState = {
  availability: "asking",
  welcome: { asking: false, focused: false, status: null, cause: null, refusal: null },
  list: null,
  service: { state: "idle", marked: false, active: null, oldest: [], notice: false },
  run: null,
  offer: null,
};

// What the backend answers when it refuses a deletion for one of these
// reasons; a run of several names puts "NAME: " after "backup not deleted: ".
const refusalPrefix = "backup not deleted: ";
const refusalReasons = new Map([
  ["it is the system's active version", "reason_active"],
  ["it is the system's first backup", "reason_first"],
  ["the system's backup service is busy", "reason_busy"],
  ["a system rollback is pending", "reason_rollback"],
  // pkexec's answer to the deletion's first step: 126, and 127 by what
  // pkexec wrote of its cause.
  ["the authentication was dismissed", "reason_dismissed"],
  ["it was not authorized", "reason_unauthorized"],
  ["no authentication agent was found", "reason_no_agent"],
  ["polkit could not be reached", "reason_no_polkit"],
  ["the program could not be run", "reason_cannot_run"],
  ["pkexec failed (127)", "reason_pkexec_failed"],
  // The backend's own checks of what the page asked for.
  ["the name is not accepted", "reason_name_refused"],
  ["it is not in the list", "reason_not_in_list"],
  ["more backups were named than are listed", "reason_too_many"],
  ["no backup was named", "reason_none_named"],
  // Of a run of several: which one, the backend did not say.
  ["it no longer exists", "reason_one_gone"],
  // The measuring step said something other than what it says.
  ["the step's output could not be read", "reason_output_unread"],
]);
// The reasons that hold for the system as a whole, whichever backups are named.
const wholeRunReasons = new Set(["reason_busy", "reason_rollback"]);
// Why a listing did not succeed, by pkexec's exit status, when the backend
// gave no words of pkexec's for it: the person dismissed the authentication
// dialog, or it was not authorized; anything else is an error.
const listingReasons = new Map([
  [126, "reason_dismissed"],
  [127, "reason_unauthorized"],
]);
// The backup service no longer lists the backup: it deleted it itself.
const noLongerExists = "it no longer exists";
// A first step that ostree ran and that failed or was ended: it may have
// deleted some of the refs.
const ostreeRan = /^the deletion (was refused or failed \(|ended by signal )/;
// What the backend answers when it refuses to finish a cleanup, or to dismiss it.
const finishRefusalPrefix = "cleanup not finished: ";
const dismissRefusalPrefix = "cleanup not dismissed: ";
// What the backend answers when it could not measure what the backups free.
const measureRefusalPrefix = "space not measured: ";
const nothingLeft = "nothing is left to finish";
// Refusals that hold whatever was asked: nothing was started.
const anotherRun = "another deletion is running";
const recordUnwritten = "the record of the deletion could not be written: ";
const backupsUnlisted = /^the backups could not be listed \((.*)\)$/s;
const lockFailed = /^the deletion lock could not be taken \((.*)\)$/s;
// The lock held by another program: by whom, or by one that does not say.
const lockHeld = /^the deletion lock is held by process ([0-9]+) of user (.*)$/s;
const lockUnknown = "the deletion lock is held by a program that does not say which";

// A text of the page by its key, with its params; what the system said, as
// it said it, has no key.
function words(key, params = {}) {
  return { key, params };
}
function given(text) {
  return { key: null, text };
}

// The system's own words for the failures it reports most (its strerror
// texts), in the page's; others as the system gave them.
const systemErrors = new Map([
  ["No space left on device", "error_no_space"],
  ["Read-only file system", "error_read_only"],
  ["Permission denied", "error_permission"],
  ["Disk quota exceeded", "error_quota"],
]);
function systemError(text) {
  if (typeof text !== "string" || text === "") return words("reason_unknown");
  return systemErrors.has(text) ? words(systemErrors.get(text)) : given(text);
}

// Why nothing at all was started (another run under way, the lock, the
// record not written, the backups not listed), from what follows a
// refusal's prefix; null for any other refusal.
function notStartedReason(rest) {
  if (rest === anotherRun) return words("reason_another_run");
  if (rest === lockUnknown) return words("reason_lock_unknown");
  const held = lockHeld.exec(rest);
  if (held) return words("reason_lock_held", { pid: held[1], user: held[2] });
  const locked = lockFailed.exec(rest);
  if (locked) return words("reason_lock_failed", { reason: systemError(locked[1]) });
  if (rest.startsWith(recordUnwritten)) {
    return words("reason_record_unwritten", { reason: systemError(rest.slice(recordUnwritten.length)) });
  }
  const match = backupsUnlisted.exec(rest);
  return match ? words("reason_not_listed", { reason: reasonOf(match[1]) }) : null;
}

// Every reason the backend gives, in the page's words: the one place where
// a refusal or a step's failure becomes words. A refusal of the service's
// (the active version, the first backup, busy, a rollback), pkexec's dialog
// dismissed or not authorized, the step's exit status or signal, pkexec not
// started, the gate's refusal, a first step's "the deletion was refused or
// failed (...)", why nothing was started; others as the backend gave them.
export function reasonOf(text) {
  if (typeof text !== "string" || text === "") return words("reason_unknown");
  if (refusalReasons.has(text)) return words(refusalReasons.get(text));
  if (text === "pkexec could not be started or was ended by a signal") return words("reason_not_run");
  let match = /^exit status ([0-9]+)$/.exec(text);
  if (match) return words("reason_exit_status", { status: match[1] });
  match = /^ended by signal ([0-9]+)$/.exec(text);
  if (match) return words("reason_signal", { signal: match[1] });
  match = /^the deletion ended by signal ([0-9]+)$/.exec(text);
  if (match) return words("reason_deletion_signal", { signal: match[1] });
  match = /^pkexec could not be started \((.*)\)$/s.exec(text);
  if (match) return words("reason_not_started", { reason: systemError(match[1]) });
  match = /^the deletion was refused or failed \((.*)\)$/s.exec(text);
  if (match) return words("reason_refused_or_failed", { reason: reasonOf(match[1]) });
  // The gate's own refusal, in its words: it checked the step as root.
  match = /^the step was refused: (.*)$/s.exec(text);
  if (match) return words("reason_gate_refused", { reason: given(match[1]) });
  return notStartedReason(text) ?? given(text);
}

// Why a finish left a name of the record alone, as the backend tells it.
const asideReasons = new Map([
  ["not a backup name", "aside_not_a_name"],
  ["listed", "aside_listed"],
  ["listed by the backup service", "aside_listed_by_service"],
  ["holds or is inside a listed backup", "aside_holds_listed"],
  ["the system's active version", "aside_active"],
  ["the system's first backup", "aside_first"],
]);
function asideReason(text) {
  if (typeof text !== "string" || text === "") return words("reason_unknown");
  return asideReasons.has(text) ? words(asideReasons.get(text)) : given(text);
}

// The strings of a list the backend gave, if it is one.
function strings(value) {
  return Array.isArray(value) ? value.filter((item) => typeof item === "string") : [];
}

// ---------------------------------------------------------------------------
// What the view and the speech read of the state.
// ---------------------------------------------------------------------------

// Why a backup cannot be deleted, as a message key; null when it can.
export function protection(current, backup) {
  if (backup.name === current.service.active) return "protected_active";
  if (current.service.oldest.includes(backup.name)) return "protected_oldest";
  return null;
}

// Whether the marks of the backups that cannot be deleted are still awaited:
// until they come, any backup might turn out to be one of them.
export function marksAwaited(current) {
  return current.service.state === "asking" && !current.service.marked;
}

export function isSelected(current, key) {
  return current.list?.selected.includes(key) ?? false;
}

// The selected backups, in list order.
export function selectedBackups(current) {
  return current.list ? current.list.backups.filter((backup) => current.list.selected.includes(backup.key)) : [];
}

// Whether the confirm button offers a deletion now: not while a dismissal
// of the offer is on its way, whose answer the page awaits, nor while the
// backups are listed again after a failed deletion.
export function deletionOffered(current) {
  const { list } = current;
  return (
    list !== null &&
    list.confirmable &&
    list.selected.length > 0 &&
    list.checking === null &&
    !current.run &&
    current.offer?.dismiss !== "asking" &&
    !marksAwaited(current)
  );
}

// Whether the finish button is shown, and whether it can be pressed now; the
// dismiss button beside it the same. While a dismissal is on its way they
// stay as they are, and a press does nothing.
export function finishShown(current) {
  return current.offer !== null;
}
export function finishEnabled(current) {
  return current.offer !== null && !current.run;
}
export function finishOffered(current) {
  return finishEnabled(current) && current.offer.dismiss !== "asking";
}

// ---------------------------------------------------------------------------
// The list.
// ---------------------------------------------------------------------------

// The second and third fields of a name of the system's naming scheme
// ("v23.0.1.20240215": four fields, those two decimal integers), or null.
function schemeNumbers(name) {
  const fields = name.split(".");
  if (fields.length !== 4 || !/^[0-9]+$/.test(fields[1]) || !/^[0-9]+$/.test(fields[2])) return null;
  return [BigInt(fields[1]), BigInt(fields[2])];
}

const compare = (a, b) => (a < b ? -1 : a > b ? 1 : 0);

// The listing's names as the list shows them: those of the naming scheme
// newest first, as the system's backup service and the boot menu order them,
// then the others in the listing's order. Each keeps its place in the listing
// as its key.
function listOrder(names) {
  const entries = names.map((name, key) => ({ key, name, numbers: schemeNumbers(name) }));
  const scheme = entries
    .filter((entry) => entry.numbers)
    .sort((a, b) => compare(b.numbers[0], a.numbers[0]) || compare(b.numbers[1], a.numbers[1]) || a.key - b.key);
  return [...scheme, ...entries.filter((entry) => !entry.numbers)];
}

// The first backup by the naming scheme, as the backend tells it when the
// service does not answer: every name with the smallest pair of numbers.
function oldestByScheme(names) {
  let oldest = [];
  let least = null;
  for (const name of names) {
    const numbers = schemeNumbers(name);
    if (!numbers) continue;
    const order = least === null ? -1 : compare(numbers[0], least[0]) || compare(numbers[1], least[1]);
    if (order < 0) [oldest, least] = [[name], numbers];
    else if (order === 0 && !oldest.includes(name)) oldest.push(name);
  }
  return oldest;
}

// A list as a listing starts it.
function freshList(names) {
  return {
    backups: listOrder(names).map(({ key, name }) => ({ key, name, details: null })),
    selected: [],
    anchor: null,
    confirmable: false,
    message: null,
    space: null,
    spaceAsked: 0,
    told: [],
    focusDue: true,
    checking: null,
    measure: unmeasured("offered", 0),
  };
}

// The state with its list changed by `change`.
function withList(current, change) {
  return { ...current, list: { ...current.list, ...change } };
}

// The state with the message line saying `message` (null: the plain line).
function saying(current, message) {
  return withList(current, { message });
}

// The list with `keys` selected (in list order, protected ones left out).
function withSelection(current, keys) {
  const wanted = new Set(keys);
  const selected = current.list.backups
    .filter((backup) => wanted.has(backup.key) && !protection(current, backup))
    .map((backup) => backup.key);
  return withList(current, { selected, confirmable: current.list.confirmable && selected.length > 0 });
}

// The state without the backups of `keys`, in the list and in the selection.
function without(current, keys) {
  const gone = new Set(keys);
  const { list } = current;
  return withList(current, {
    backups: list.backups.filter((backup) => !gone.has(backup.key)),
    selected: list.selected.filter((key) => !gone.has(key)),
    anchor: gone.has(list.anchor) ? null : list.anchor,
  });
}

// The state once the backups of `names` of a deletion are gone: nothing
// stays selected, neither those gone nor those kept.
function deleted(current, run, names = run.names) {
  const keys = run.keys.filter((key, i) => names.includes(run.names[i]));
  return withList(without(current, keys), { selected: [], anchor: null });
}

// The keys from the anchor to `key`, both included, in list order.
function range(list, key) {
  const at = (wanted) => list.backups.findIndex((backup) => backup.key === wanted);
  const end = at(key);
  const start = list.anchor === null || at(list.anchor) < 0 ? end : at(list.anchor);
  return list.backups.slice(Math.min(start, end), Math.max(start, end) + 1).map((backup) => backup.key);
}

// A pick: "only" selects that backup alone (a plain click, Enter, Space),
// "toggle" adds or removes it (Ctrl), "range" selects from the one picked
// last (Shift), or that backup alone when there is none: it is then where
// the next range starts.
function pick(current, key, how) {
  const { list } = current;
  const backup = list.backups.find((each) => each.key === key);
  if (!backup) return current;
  // A pick is another action than the dismissal that asked to be confirmed.
  current = withOfferDismiss(current, "confirming", null);
  const protectedBy = protection(current, backup);
  // A refused pick leaves nothing armed that the person did not just pick,
  // and no start of a range that would select again what it cleared.
  if (protectedBy) {
    return withList(current, {
      selected: [],
      anchor: null,
      confirmable: false,
      message: [[protectedBy, { name: backup.name }]],
    });
  }
  let keys;
  if (how === "toggle") {
    keys = list.selected.includes(key) ? list.selected.filter((other) => other !== key) : [...list.selected, key];
  } else if (how === "range") {
    keys = range(list, key);
  } else {
    keys = [key];
  }
  // A pick is a fresh start: the last outcome or refusal has had its say.
  const next = withSelection(withList(current, { confirmable: true, message: null }), keys);
  const anchored = list.anchor !== null && list.backups.some((each) => each.key === list.anchor);
  return how === "range" && anchored ? next : withList(next, { anchor: key });
}

// ---------------------------------------------------------------------------
// Effects: what `update` asks the runner to do, as data.
// ---------------------------------------------------------------------------

// A command to the backend: its answer comes back as the event `answered`
// with `answer`, its rejection as `failed` with `reason`, each with `tag`.
function request(command, args, answered, failed, tag = {}) {
  return { type: "request", command, args, answered, failed, tag };
}

// The keyboard focus moved: "list" (into the list unless it is there
// already: on the item of `key`, else on the list itself), "list-itself"
// (the list itself unless the focus is in it), "list-shown" (the list
// itself unless the focus is on the list screen) or "start" (the start
// button, unless the focus is somewhere).
function focus(to, key = null) {
  return { type: "focus", to, key };
}

// A state with the effects it asks for.
class Changed {
  constructor(state, effects) {
    this.state = state;
    this.effects = effects;
  }
}
function also(state, ...effects) {
  return new Changed(state, effects.flat());
}

// A request of the free space: the state counts it, and its answer tells
// which request it answers.
function askSpace(current) {
  const asked = current.list.spaceAsked + 1;
  return also(withList(current, { spaceAsked: asked }), request("disk_space", {}, "space", "space", { asked }));
}

// What earlier runs left undone, asked anew.
const askUnfinished = () => request("unfinished_removal", {}, "unfinished", "unfinished-failed");

// The backups listed again, after a deletion whose first step may have
// deleted some of the refs.
const askListing = () => request("list_ravlin_restorations", {}, "relisted", "not-relisted");

// ---------------------------------------------------------------------------
// The record of earlier runs, and the offer.
// ---------------------------------------------------------------------------

// What the backend says is left undone of earlier runs: null, or the names
// whose refs are gone and the later steps (2 to 4) left for them.
function unfinishedOf(value) {
  if (value === null || typeof value !== "object") return null;
  const names = strings(value.names);
  const steps = Array.isArray(value.steps)
    ? [...new Set(value.steps.filter((step) => [2, 3, 4].includes(step)))].sort((a, b) => a - b)
    : [];
  return names.length && steps.length ? { names, steps } : null;
}

// The place where a record that could not be read was set aside, when the
// backend tells one the page has not said yet.
function unreadableOf(current, value) {
  const path = value?.unreadable;
  return typeof path === "string" && path !== "" && !current.list.told.includes(path) ? path : null;
}

// The names of the record that were left alone, each with why, as the
// backend tells them (once each) of a finish or of the record as it read it.
function setAsideNotes(value) {
  const aside = Array.isArray(value) ? value : [];
  return aside
    .filter((entry) => typeof entry?.name === "string")
    .map((entry) => ["set_aside", { name: entry.name, reason: asideReason(entry.reason) }]);
}

// The state with the offer's dismissal at `to` when it is at `from`.
function withOfferDismiss(current, from, to) {
  return current.offer?.dismiss === from ? { ...current, offer: { ...current.offer, dismiss: to } } : current;
}

// The state with what the backend told of earlier runs: the offer, and what
// it told of the record (a record that could not be read, names set aside),
// said on the message line. A dismissal on its way stays awaited and one
// waiting to be confirmed is cancelled; its question leaves the message line
// when nothing is left to dismiss.
function withUnfinished(current, value) {
  const { told, notes } = toldOfRecord(current, value);
  const left = unfinishedOf(value);
  const asking = current.offer?.dismiss === "asking";
  const offer = left ? { ...left, dismiss: asking ? "asking" : null } : null;
  const { message } = current.list;
  const asked = message?.some(([key]) => key === "dismiss_asked") ?? false;
  const next = { ...told, offer };
  if (notes.length) return saying(next, [...notes, ["count"]]);
  return asked && !offer ? saying(next, null) : next;
}

// What the backend told of the record as it read it (`value`): the message
// parts that say it (a record that could not be read, names set aside), and
// the state with that place marked as told, so that it is said once.
function toldOfRecord(current, value) {
  const unreadable = unreadableOf(current, value);
  const notes = unreadable ? [["unreadable", { path: unreadable }]] : [];
  notes.push(...setAsideNotes(value?.set_aside));
  const told = unreadable ? withList(current, { told: [...current.list.told, unreadable] }) : current;
  return { told, notes };
}

// ---------------------------------------------------------------------------
// What each backup gives back.
// ---------------------------------------------------------------------------

// A list's measure with no figures: `state`, as the `asked`th request left it.
function unmeasured(state, asked, pressed = false, reason = null) {
  return { state, asked, pressed, groups: [], numbers: null, each: {}, missing: [], reason };
}

const bytesOf = (value) => (Number.isSafeInteger(value) && value >= 0 ? value : 0);

// Each name of the groups by a number of its own, and each group's names
// by those numbers: what a selection's sum runs over, made once a measure.
function numbered(groups) {
  const index = new Map();
  for (const group of groups) {
    for (const name of group.names) if (!index.has(name)) index.set(name, index.size);
  }
  const ids = groups.map((group) => Int32Array.from(group.names, (name) => index.get(name)));
  return { index, ids };
}

// What deleting all of `names` frees by the groups of a measure: the sum,
// on each file system, of the groups whose names it holds all. Every pick
// sums it: it runs over the groups' numbers.
export function freedBy(measure, names) {
  const { index, ids } = measure.numbers ?? numbered(measure.groups);
  const chosen = new Uint8Array(index.size);
  for (const name of names) {
    const id = index.get(name);
    if (id !== undefined) chosen[id] = 1;
  }
  let disk = 0;
  let boot = 0;
  groups: for (let g = 0; g < ids.length; g++) {
    const group = ids[g];
    for (let i = 0; i < group.length; i++) if (chosen[group[i]] === 0) continue groups;
    disk += measure.groups[g].disk;
    boot += measure.groups[g].boot;
  }
  return { disk, boot };
}

// What each backup frees alone: the groups of its one name.
function eachOf(groups) {
  const each = {};
  for (const group of groups) {
    if (group.names.length !== 1) continue;
    const [name] = group.names;
    const alone = each[name] ?? { disk: 0, boot: 0 };
    each[name] = { disk: alone.disk + group.disk, boot: alone.boot + group.boot };
  }
  return each;
}

// The measure with `groups` and `missing`, and each backup's figure from them.
function measuredWith(measure, groups, missing) {
  const numbers = numbered(groups);
  return { ...measure, state: "measured", pressed: false, groups, numbers, each: eachOf(groups), missing, reason: null };
}

// The measurement's answer, read: the groups (each a set of names and its
// bytes) and the listed backups without a folder; null when the backend did
// not measure, for want of an authorization that polkit keeps.
function measureOf(measure, answer) {
  if (answer?.measured !== true) return null;
  const groups = (Array.isArray(answer.groups) ? answer.groups : [])
    .map((group) => ({ names: strings(group?.names), disk: bytesOf(group?.disk), boot: bytesOf(group?.boot) }))
    .filter((group) => group.names.length > 0);
  return measuredWith(measure, groups, strings(answer.missing));
}

// The measure once the backups of `names` are deleted whole (refs, objects,
// folders, boot menu): their groups are freed, and what they shared with
// others is now held by those others alone.
function measureWithout(measure, names) {
  const gone = new Set(names);
  const merged = new Map();
  for (const group of measure.groups) {
    const left = group.names.filter((name) => !gone.has(name));
    if (left.length === 0) continue;
    const key = JSON.stringify(left);
    const same = merged.get(key);
    if (same) merged.set(key, { ...same, disk: same.disk + group.disk, boot: same.boot + group.boot });
    else merged.set(key, { ...group, names: left });
  }
  return measuredWith(measure, [...merged.values()], measure.missing.filter((name) => !gone.has(name)));
}

// The state with the list's measure changed by `change`.
function withMeasure(current, change) {
  return withList(current, { measure: { ...current.list.measure, ...change } });
}

// The figures dropped: what they measured has changed (or may have), and
// an answer on its way would tell of the tree before. The button asks anew.
function measureDropped(current) {
  if (!current.list) return current;
  return withList(current, { measure: unmeasured("offered", current.list.measure.asked + 1) });
}

// A measurement asked for: `unlessAsking`, only while polkit keeps the
// listing's authorization (the backend then answers that it did not measure).
function askMeasure(current, unlessAsking) {
  const asked = current.list.measure.asked + 1;
  const measure = unmeasured(unlessAsking ? "waiting" : "asking", asked, !unlessAsking);
  const args = unlessAsking ? { unless_asking: true } : {};
  return also(withList(current, { measure }), request("measure_space", args, "measured", "measure-failed", { asked }));
}

// Whether the measure button asks for a measurement now.
export function measureOffered(current) {
  return measureShown(current) && current.list.measure.state !== "asking" && !current.run;
}

// Whether the measure button shows: beside a list that is not empty, while
// nothing is measured (or the last measurement failed), and while the
// measurement it asked for is under way. While the offer to finish what
// earlier runs left undone stands, its buttons take that place: what is
// left is finished first (the bar keeps its one row).
export function measureShown(current) {
  const measure = current.list?.measure;
  if (!measure || current.list.backups.length === 0) return false;
  if (measure.state === "asking" && measure.pressed) return true;
  return current.offer === null && (measure.state === "offered" || measure.state === "failed");
}

// What the whole run freed by the measure taken before it: of the names it
// deleted, when the measure stands and nothing hides a file's other links.
function expectedOf(current, names) {
  const { measure } = current.list;
  if (measure.state !== "measured" || measure.missing.length > 0 || names.length === 0) return null;
  const freed = freedBy(measure, names);
  // Nothing expected is not worth a word.
  return freed.disk > 0 || freed.boot > 0 ? freed : null;
}

// The measure after a run that deleted `names` whole (or, a finish, what
// was left of them): worked out from the measure taken before. After any
// other ending, what the tree holds now is not known: the figures go.
function measureAfterRun(current, names, whole) {
  const { measure } = current.list;
  if (measure.state !== "measured") return current;
  if (!whole) return measureDropped(current);
  return withList(current, { measure: measureWithout(measure, names) });
}

// ---------------------------------------------------------------------------
// Runs.
// ---------------------------------------------------------------------------

// A run as it starts at `since`, before its first step. A finish's names
// have no refs left from the start; a deletion's have theirs all.
function startingRun(kind, keys, names, since) {
  const refsGone = kind === "finish";
  return {
    kind,
    keys,
    names,
    step: 0,
    waiting: false,
    queued: false,
    since,
    gone: refsGone ? names : [],
    refsGone,
    closeRefused: 0,
    notice: [],
    held: undefined,
  };
}

// The state once `run` has started: a dismissal waiting to be confirmed is
// cancelled, as by any other action, and the message line gives way to the
// run's steps.
function withRunStarted(current, run) {
  // A measurement under way would tell of the tree as the run changes it.
  const state = current.list.measure.state;
  const measuring = state === "waiting" || state === "asking";
  const next = measuring ? measureDropped(current) : current;
  return saying({ ...withOfferDismiss(next, "confirming", null), run }, null);
}

// The state with `run`, now at another step or waiting for one: the message
// line gives way to it, and the closes refused were the step before's.
function atStep(current, run) {
  return saying({ ...current, run: { ...run, closeRefused: 0 } }, null);
}

function stepWaiting(current, step, now) {
  const { run } = current;
  // The wait is timed from its first word; the service is asked again meanwhile.
  const since = run.waiting && run.step === step ? run.since : now;
  return atStep(current, { ...run, step, waiting: true, queued: false, since });
}

function stepStarted(current, step, now) {
  return atStep(current, { ...current.run, step, waiting: false, queued: false, since: now });
}

// The step under way waits for an earlier one, another program's, to end;
// its time runs on from its start.
function stepQueued(current, step) {
  const { run } = current;
  if (run.step !== step || run.waiting || run.queued) return current;
  return atStep(current, { ...run, queued: true });
}

// The names of a deletion whose refs its first step deleted, as the end of
// that step tells them: those it names gone; all of them when it succeeded
// and names none (as a backend did before it named them).
function goneAfterFirstStep(run, payload) {
  if (Array.isArray(payload.gone)) return strings(payload.gone).filter((name) => run.names.includes(name));
  return payload.succeeded === true ? run.names : [];
}

// Once their refs are deleted the backups are gone, whatever comes of the
// later steps; those whose refs the step kept stay, selected no more.
function firstStepEnded(current, payload) {
  const { run } = current;
  const gone = goneAfterFirstStep(run, payload);
  if (gone.length === 0) return current;
  return { ...deleted(current, run, gone), run: { ...run, gone, refsGone: true } };
}

// Whether a step event belongs to the run under way: the same names.
function ofRun(run, payload) {
  const names = Array.isArray(payload?.names) ? payload.names : null;
  if (!run || !names || names.length !== run.names.length) return false;
  return run.kind === "delete"
    ? names.every((name, i) => name === run.names[i])
    : names.every((name) => run.names.includes(name));
}

// The names of a deletion that are gone once it has answered: those its
// answer says it deleted, and those its first step said were gone; when it
// says neither, all but those it kept (as a backend did before it told them).
function goneAfterRun(run, answer) {
  if (Array.isArray(answer?.deleted)) {
    const named = strings(answer.deleted);
    return run.names.filter((name) => named.includes(name) || run.gone.includes(name));
  }
  const kept = strings(answer?.kept);
  return run.names.filter((name) => !kept.includes(name) || run.gone.includes(name));
}

// The phrases of a run's outcome that tell what did not go as asked: the
// backups whose refs its first step kept (a deletion's), the later steps
// that did not succeed and why, the names of the record that a finish left
// alone, and where the record went when the data folder could not hold it.
function outcomeNotes(run, answer) {
  const notes = [];
  if (run.kind === "delete") {
    const kept = strings(answer?.kept).filter((name) => run.names.includes(name));
    if (kept.length) {
      const deletedNames = strings(answer?.deleted).filter((name) => run.names.includes(name));
      const because = typeof answer.kept_reason === "string" && answer.kept_reason !== "";
      const params = { deleted: deletedNames, kept, reason: because ? reasonOf(answer.kept_reason) : null };
      const key = deletedNames.length ? "partly_deleted" : "kept_alone";
      notes.push([because ? `${key}_because` : key, params]);
    }
  }
  const failed = Array.isArray(answer?.failed) ? answer.failed : [];
  for (const step of [2, 3, 4]) {
    const failure = failed.find((entry) => entry?.step === step);
    if (!failure) continue;
    notes.push(["step_failed", { step, action: words(`step_${step}`), reason: reasonOf(failure.reason) }]);
  }
  if (run.kind === "finish") {
    notes.push(...setAsideNotes(answer?.set_aside));
    // A finish that left something undone did not succeed, whether or not
    // the backend said which step.
    const stepSaid = notes.some(([key]) => key === "step_failed");
    if (unfinishedOf(answer?.unfinished) && !stepSaid) notes.unshift(["finish_failed"]);
  }
  return notes;
}

// The state once the run has ended, with `message` on the message line
// after what was told of the record during the run. Whatever lived for the
// run goes with it; what the backend told of earlier runs meanwhile is taken
// now, unless `answered` (the run's answer tells it anew).
function runEnded(current, message, answered = false) {
  const { run } = current;
  let next = saying({ ...current, run: null }, [...run.notice, ...message]);
  if (!answered && run.held !== undefined) next = withHeldUnfinished(next, run.held);
  return next;
}

// What the backend told of earlier runs during a run, taken once it ended:
// the offer, and what it told of the record, already on the message line.
function withHeldUnfinished(current, value) {
  const left = unfinishedOf(value);
  return { ...current, offer: left ? { ...left, dismiss: null } : null };
}

// The state once a run has ended with the backend's answer: the free space
// after it, how much it grew over the run (the backend's `freed`: whatever
// else wrote meanwhile counts too), and what is still left undone.
function afterRun(current, answer, gone) {
  const told = Number.isSafeInteger(answer?.freed);
  const grew = told ? answer.freed : 0;
  const left = unfinishedOf(answer?.unfinished);
  // The run's own outcome, then the count and what the run gave back: what
  // is still left undone, its own or an earlier run's, has its own line. Free
  // space that did not grow is not worth a word, unless the run was
  // expected to free some: what was measured before stands beside it.
  const message = [...outcomeNotes(current.run, answer), ["count"]];
  const expected = current.run.kind === "delete" ? expectedOf(current, gone) : null;
  if (expected) message.push(["space_expected", { expected, bytes: told ? grew : null }]);
  else if (grew > 0) message.push(["space_grew", { bytes: grew }]);
  const record = answer?.record;
  if (typeof record?.path === "string") {
    message.push(["record_elsewhere", { path: record.path, reason: systemError(record.reason) }]);
  }
  const next = runEnded({ ...current, offer: left ? { ...left, dismiss: null } : null }, message, true);
  // What each backup frees is worked out anew when every step of the run
  // succeeded for the backups it deleted.
  const failed = Array.isArray(answer?.failed) && answer.failed.length > 0;
  const whole = !failed && !(left?.names.some((name) => gone.includes(name)) ?? false);
  // A figure from before the run would be wrong now, and so would the
  // answer to a request made before the run ended.
  const spaced = withList(next, { space: answer?.space ?? null, spaceAsked: current.list.spaceAsked + 1 });
  return measureAfterRun(spaced, gone, whole);
}

// What the message line says of a refused deletion of `names`, by the name
// the refusal named (or null) and its reason.
function notDeletedWords(names, named, reason) {
  return names.length > 1 ? notDeletedManyMessage(named, reason) : notDeletedMessage(reason);
}

// What the message line says of a refused deletion of one backup.
function notDeletedMessage(reason) {
  return reason ? [["not_deleted_because", { reason }]] : [["not_deleted"]];
}

// What the message line says of a refused deletion of several backups, by
// the name the refusal named (or null) and its reason.
function notDeletedManyMessage(named, reason) {
  // A reason without a name is the whole run's: the first step's pkexec.
  // So are the service at work and a rollback waiting, though the
  // backend tells them of the first name it checked.
  const ofOne = named !== null && !wholeRunReasons.has(reason?.key);
  if (reason && ofOne) return [["not_deleted_many_because", { name: named, reason }]];
  if (reason) return [["not_deleted_many_as", { reason }]];
  return [["not_deleted_many"]];
}

// Which of `names` a refusal of a run names, and what it says after the name.
function refusalOf(reason, names) {
  let rest = afterPrefix(reason, refusalPrefix);
  const named = names.find((name) => rest.startsWith(`${name}: `)) ?? null;
  if (named !== null) rest = rest.slice(named.length + 2);
  return { named, rest };
}

// What a refusal says after its prefix; "" when it does not start with it
// (or is no text at all).
function afterPrefix(reason, prefix) {
  return typeof reason === "string" && reason.startsWith(prefix) ? reason.slice(prefix.length) : "";
}

// A deletion that did not answer after its first step deleted refs: the
// backups of those refs are gone, what the run left undone and the free
// space after it are the backend's to tell, and the offer stands as it was
// until the backend has told it anew.
function unansweredAfterRefs(current, reason) {
  const { run } = current;
  const why = typeof reason === "string" && reason !== "" ? reasonOf(reason) : words("reason_unknown");
  const message = [["refs_gone_unanswered", { names: run.gone, reason: why }], ["count"]];
  const ended = withList(runEnded(deleted(current, run, run.gone), message, true), { space: null });
  const asked = askSpace(measureDropped(ended));
  return also(asked.state, focus("list"), askUnfinished(), asked.effects);
}

// The service deleted that one itself: it leaves the list, the others stay.
function withoutDeletedByService(current, run, name) {
  const keys = run.keys.filter((key, i) => run.names[i] === name);
  return saying(measureDropped(without(current, keys)), [...run.notice, ["no_longer_exists", { name }]]);
}

// ---------------------------------------------------------------------------
// The handlers of the events, one an event type: each takes the state and
// its event and gives the state after it, with the effects it asks for.
// ---------------------------------------------------------------------------

// The page has loaded: is the system supported?
function onStarted(current) {
  return also(current, request("sysytem_available", {}, "available", "availability-failed"));
}

function onAvailable(current, event) {
  return { ...current, availability: event.answer ? "supported" : "unsupported" };
}

function onAvailabilityFailed(current) {
  return { ...current, availability: "supported" };
}

// A press of the start button clears what the last listing said. Pressed
// while a listing runs, it does nothing.
function onListing(current, event) {
  if (current.welcome.asking || current.list || current.availability === "unsupported") return current;
  const welcome = { asking: true, focused: event.focused === true, status: null, cause: null, refusal: null };
  return also({ ...current, welcome }, request("list_ravlin_restorations", {}, "listed", "not-listed"));
}

// Why the listing under way did not succeed, as the backend tells it ahead
// of its answer.
function onListingFailure(current, event) {
  if (!current.welcome.asking) return current;
  const status = Number.isInteger(event.status) ? event.status : null;
  const cause = refusalReasons.get(event.reason) ?? null;
  return { ...current, welcome: { ...current.welcome, status, cause } };
}

// The listing did not succeed: the welcome screen says why, and the focus
// stays on the start button, when it went nowhere else, so that the next
// press is where the last one was.
function onNotListed(current) {
  const { welcome } = current;
  if (!welcome.asking) return current;
  const refusal = welcome.cause ?? listingReasons.get(welcome.status) ?? "reason_listing_error";
  const next = { ...current, welcome: { ...welcome, asking: false, refusal } };
  return welcome.focused ? also(next, focus("start")) : next;
}

// The listing's answer: "false" first when it failed, else the names after
// whatever comes first. The names show at once; the service's descriptions,
// the free space and what earlier runs left undone are asked for.
function onListed(current, event) {
  const { answer } = event;
  if (!current.welcome.asking) return current;
  if (!Array.isArray(answer) || answer[0] === "false") return onNotListed(current);
  const names = strings(answer.slice(1));
  const listed = {
    ...current,
    welcome: { ...current.welcome, asking: false, refusal: null },
    list: freshList(names),
    service: { state: "asking", marked: false, active: null, oldest: [], notice: false },
  };
  const asked = askSpace(listed);
  // An empty list has nothing to measure.
  const measuring = names.length ? askMeasure(asked.state, true) : also(asked.state);
  return also(measuring.state, request("describe_backups", { names }, "described", "describe-failed"), asked.effects, [
    askUnfinished(),
    ...measuring.effects,
  ]);
}

// The free space, as the request `asked` answers it (null when it failed).
function onSpace(current, event) {
  if (!current.list || event.asked !== current.list.spaceAsked) return current;
  const space = event.answer && typeof event.answer === "object" ? event.answer : null;
  return withList(current, { space });
}

// What earlier runs left undone, as the backend knows it once the list
// shows. During a run it is kept until the run has ended: a run that
// answers tells it anew, one that does not leaves it to be taken then. What
// it tells of the record (one that could not be read, names set aside) is
// said once, with the message; during a run, with the run's end.
function onUnfinished(current, event) {
  if (!current.list) return current;
  const value = event.answer ?? null;
  if (!current.run) return withUnfinished(current, value);
  const { told, notes } = toldOfRecord(current, value);
  const { run } = told;
  return { ...told, run: { ...run, held: value, notice: [...run.notice, ...notes] } };
}

function onUnfinishedFailed(current) {
  return onUnfinished(current, { answer: null });
}

// The service's marks of the backups it stands on, whether it answered.
function withMarks(current, marks) {
  const service = {
    ...current.service,
    marked: true,
    active: typeof marks.active === "string" ? marks.active : null,
    oldest: oldestNames(marks.oldest),
    notice: !marks.service,
  };
  return { ...current, service };
}

// The system's first backup as the backend names it: a list of names (all
// that share the oldest place); a single name counts as a list of one.
function oldestNames(oldest) {
  if (typeof oldest === "string") return [oldest];
  return strings(oldest);
}

// The state with `details` for the backups named `name`.
function withDetails(current, name, details) {
  const backups = current.list.backups.map((backup) => (backup.name === name ? { ...backup, details } : backup));
  return withList(current, { backups });
}

// The state with the details that `details` holds by name, for the backups
// it names; the others keep theirs.
function withAllDetails(current, details) {
  const backups = current.list.backups.map((backup) =>
    Object.hasOwn(details, backup.name) ? { ...backup, details: details[backup.name] } : backup,
  );
  return withList(current, { backups });
}

// The marks come first, each description as it arrives, and the whole
// answer last.
function onMarked(current, event) {
  return current.list && current.service.state === "asking" ? withMarks(current, event.marks ?? {}) : current;
}

function onDetailed(current, event) {
  if (!current.list || current.service.state !== "asking") return current;
  return withDetails(current, event.name, event.details);
}

// The list takes the focus once the service has answered, or failed to:
// each item whose marks or details come is put in anew meanwhile.
function described(current) {
  if (!current.list.focusDue) return current;
  return also(withList(current, { focusDue: false }), focus("list-shown"));
}

function onDescribed(current, event) {
  if (!current.list || current.service.state !== "asking") return current;
  const answer = event.answer && typeof event.answer === "object" ? event.answer : {};
  const details = answer.details && typeof answer.details === "object" ? answer.details : {};
  const withAnswer = withAllDetails(current, details);
  const service = { ...withAnswer.service, state: answer.service ? "answered" : "absent" };
  return described(withMarks({ ...withAnswer, service }, answer));
}

// The request itself failed: nothing is known of the service, so the page
// says what it says of a service that does not answer, and the first backup
// is the oldest by the naming scheme, as the backend then takes it.
function onDescribeFailed(current) {
  if (!current.list || current.service.state !== "asking") return current;
  const oldest = oldestByScheme(current.list.backups.map((backup) => backup.name));
  const marks = { service: false, active: null, oldest };
  return described(withMarks({ ...current, service: { ...current.service, state: "failed" } }, marks));
}

function onSelect(current, event) {
  return current.list && !current.run ? pick(current, event.key, event.how ?? "only") : current;
}

function onDeleting(current, event) {
  if (!deletionOffered(current)) return current;
  const chosen = selectedBackups(current);
  const keys = chosen.map((backup) => backup.key);
  const names = chosen.map((backup) => backup.name);
  const next = withRunStarted(withList(current, { confirmable: false }), startingRun("delete", keys, names, event.now));
  return also(next, focus("list", keys[0]), request("remove_backups", { names }, "deleted", "not-deleted"));
}

// The finish button is disabled while it runs: the focus goes to the list
// itself (an item would be said as the cleanup starts).
function onFinishing(current, event) {
  if (!finishOffered(current)) return current;
  const next = withRunStarted(current, startingRun("finish", [], current.offer.names, event.now));
  return also(next, focus("list-itself"), request("finish_removal", {}, "finished", "not-finished"));
}

// A step of the run under way waits for the service, starts or ends; only
// the end of a deletion's first step changes more than the run's progress.
function onStep(current, event) {
  const { run } = current;
  const { payload } = event;
  if (!ofRun(run, payload) || ![1, 2, 3, 4].includes(payload.step)) return current;
  if (payload.phase === "wait") return stepWaiting(current, payload.step, event.now);
  if (payload.phase === "queued") return stepQueued(current, payload.step);
  if (payload.phase === "start") return stepStarted(current, payload.step, event.now);
  if (payload.phase === "end" && payload.step === 1 && run.kind === "delete") return firstStepEnded(current, payload);
  return current;
}

function onDeleted(current, event) {
  const { run } = current;
  if (!run || run.kind !== "delete") return current;
  const gone = goneAfterRun(run, event.answer);
  return also(afterRun(deleted(current, run, gone), event.answer, gone), focus("list"));
}

function onNotDeleted(current, event) {
  const { run } = current;
  if (!run || run.kind !== "delete") return current;
  // Refs deleted already: the run has ended with no answer of its own.
  if (run.refsGone) return unansweredAfterRefs(current, event.reason);
  // Nothing was deleted: the backups stay listed and selected, so that a
  // pick offers the deletion again.
  const { named, rest } = refusalOf(event.reason, run.names);
  const back = focus("list", run.keys[0]);
  // Nothing was started: another run holds the system, or the record of
  // this one could not be written.
  const notStarted = named === null ? notStartedReason(rest) : null;
  if (notStarted) return also(runEnded(current, [["not_started", { reason: notStarted }]]), back);
  const gone = named ?? (run.names.length === 1 ? run.names[0] : null);
  if (rest === noLongerExists && gone !== null) {
    return also(withoutDeletedByService({ ...current, run: null }, run, gone), back);
  }
  const reason = rest === "" ? null : reasonOf(rest);
  const message = notDeletedWords(run.names, named, reason);
  // ostree ran and failed or was ended: it may have deleted some of the refs
  // all the same. The backups are listed again to tell which.
  if (named === null && ostreeRan.test(rest)) {
    const checking = { names: run.names, keys: run.keys, reason };
    const ended = withList(runEnded(current, [["not_deleted_checking", { reason }]]), { checking });
    return also(ended, back, askListing());
  }
  return also(runEnded(current, message), back);
}

// The backups as listed again after a deletion's failed first step: those
// no longer listed are gone, their refs deleted; what they left undone, and
// the free space, are asked for.
function onRelisted(current, event) {
  const checking = current.list?.checking;
  if (!checking) return current;
  const { answer } = event;
  if (!Array.isArray(answer) || answer[0] === "false") return onNotRelisted(current);
  const listed = new Set(strings(answer.slice(1)));
  const gone = checking.names.filter((name) => !listed.has(name));
  const { reason } = checking;
  const run = { names: checking.names, keys: checking.keys };
  if (gone.length === 0) {
    return saying(withList(current, { checking: null }), notDeletedWords(run.names, null, reason));
  }
  const message = [["refs_gone_after_failure", { names: gone, reason }], ["count"]];
  const next = saying(withList(deleted(current, run, gone), { checking: null, space: null }), message);
  const asked = askSpace(measureDropped(next));
  return also(asked.state, askUnfinished(), asked.effects);
}

// The backups could not be listed again: which refs the failed step deleted
// is not known; the backend keeps the run on record for the next listing.
function onNotRelisted(current) {
  const checking = current.list?.checking;
  if (!checking) return current;
  return saying(withList(current, { checking: null }), [["not_deleted_unknown", { reason: checking.reason }]]);
}

function onFinished(current, event) {
  return current.run?.kind === "finish" ? afterRun(current, event.answer, current.run.names) : current;
}

function onNotFinished(current, event) {
  // The steps left stay offered, unless the backend has none left.
  if (current.run?.kind !== "finish") return current;
  const rest = afterPrefix(event.reason, finishRefusalPrefix);
  if (rest === nothingLeft) return nothingLeftToFinish(runEnded(current, []));
  return runEnded(current, notFinishedMessage(rest));
}

// The backend has nothing left to finish: the offer goes.
function nothingLeftToFinish(current) {
  return saying({ ...current, offer: null }, [...(current.list.message ?? []), ["finish_nothing_left"]]);
}

// What the message line says of a refused finish, by what the refusal says
// after its prefix: why nothing was started, or why it failed.
function notFinishedMessage(rest) {
  const notStarted = notStartedReason(rest);
  if (notStarted) return [["finish_not_started", { reason: notStarted }]];
  return rest === "" ? [["finish_failed"]] : [["finish_failed_because", { reason: reasonOf(rest) }]];
}

// The dismiss button: its first press asks for a second, which dismisses
// the offer for good (the backend sets the record aside). The second must
// be a press of its own, made once the question is there: the second click
// of a double-click, which came before it, is not one.
function onDismissPressed(current, event) {
  if (!finishOffered(current)) return current;
  if (current.offer.dismiss === "confirming") {
    if (event.repeated) return current;
    return also(withOfferDismiss(current, "confirming", "asking"), request("dismiss_removal", {}, "dismissed", "not-dismissed"));
  }
  return saying({ ...current, offer: { ...current.offer, dismiss: "confirming" } }, [["dismiss_asked"]]);
}

function onDismissed(current, event) {
  if (current.offer?.dismiss !== "asking") return current;
  const paths = strings(event.answer?.aside);
  return saying({ ...current, offer: null }, paths.length ? [["dismissed", { paths }]] : [["dismissed_plain"]]);
}

function onNotDismissed(current, event) {
  if (current.offer?.dismiss !== "asking") return current;
  const rest = afterPrefix(event.reason, dismissRefusalPrefix);
  const next = withOfferDismiss(current, "asking", null);
  // Nothing left to dismiss: the offer goes, as after a finish.
  if (rest === nothingLeft) return nothingLeftToFinish(saying(next, null));
  const reason = notStartedReason(rest) ?? systemError(rest);
  return saying(next, [["not_dismissed", { reason }]]);
}

// The backend measures: polkit keeps the authorization, or the person gave it.
function onMeasuring(current) {
  return current.list?.measure.state === "waiting" ? withMeasure(current, { state: "asking" }) : current;
}

// A measurement's answer counts when nothing was asked or dropped after it,
// and no run has changed the tree since.
function measureAnswered(current, event) {
  return current.list !== null && !current.run && event.asked === current.list.measure.asked;
}

function onMeasured(current, event) {
  if (!measureAnswered(current, event)) return current;
  const { measure } = current.list;
  return withList(current, { measure: measureOf(measure, event.answer) ?? unmeasured("offered", measure.asked) });
}

function onMeasureFailed(current, event) {
  if (!measureAnswered(current, event)) return current;
  const rest = afterPrefix(event.reason, measureRefusalPrefix);
  const reason = rest === "" ? reasonOf(event.reason) : reasonOf(rest);
  return withList(current, { measure: unmeasured("failed", current.list.measure.asked, false, reason) });
}

// The measure button: a measurement that may ask for the authorization.
function onMeasurePressed(current) {
  if (!measureOffered(current)) return current;
  return askMeasure(withOfferDismiss(current, "confirming", null), false);
}

// Only a run holds the window open; the refusal is said with its step.
function onCloseRefused(current) {
  const { run } = current;
  return run ? { ...current, run: { ...run, closeRefused: run.closeRefused + 1 } } : current;
}

// The handler of each event type; `update` leaves the state as it is for
// any other.
const handlers = {
  started: onStarted,
  available: onAvailable,
  "availability-failed": onAvailabilityFailed,
  listing: onListing,
  "listing-failure": onListingFailure,
  "not-listed": onNotListed,
  listed: onListed,
  space: onSpace,
  unfinished: onUnfinished,
  "unfinished-failed": onUnfinishedFailed,
  marked: onMarked,
  detailed: onDetailed,
  described: onDescribed,
  "describe-failed": onDescribeFailed,
  select: onSelect,
  deleting: onDeleting,
  finishing: onFinishing,
  step: onStep,
  deleted: onDeleted,
  "not-deleted": onNotDeleted,
  relisted: onRelisted,
  "not-relisted": onNotRelisted,
  finished: onFinished,
  "not-finished": onNotFinished,
  "dismiss-pressed": onDismissPressed,
  dismissed: onDismissed,
  "not-dismissed": onNotDismissed,
  "close-refused": onCloseRefused,
  measuring: onMeasuring,
  measured: onMeasured,
  "measure-failed": onMeasureFailed,
  "measure-pressed": onMeasurePressed,
};

// The selection as the marks allow it: a backup that the service stands on
// cannot stay selected, whenever the marks came (before a pick, during a
// run). Nothing changes during a run, whose backups were chosen.
function checkedAgainstMarks(current) {
  if (!current.list || current.run) return current;
  const { selected } = current.list;
  const allowed = selected.filter((key) => {
    const backup = current.list.backups.find((each) => each.key === key);
    return backup && !protection(current, backup);
  });
  return allowed.length === selected.length ? current : withSelection(current, allowed);
}

// Every change of the page's state goes through here: the state after
// `event`, by the handler of its type, and the effects it asks for.
export function update(current, event) {
  const result = Object.hasOwn(handlers, event.type) ? handlers[event.type](current, event) : current;
  const changed = result instanceof Changed ? result : new Changed(result, []);
  return { state: checkedAgainstMarks(changed.state), effects: changed.effects };
}
