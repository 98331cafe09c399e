// What the page knows, and how it changes: `update`, at the end, gives the
// state after an event by the handler of the event's type, each a function of
// its own. Nothing here touches the document or the backend: main.js draws
// the page from the state and turns what happens (a click, an answer, an
// event of the backend) into the events that `update` takes.
//
// availability  "asking" | "supported" | "unsupported"
// screen        "welcome" | "list"
// listing       a listing request is on its way
// listingStatus pkexec's exit status, as the backend told it ahead of its
//               answer (listing-failure), when the listing under way did not
//               succeed; null when it told none (pkexec could not start, or
//               was ended by a signal)
// listingCause  the message key of pkexec's refusal of the listing under way,
//               as the backend told it in words (its 127 has several causes);
//               null when it told none
// listingRefusal null, or the message key of why the last listing did not
//               succeed (its answer was not-listed), which the welcome screen
//               says until the next press
// backups       [{ key, name, details }] in list order; `key` tells apart
//               items of the same name
// service       "idle" (not asked yet) | "asking" | "answered" | "absent"
//               (did not answer: the active version is unknown) | "failed"
//               (the request itself failed: nothing is known)
// marked        the service has named the backups it stands on (or said
//               nothing of them), ahead of its descriptions
// active        the name of the system's active version, or null
// oldest        the names of the system's first backup: every name that
//               shares the oldest place by the naming scheme
// selected      keys of the selected backups, in list order
// anchor        key of the backup picked last, where a range starts
// confirmable   the selected backups' deletion is offered: not again after a
//               refusal until a backup is picked again, and only once the
//               service has told which backups it stands on
// run           null, or what runs: { kind: "delete" | "finish", keys, names,
//               step (0 before the first step), waiting (for the service's
//               own job before `step`), queued (`step` has started and waits
//               for an earlier step, another program's, to end), since, gone (the names whose refs
//               its first step deleted, all or some of them), refsGone (the
//               refs of some of its backups are deleted: a finish's from the
//               start, a deletion's once its first step has deleted any) }
// unfinished    null, or { names, steps }: backups whose refs are gone and the
//               later steps left undone for them, which the page offers to
//               finish, or to dismiss for good; the offer's words have a line
//               of their own, apart from the message line
// heldUnfinished undefined, or what the backend told of earlier runs while a
//               run was under way: taken once the run has ended, unless the
//               run's own answer tells it anew
// dismiss       null, "confirming" (the dismiss button was pressed once: the
//               next press dismisses the offer; any other action cancels) or
//               "asking" (the dismissal is on its way)
// unreadableTold the places of the records that could not be read that the
//               page has said, each once
// notice        null, or what was told of the record as it was read (where
//               an unreadable one went, names set aside) while a run ran,
//               as message parts: said with the run's outcome
// space         null, or the free space as the backend's df answer tells it
// spaceAsked    how many figures of the free space have been asked for: each
//               request of the page's own, and each run, whose answer tells
//               the space after it. A request's answer is taken only when
//               nothing was asked after it, so that a late one does not
//               replace a newer figure
// message       null (the count, or the selection) or [[key, params], ...]:
//               what the message line says instead, until the next change of
//               it, one phrase each; ["count"] is the count and the free space
//               whatever is selected. Params name other texts by key, as { key, params }
//               (`reason`, `action`) or numbers (`steps`), never by their
//               words; what the system said as it said it is { key: null, text }
// closeRefused  how many closes of the window were refused during the step
//               under way (0 for none); said together with that step, and
//               said again at each
// serviceNotice the count still says, once, that the service did not answer

export const initialState = {
  availability: "asking",
  screen: "welcome",
  listing: false,
  listingStatus: null,
  listingCause: null,
  listingRefusal: null,
  backups: [],
  service: "idle",
  marked: false,
  active: null,
  oldest: [],
  selected: [],
  anchor: null,
  confirmable: false,
  run: null,
  unfinished: null,
  heldUnfinished: undefined,
  dismiss: null,
  unreadableTold: [],
  notice: null,
  space: null,
  spaceAsked: 0,
  message: null,
  closeRefused: 0,
  serviceNotice: false,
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
// What the backend answers when it refuses to finish a cleanup, or to dismiss it.
const finishRefusalPrefix = "cleanup not finished: ";
const dismissRefusalPrefix = "cleanup not dismissed: ";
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

// Why a privileged step did not succeed, as the backend tells it: pkexec's
// dialog dismissed, not authorized, the step's exit status or signal, pkexec
// not started; a first step's "the deletion was refused or failed (...)"
// around one of those. Others as the backend gave them.
function stepReason(text) {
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
  if (match) return words("reason_refused_or_failed", { reason: stepReason(match[1]) });
  match = backupsUnlisted.exec(text);
  if (match) return words("reason_not_listed", { reason: stepReason(match[1]) });
  // The gate's own refusal, in its words: it checked the step as root.
  match = /^the step was refused: (.*)$/s.exec(text);
  if (match) return words("reason_gate_refused", { reason: given(match[1]) });
  return given(text);
}

// Why nothing at all was started (another run under way, the record not
// written, the backups not listed), from what follows a refusal's prefix;
// null for any other refusal.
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
  return match ? words("reason_not_listed", { reason: stepReason(match[1]) }) : null;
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

// Why a backup cannot be deleted, as a message key; null when it can.
export function protection(current, backup) {
  if (backup.name === current.active) return "protected_active";
  if (current.oldest.includes(backup.name)) return "protected_oldest";
  return null;
}

// Whether the marks of the backups that cannot be deleted are still awaited:
// until they come, any backup might turn out to be one of them.
export function marksAwaited(current) {
  return current.service === "asking" && !current.marked;
}

export function backupOf(current, key) {
  return current.backups.find((backup) => backup.key === key) ?? null;
}

export function isSelected(current, key) {
  return current.selected.includes(key);
}

// The selected backups, in list order.
export function selectedBackups(current) {
  return current.backups.filter((backup) => current.selected.includes(backup.key));
}

// Whether the confirm button offers a deletion now: not while a dismissal
// of the offer is on its way, whose answer the page awaits.
export function deletionOffered(current) {
  return (
    current.confirmable &&
    current.selected.length > 0 &&
    !current.run &&
    current.dismiss !== "asking" &&
    !marksAwaited(current)
  );
}

// Whether the finish button is shown, and whether it can be pressed now; the
// dismiss button beside it the same. While a dismissal is on its way they
// stay as they are, and a press does nothing.
export function finishShown(current) {
  return current.unfinished !== null;
}
export function finishEnabled(current) {
  return current.unfinished !== null && !current.run;
}
export function finishOffered(current) {
  return finishEnabled(current) && current.dismiss !== "asking";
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

// The state with `keys` selected (in list order, protected ones left out).
function withSelection(current, keys) {
  const wanted = new Set(keys);
  const selected = current.backups
    .filter((backup) => wanted.has(backup.key) && !protection(current, backup))
    .map((backup) => backup.key);
  return { ...current, selected, confirmable: current.confirmable && selected.length > 0 };
}

// The state without the backups of `keys`, in the list and in the selection.
function without(current, keys) {
  const gone = new Set(keys);
  return {
    ...current,
    backups: current.backups.filter((backup) => !gone.has(backup.key)),
    selected: current.selected.filter((key) => !gone.has(key)),
    anchor: gone.has(current.anchor) ? null : current.anchor,
  };
}

// The state once the backups of `names` of a deletion are gone: nothing
// stays selected, neither those gone nor those kept.
function deleted(current, run, names = run.names) {
  const keys = run.keys.filter((key, i) => names.includes(run.names[i]));
  return { ...without(current, keys), selected: [], anchor: null };
}

// The names of a deletion whose refs its first step deleted, as the end of
// that step tells them: those it names gone; all of them when it succeeded
// and names none (as a backend did before it named them).
function goneAfterFirstStep(run, payload) {
  if (Array.isArray(payload.gone)) return strings(payload.gone).filter((name) => run.names.includes(name));
  return payload.succeeded === true ? run.names : [];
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

// The system's first backup as the backend names it: a list of names (all
// that share the oldest place); a single name counts as a list of one.
function oldestNames(oldest) {
  if (typeof oldest === "string") return [oldest];
  return Array.isArray(oldest) ? oldest.filter((name) => typeof name === "string") : [];
}

// The state with the marks of the system's backup service: whether it
// answered, and the names it stands on.
function withMarks(current, marks) {
  const next = {
    ...current,
    marked: true,
    active: typeof marks.active === "string" ? marks.active : null,
    oldest: oldestNames(marks.oldest),
    serviceNotice: !marks.service,
  };
  // A protected backup cannot stay selected for deletion.
  return next.run ? next : withSelection(next, next.selected);
}

// The state with `details` for the backups named `name`.
function withDetails(current, name, details) {
  return {
    ...current,
    backups: current.backups.map((backup) => (backup.name === name ? { ...backup, details } : backup)),
  };
}

// The state with the details that `details` holds by name, for the backups
// it names; the others keep theirs.
function withAllDetails(current, details) {
  return {
    ...current,
    backups: current.backups.map((backup) =>
      Object.hasOwn(details, backup.name) ? { ...backup, details: details[backup.name] } : backup,
    ),
  };
}

// The keys from the anchor to `key`, both included, in list order.
function range(current, key) {
  const at = (wanted) => current.backups.findIndex((backup) => backup.key === wanted);
  const end = at(key);
  const start = current.anchor === null || at(current.anchor) < 0 ? end : at(current.anchor);
  return current.backups.slice(Math.min(start, end), Math.max(start, end) + 1).map((backup) => backup.key);
}

// A pick: "only" selects that backup alone (a plain click, Enter, Space),
// "toggle" adds or removes it (Ctrl), "range" selects from the one picked
// last (Shift), or that backup alone when there is none: it is then where
// the next range starts.
function pick(current, key, how) {
  const backup = backupOf(current, key);
  if (!backup) return current;
  // A pick is another action than the dismissal that asked to be confirmed.
  if (current.dismiss === "confirming") current = { ...current, dismiss: null };
  const protectedBy = protection(current, backup);
  // A refused pick leaves nothing armed that the person did not just pick,
  // and no start of a range that would select again what it cleared.
  if (protectedBy) {
    return {
      ...current,
      selected: [],
      anchor: null,
      confirmable: false,
      message: [[protectedBy, { name: backup.name }]],
    };
  }
  let keys;
  if (how === "toggle") {
    keys = isSelected(current, key) ? current.selected.filter((other) => other !== key) : [...current.selected, key];
  } else if (how === "range") {
    keys = range(current, key);
  } else {
    keys = [key];
  }
  // A pick is a fresh start: the last outcome or refusal has had its say.
  const next = withSelection({ ...current, confirmable: true, message: null }, keys);
  const anchored = current.anchor !== null && backupOf(current, current.anchor) !== null;
  return how === "range" && anchored ? next : { ...next, anchor: key };
}

// What a refusal says after its prefix; "" when it does not start with it
// (or is no text at all).
function afterPrefix(reason, prefix) {
  return typeof reason === "string" && reason.startsWith(prefix) ? reason.slice(prefix.length) : "";
}

// Which of `names` a refusal of a run names, what it says after the name,
// and the message key of its reason (null when the page has no words of its
// own for it).
function refusalOf(reason, names) {
  let rest = afterPrefix(reason, refusalPrefix);
  const named = names.find((name) => rest.startsWith(`${name}: `)) ?? null;
  if (named !== null) rest = rest.slice(named.length + 2);
  return { named, rest, reasonKey: refusalReasons.get(rest) ?? null };
}

// What the backend says is left undone of earlier runs: null, or the names
// whose refs are gone and the later steps (2 to 4) left for them.
function unfinishedOf(value) {
  if (value === null || typeof value !== "object") return null;
  const names = Array.isArray(value.names) ? value.names.filter((name) => typeof name === "string") : [];
  const steps = Array.isArray(value.steps)
    ? [...new Set(value.steps.filter((step) => [2, 3, 4].includes(step)))].sort((a, b) => a - b)
    : [];
  return names.length && steps.length ? { names, steps } : null;
}

// The place where a record that could not be read was set aside, when the
// backend tells one the page has not said yet.
function unreadableOf(current, value) {
  const path = value?.unreadable;
  return typeof path === "string" && path !== "" && !current.unreadableTold.includes(path) ? path : null;
}

// The names of the record that were left alone, each with why, as the
// backend tells them (once each) of a finish or of the record as it read it.
function setAsideNotes(value) {
  const aside = Array.isArray(value) ? value : [];
  return aside
    .filter((entry) => typeof entry?.name === "string")
    .map((entry) => ["set_aside", { name: entry.name, reason: asideReason(entry.reason) }]);
}

// Whether a step event belongs to the run under way: the same names.
function ofRun(run, payload) {
  const names = Array.isArray(payload?.names) ? payload.names : null;
  if (!run || !names || names.length !== run.names.length) return false;
  return run.kind === "delete"
    ? names.every((name, i) => name === run.names[i])
    : names.every((name) => run.names.includes(name));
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
      const deleted = strings(answer?.deleted).filter((name) => run.names.includes(name));
      const because = typeof answer.kept_reason === "string" && answer.kept_reason !== "";
      const params = { deleted, kept, reason: because ? stepReason(answer.kept_reason) : null };
      const key = deleted.length ? "partly_deleted" : "kept_alone";
      notes.push([because ? `${key}_because` : key, params]);
    }
  }
  const failed = Array.isArray(answer?.failed) ? answer.failed : [];
  for (const step of [2, 3, 4]) {
    const failure = failed.find((entry) => entry?.step === step);
    if (!failure) continue;
    notes.push(["step_failed", { step, action: words(`step_${step}`), reason: stepReason(failure.reason) }]);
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

// The state once a run has ended with the backend's answer: the free space
// after it, how much it grew over the run (the backend's `freed`: whatever
// else wrote meanwhile counts too), and what is still left undone.
function afterRun(current, answer) {
  const grew = Number.isSafeInteger(answer?.freed) ? answer.freed : 0;
  const unfinished = unfinishedOf(answer?.unfinished);
  const notice = current.notice ?? [];
  // The run's own outcome, then the count and what the run gave back: what
  // is still left undone, its own or an earlier run's, has its own line. Free
  // space that did not grow is not worth a word.
  const message = [...notice, ...outcomeNotes(current.run, answer), ["count"]];
  if (grew > 0) message.push(["space_grew", { bytes: grew }]);
  const record = answer?.record;
  if (typeof record?.path === "string") {
    message.push(["record_elsewhere", { path: record.path, reason: systemError(record.reason) }]);
  }
  return {
    ...current,
    run: null,
    unfinished,
    heldUnfinished: undefined,
    dismiss: null,
    notice: null,
    closeRefused: 0,
    // A figure from before the run would be wrong now, and so would the
    // answer to a request made before the run ended.
    space: answer?.space ?? null,
    spaceAsked: current.spaceAsked + 1,
    message,
    serviceNotice: false,
  };
}

// The handlers of the events, one an event type: each takes the state and
// its event and gives the state after it.

function onAvailable(current, event) {
  return { ...current, availability: event.available ? "supported" : "unsupported" };
}

function onAvailabilityFailed(current) {
  return { ...current, availability: "supported" };
}

// A press of the start button clears what the last listing said.
function onListing(current) {
  return { ...current, listing: true, listingStatus: null, listingCause: null, listingRefusal: null };
}

// Why the listing under way did not succeed, as the backend tells it ahead
// of its answer.
function onListingFailure(current, event) {
  if (!current.listing) return current;
  return {
    ...current,
    listingStatus: Number.isInteger(event.status) ? event.status : null,
    listingCause: refusalReasons.get(event.reason) ?? null,
  };
}

// The listing's failed answer.
function onNotListed(current) {
  return {
    ...current,
    listing: false,
    listingRefusal: current.listingCause ?? listingReasons.get(current.listingStatus) ?? "reason_listing_error",
  };
}

function onListed(current, event) {
  return {
    ...current,
    listing: false,
    listingRefusal: null,
    screen: "list",
    backups: listOrder(event.names).map(({ key, name }) => ({ key, name, details: null })),
    service: "asking",
    marked: false,
  };
}

// A request of the free space is on its way; its answer tells which it
// answers, by the number that this gives it.
function onSpaceAsked(current) {
  return { ...current, spaceAsked: current.spaceAsked + 1 };
}

function onSpace(current, event) {
  return event.asked === current.spaceAsked ? { ...current, space: event.space ?? null } : current;
}

// What earlier runs left undone, as the backend knows it once the list
// shows. During a run it is kept until the run has ended: a run that
// answers tells it anew, one that does not leaves it to be taken then. A
// record that could not be read is told once, with the message; during
// a run, with the run's outcome.
function onUnfinished(current, event) {
  const unreadable = unreadableOf(current, event.unfinished);
  const told = unreadable ? { ...current, unreadableTold: [...current.unreadableTold, unreadable] } : current;
  const notes = unreadable ? [["unreadable", { path: unreadable }]] : [];
  notes.push(...setAsideNotes(event.unfinished?.set_aside));
  return current.run
    ? heldForRun(told, event.unfinished, notes)
    : withUnfinished(told, unfinishedOf(event.unfinished), notes);
}

// The state with what the backend told of earlier runs held until the run
// under way has ended, and the record that could not be read, if any, kept
// for the run's outcome.
function heldForRun(current, heldUnfinished, notes) {
  return { ...current, heldUnfinished, ...(notes.length ? { notice: notes } : {}) };
}

// The state with `unfinished` offered, and the record that could not be
// read, if any, said on the message line. A dismissal on its way stays
// awaited and one waiting to be confirmed is cancelled; its question leaves
// the message line when nothing is left to dismiss.
function withUnfinished(current, unfinished, notes) {
  const dismiss = current.dismiss === "asking" ? "asking" : null;
  const asked = current.message?.some(([key]) => key === "dismiss_asked") ?? false;
  let message = current.message;
  if (notes.length) message = [...notes, ["count"]];
  else if (asked && !unfinished) message = null;
  return { ...current, unfinished, dismiss, message };
}

// The marks come first, each description as it arrives, and the whole
// answer last.
function onMarked(current, event) {
  return current.service === "asking" ? withMarks(current, event.marks) : current;
}

function onDetailed(current, event) {
  return current.service === "asking" ? withDetails(current, event.name, event.details) : current;
}

function onDescribed(current, event) {
  const { answer } = event;
  const service = answer.service ? "answered" : "absent";
  return withMarks(withAllDetails({ ...current, service }, answer.details ?? {}), answer);
}

function onDescribeFailed(current) {
  return { ...current, service: "failed" };
}

function onSelect(current, event) {
  return current.run ? current : pick(current, event.key, event.how ?? "only");
}

// A run as it starts at `since`, before its first step. A finish's names
// have no refs left from the start; a deletion's have theirs all.
function startingRun(kind, keys, names, since) {
  const refsGone = kind === "finish";
  return { kind, keys, names, step: 0, waiting: false, queued: false, since, gone: refsGone ? names : [], refsGone };
}

// The state once `run` has started: a dismissal waiting to be confirmed is
// cancelled, as by any other action, and the message line gives way to the
// run's steps.
function withRunStarted(current, run) {
  return { ...current, dismiss: null, run, message: null };
}

function onDeleting(current, event) {
  if (!deletionOffered(current)) return current;
  const chosen = selectedBackups(current);
  const keys = chosen.map((backup) => backup.key);
  const names = chosen.map((backup) => backup.name);
  return withRunStarted({ ...current, confirmable: false }, startingRun("delete", keys, names, event.now));
}

function onFinishing(current, event) {
  if (!finishOffered(current)) return current;
  return withRunStarted(current, startingRun("finish", [], current.unfinished.names, event.now));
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

// The state with `run`, now at another step or waiting for one: the message
// line gives way to it, and the closes refused were the step before's.
function atStep(current, run) {
  return { ...current, run, message: null, closeRefused: 0 };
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

// Once their refs are deleted the backups are gone, whatever comes of the
// later steps; those whose refs the step kept stay, selected no more.
function firstStepEnded(current, payload) {
  const { run } = current;
  const gone = goneAfterFirstStep(run, payload);
  if (gone.length === 0) return current;
  return { ...deleted(current, run, gone), run: { ...run, gone, refsGone: true } };
}

function onDeleted(current, event) {
  const { run } = current;
  if (!run || run.kind !== "delete") return current;
  return afterRun(deleted(current, run, goneAfterRun(run, event.answer)), event.answer);
}

function onNotDeleted(current, event) {
  // Nothing was deleted: the backups stay listed and selected, so that a
  // pick offers the deletion again.
  const { run } = current;
  if (!run || run.kind !== "delete") return current;
  // Unless refs were deleted already: then the run has ended with no
  // answer of its own, and what it left undone is asked for anew.
  if (run.refsGone) return afterRun(deleted(current, run, run.gone), null);
  const { named, rest, reasonKey } = refusalOf(event.reason, run.names);
  const stopped = runStopped(current);
  // Nothing was started: another run holds the system, or the record of
  // this one could not be written.
  const notStarted = named === null ? notStartedReason(rest) : null;
  if (notStarted) return { ...stopped, message: [["not_started", { reason: notStarted }]] };
  const gone = named ?? (run.names.length === 1 ? run.names[0] : null);
  if (rest === noLongerExists && gone !== null) return withoutDeletedByService(stopped, run, gone);
  const message = run.names.length > 1 ? notDeletedManyMessage(named, reasonKey) : notDeletedMessage(reasonKey);
  return { ...stopped, message };
}

// The state once a run has stopped, refused: no run, and no closes refused
// during it to say.
function runStopped(current) {
  return { ...current, run: null, closeRefused: 0 };
}

// The service deleted that one itself: it leaves the list, the others stay.
function withoutDeletedByService(current, run, name) {
  const keys = run.keys.filter((key, i) => run.names[i] === name);
  return { ...without(current, keys), message: [["no_longer_exists", { name }]] };
}

// What the message line says of a refused deletion of one backup, by the
// message key of the reason (null when the page has no words for it).
function notDeletedMessage(reasonKey) {
  return reasonKey ? [["not_deleted_because", { reason: words(reasonKey) }]] : [["not_deleted"]];
}

// What the message line says of a refused deletion of several backups, by
// the name the refusal named (or null) and the message key of its reason.
function notDeletedManyMessage(named, reasonKey) {
  // A reason without a name is the whole run's: the first step's pkexec.
  // So are the service at work and a rollback waiting, though the
  // backend tells them of the first name it checked.
  const ofOne = named !== null && !wholeRunReasons.has(reasonKey);
  if (reasonKey && ofOne) return [["not_deleted_many_because", { name: named, reason: words(reasonKey) }]];
  if (reasonKey) return [["not_deleted_many_as", { reason: words(reasonKey) }]];
  return [["not_deleted_many"]];
}

function onFinished(current, event) {
  const { run } = current;
  return run?.kind === "finish" ? afterRun(current, event.answer) : current;
}

function onNotFinished(current, event) {
  // The steps left stay offered, unless the backend has none left.
  const { run } = current;
  if (run?.kind !== "finish") return current;
  const stopped = runStopped(current);
  const rest = afterPrefix(event.reason, finishRefusalPrefix);
  if (rest === nothingLeft) return nothingLeftToFinish(stopped);
  return { ...stopped, message: notFinishedMessage(rest) };
}

// The backend has nothing left to finish: the offer goes.
function nothingLeftToFinish(current) {
  return { ...current, unfinished: null, message: [["finish_nothing_left"]] };
}

// What the message line says of a refused finish, by what the refusal says
// after its prefix: why nothing was started, the reason when it holds for
// the system as a whole, or only that it failed.
function notFinishedMessage(rest) {
  const notStarted = notStartedReason(rest);
  if (notStarted) return [["finish_not_started", { reason: notStarted }]];
  const reasonKey = refusalReasons.get(rest);
  if (wholeRunReasons.has(reasonKey)) return [["finish_failed_because", { reason: words(reasonKey) }]];
  return [["finish_failed"]];
}

// The dismiss button: its first press asks for a second, which dismisses
// the offer for good (the backend sets the record aside).
function onDismissPressed(current) {
  if (!finishOffered(current)) return current;
  if (current.dismiss === "confirming") return { ...current, dismiss: "asking" };
  return { ...current, dismiss: "confirming", message: [["dismiss_asked"]] };
}

function onDismissed(current, event) {
  if (current.dismiss !== "asking") return current;
  const paths = strings(event.answer?.aside);
  const message = paths.length ? [["dismissed", { paths }]] : [["dismissed_plain"]];
  return { ...current, dismiss: null, unfinished: null, message };
}

function onNotDismissed(current, event) {
  if (current.dismiss !== "asking") return current;
  const rest = afterPrefix(event.reason, dismissRefusalPrefix);
  // Nothing left to dismiss: the offer goes, as after a finish.
  if (rest === nothingLeft) return nothingLeftToFinish({ ...current, dismiss: null });
  const reason = notStartedReason(rest) ?? systemError(rest);
  return { ...current, dismiss: null, message: [["not_dismissed", { reason }]] };
}

// Only a run holds the window open; the refusal is said with its step.
function onCloseRefused(current) {
  return current.run ? { ...current, closeRefused: current.closeRefused + 1 } : current;
}

// The handler of each event type; `update` leaves the state as it is for
// any other.
const handlers = {
  available: onAvailable,
  "availability-failed": onAvailabilityFailed,
  listing: onListing,
  "listing-failure": onListingFailure,
  "not-listed": onNotListed,
  listed: onListed,
  "space-asked": onSpaceAsked,
  space: onSpace,
  unfinished: onUnfinished,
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
  finished: onFinished,
  "not-finished": onNotFinished,
  "dismiss-pressed": onDismissPressed,
  dismissed: onDismissed,
  "not-dismissed": onNotDismissed,
  "close-refused": onCloseRefused,
};

// The state after `event`, by the handler of its type.
function change(current, event) {
  return Object.hasOwn(handlers, event.type) ? handlers[event.type](current, event) : current;
}

// Every change of the page's state goes through here: the state after
// `event`. What the backend told of earlier runs while a run was under way
// is taken once it has ended.
export function update(current, event) {
  const next = change(current, event);
  if (next.run || next.heldUnfinished === undefined) return next;
  return change({ ...next, heldUnfinished: undefined }, { type: "unfinished", unfinished: next.heldUnfinished });
}
