// What the page knows, and the one function that changes it. Nothing here
// touches the document or the backend: main.js draws the page from the state
// and turns what happens (a click, an answer, an event of the backend) into
// the events that `update` takes.
//
// availability  "asking" | "supported" | "unsupported"
// screen        "welcome" | "list"
// listing       a listing request is on its way
// listingStatus pkexec's exit status, as the backend told it ahead of its
//               answer, when the listing under way did not succeed; null when
//               it told none (pkexec could not start, or was ended by a signal)
// listingRefusal null, or the message key of why the last listing did not
//               succeed, which the welcome screen says until the next press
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
//               own job before `step`), since, refsGone (the refs of its
//               backups are deleted: a finish's from the start, a
//               deletion's once its first step has succeeded) }
// unfinished    null, or { names, steps }: backups whose refs are gone and the
//               later steps left undone for them, which the page offers to finish
// space         null, or the free space as the backend's df answer tells it
// spaceAsked    how many figures of the free space have been asked for: each
//               request of the page's own, and each run, whose answer tells
//               the space after it. A request's answer is taken only when
//               nothing was asked after it, so that a late one does not
//               replace a newer figure
// message       null (the count) or [[key, params], ...]: what the message
//               line says instead, until the next change of it. Params name
//               other texts by key (`reason`, `steps`), never by their words
// closeRefused  a close of the window was refused during the step under way;
//               said together with that step
// serviceNotice the count still says, once, that the service did not answer

export const initialState = {
  availability: "asking",
  screen: "welcome",
  listing: false,
  listingStatus: null,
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
  space: null,
  spaceAsked: 0,
  message: null,
  closeRefused: false,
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
  // pkexec's answer to the deletion's first step: 126 and 127.
  ["the authentication was dismissed", "reason_dismissed"],
  ["it was not authorized", "reason_unauthorized"],
]);
// The reasons that hold for the system as a whole, whichever backups are named.
const wholeRunReasons = new Set(["reason_busy", "reason_rollback"]);
// Why a listing did not succeed, by pkexec's exit status: the person
// dismissed the authentication dialog, or it was not authorized (a wrong
// password, no authentication agent); anything else is an error.
const listingReasons = new Map([
  [126, "reason_dismissed"],
  [127, "reason_unauthorized"],
]);
// The backup service no longer lists the backup: it deleted it itself.
const noLongerExists = "it no longer exists";
// What the backend answers when it refuses to finish a cleanup.
const finishRefusalPrefix = "cleanup not finished: ";
const nothingLeft = "nothing is left to finish";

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

// Whether the confirm button offers a deletion now.
export function deletionOffered(current) {
  return current.confirmable && current.selected.length > 0 && !current.run && !marksAwaited(current);
}

// Whether the finish button is shown, and whether it can be pressed now.
export function finishShown(current) {
  return current.unfinished !== null;
}
export function finishOffered(current) {
  return current.unfinished !== null && !current.run;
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

// The state once the backups of a deletion are gone: nothing stays selected.
function deleted(current, run) {
  return { ...without(current, run.keys), selected: [], anchor: null };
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

// Which of `names` a refusal of a run names, what it says after the name,
// and the message key of its reason (null when the page has no words of its
// own for it).
function refusalOf(reason, names) {
  let rest = typeof reason === "string" && reason.startsWith(refusalPrefix) ? reason.slice(refusalPrefix.length) : "";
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

// The message that offers to finish what is left undone.
function offerMessage(unfinished) {
  return [["unfinished", { names: unfinished.names, steps: unfinished.steps }]];
}

// Whether a step event belongs to the run under way: the same names.
function ofRun(run, payload) {
  const names = Array.isArray(payload?.names) ? payload.names : null;
  if (!run || !names || names.length !== run.names.length) return false;
  return run.kind === "delete"
    ? names.every((name, i) => name === run.names[i])
    : names.every((name) => run.names.includes(name));
}

// The state once a run has ended with the backend's answer: the free space
// after it, how much it grew over the run (the backend's `freed`: whatever
// else wrote meanwhile counts too), and what is still left undone.
function afterRun(current, answer) {
  const grew = Number.isSafeInteger(answer?.freed) ? answer.freed : 0;
  const unfinished = unfinishedOf(answer?.unfinished);
  let message = null;
  if (unfinished) message = offerMessage(unfinished);
  // The count says how the run ended; free space that did not grow is not
  // worth a word.
  else message = grew > 0 ? [["count"], ["space_grew", { bytes: grew }]] : [["count"]];
  return {
    ...current,
    run: null,
    unfinished,
    closeRefused: false,
    // A figure from before the run would be wrong now, and so would the
    // answer to a request made before the run ended.
    space: answer?.space ?? null,
    spaceAsked: current.spaceAsked + 1,
    message,
    serviceNotice: false,
  };
}

// Every change of the page's state, in one place: the state after `event`.
export function update(current, event) {
  switch (event.type) {
    case "available":
      return { ...current, availability: event.available ? "supported" : "unsupported" };
    case "availability-failed":
      return { ...current, availability: "supported" };

    // A press of the start button clears what the last listing said.
    case "listing":
      return { ...current, listing: true, listingStatus: null, listingRefusal: null };
    case "listing-status": {
      if (!current.listing) return current;
      return { ...current, listingStatus: Number.isInteger(event.status) ? event.status : null };
    }
    case "listing-failed":
      return {
        ...current,
        listing: false,
        listingRefusal: listingReasons.get(current.listingStatus) ?? "reason_listing_error",
      };
    case "listed":
      return {
        ...current,
        listing: false,
        listingRefusal: null,
        screen: "list",
        backups: listOrder(event.names).map(({ key, name }) => ({ key, name, details: null })),
        service: "asking",
        marked: false,
      };
    // A request of the free space is on its way; its answer tells which it
    // answers, by the number that this gives it.
    case "space-asked":
      return { ...current, spaceAsked: current.spaceAsked + 1 };
    case "space":
      return event.asked === current.spaceAsked ? { ...current, space: event.space ?? null } : current;

    // What earlier runs left undone, as the backend knows it once the list
    // shows; a run under way will tell it anew when it ends.
    case "unfinished": {
      if (current.run) return current;
      const unfinished = unfinishedOf(event.unfinished);
      if (unfinished) return { ...current, unfinished, message: offerMessage(unfinished) };
      const offered = current.message?.[0]?.[0] === "unfinished";
      return { ...current, unfinished: null, message: offered ? null : current.message };
    }

    // The marks come first, each description as it arrives, and the whole
    // answer last.
    case "marked":
      return current.service === "asking" ? withMarks(current, event.marks) : current;
    case "detailed":
      return current.service === "asking" ? withDetails(current, event.name, event.details) : current;
    case "described": {
      const { answer } = event;
      const details = answer.details ?? {};
      return withMarks(
        {
          ...current,
          service: answer.service ? "answered" : "absent",
          backups: current.backups.map((backup) =>
            Object.hasOwn(details, backup.name) ? { ...backup, details: details[backup.name] } : backup,
          ),
        },
        answer,
      );
    }
    case "describe-failed":
      return { ...current, service: "failed" };

    case "select":
      return current.run ? current : pick(current, event.key, event.how ?? "only");

    case "deleting": {
      if (!deletionOffered(current)) return current;
      const chosen = selectedBackups(current);
      return {
        ...current,
        confirmable: false,
        run: {
          kind: "delete",
          keys: chosen.map((backup) => backup.key),
          names: chosen.map((backup) => backup.name),
          step: 0,
          waiting: false,
          since: event.now,
          refsGone: false,
        },
        message: null,
      };
    }
    case "finishing": {
      if (!finishOffered(current)) return current;
      return {
        ...current,
        run: {
          kind: "finish",
          keys: [],
          names: current.unfinished.names,
          step: 0,
          waiting: false,
          since: event.now,
          refsGone: true,
        },
        message: null,
      };
    }
    case "step": {
      const { run } = current;
      const { payload } = event;
      if (!ofRun(run, payload) || ![1, 2, 3, 4].includes(payload.step)) return current;
      if (payload.phase === "wait") {
        // The wait is timed from its first word; the service is asked again meanwhile.
        const since = run.waiting && run.step === payload.step ? run.since : event.now;
        return {
          ...current,
          run: { ...run, step: payload.step, waiting: true, since },
          message: null,
          closeRefused: false,
        };
      }
      if (payload.phase === "start") {
        return {
          ...current,
          run: { ...run, step: payload.step, waiting: false, since: event.now },
          message: null,
          closeRefused: false,
        };
      }
      // Once the refs are deleted the backups are gone, whatever comes of the later steps.
      if (payload.phase === "end" && payload.step === 1 && payload.succeeded === true && run.kind === "delete") {
        return { ...deleted(current, run), run: { ...run, refsGone: true } };
      }
      return current;
    }
    case "deleted": {
      const { run } = current;
      if (!run || run.kind !== "delete") return current;
      return afterRun(deleted(current, run), event.answer);
    }
    case "not-deleted": {
      // Nothing was deleted: the backups stay listed and selected, so that a
      // pick offers the deletion again.
      const { run } = current;
      if (!run || run.kind !== "delete") return current;
      // Unless the refs were deleted already: then the run has ended with no
      // answer of its own, and what it left undone is asked for anew.
      if (run.refsGone) return afterRun(deleted(current, run), null);
      const { named, rest, reasonKey } = refusalOf(event.reason, run.names);
      const stopped = { ...current, run: null, closeRefused: false };
      // The service deleted that one itself: it leaves the list, the others stay.
      const gone = named ?? (run.names.length === 1 ? run.names[0] : null);
      if (rest === noLongerExists && gone !== null) {
        const keys = run.keys.filter((key, i) => run.names[i] === gone);
        return { ...without(stopped, keys), message: [["no_longer_exists", { name: gone }]] };
      }
      let message;
      if (run.names.length > 1) {
        // A reason without a name is the whole run's: the first step's pkexec.
        // So are the service at work and a rollback waiting, though the
        // backend tells them of the first name it checked.
        const ofOne = named !== null && !wholeRunReasons.has(reasonKey);
        if (reasonKey && ofOne) message = [["not_deleted_many_because", { name: named, reason: reasonKey }]];
        else if (reasonKey) message = [["not_deleted_many_as", { reason: reasonKey }]];
        else message = [["not_deleted_many"]];
      } else {
        message = reasonKey ? [["not_deleted_because", { reason: reasonKey }]] : [["not_deleted"]];
      }
      return { ...stopped, message };
    }

    case "finished": {
      const { run } = current;
      return run?.kind === "finish" ? afterRun(current, event.answer) : current;
    }
    case "not-finished": {
      // The steps left stay offered, unless the backend has none left.
      const { run } = current;
      if (run?.kind !== "finish") return current;
      const stopped = { ...current, run: null, closeRefused: false };
      const rest =
        typeof event.reason === "string" && event.reason.startsWith(finishRefusalPrefix)
          ? event.reason.slice(finishRefusalPrefix.length)
          : "";
      if (rest === nothingLeft) return { ...stopped, unfinished: null, message: [["finish_nothing_left"]] };
      const reasonKey = refusalReasons.get(rest);
      const message = wholeRunReasons.has(reasonKey)
        ? [["finish_failed_because", { reason: reasonKey }]]
        : [["finish_failed"]];
      return { ...stopped, message };
    }

    // Only a run holds the window open; the refusal is said with its step.
    case "close-refused":
      return current.run ? { ...current, closeRefused: true } : current;
  }
  return current;
}
