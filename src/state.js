// What the page knows, and the one function that changes it. Nothing here
// touches the document or the backend: main.js draws the page from the state
// and turns what happens (a click, an answer, an event of the backend) into
// the events that `update` takes.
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
// selected      keys of the selected backups, in list order
// anchor        key of the backup picked last, where a range starts
// confirmable   the selected backups' deletion is offered: not again after a
//               refusal until a backup is picked again, and only once the
//               service has told which backups it stands on
// deletion      null, or { keys, names, step (0 before the first step),
//               since, unfinished: [step numbers] } while a deletion runs
// space         null, or the free space as the backend's df answer tells it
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
  backups: [],
  service: "idle",
  marked: false,
  active: null,
  oldest: null,
  selected: [],
  anchor: null,
  confirmable: false,
  deletion: null,
  space: null,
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
]);

// Why a backup cannot be deleted, as a message key; null when it can.
export function protection(current, backup) {
  if (backup.name === current.active) return "protected_active";
  if (backup.name === current.oldest) return "protected_oldest";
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
  return current.confirmable && current.selected.length > 0 && !current.deletion && !marksAwaited(current);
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
  return next.deletion ? next : withSelection(next, next.selected);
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
// last (Shift).
function pick(current, key, how) {
  const backup = backupOf(current, key);
  if (!backup) return current;
  const protectedBy = protection(current, backup);
  // A refused pick leaves nothing armed that the person did not just pick.
  if (protectedBy) {
    return { ...current, selected: [], confirmable: false, message: [[protectedBy, { name: backup.name }]] };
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
  return how === "range" ? next : { ...next, anchor: key };
}

// Which of `names` a refusal of a run names, and the message key of its
// reason (null when the page has no words of its own for it).
function refusalOf(reason, names) {
  let rest = typeof reason === "string" && reason.startsWith(refusalPrefix) ? reason.slice(refusalPrefix.length) : "";
  const named = names.find((name) => rest.startsWith(`${name}: `)) ?? null;
  if (named !== null) rest = rest.slice(named.length + 2);
  return { named, reasonKey: refusalReasons.get(rest) ?? null };
}

// Every change of the page's state, in one place: the state after `event`.
export function update(current, event) {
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
    case "space":
      return { ...current, space: event.space ?? null };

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
      return current.deletion ? current : pick(current, event.key, event.how ?? "only");

    case "deleting": {
      if (!deletionOffered(current)) return current;
      const chosen = selectedBackups(current);
      return {
        ...current,
        confirmable: false,
        deletion: {
          keys: chosen.map((backup) => backup.key),
          names: chosen.map((backup) => backup.name),
          step: 0,
          since: event.now,
          unfinished: [],
        },
        message: null,
      };
    }
    case "step": {
      const { deletion } = current;
      const { payload } = event;
      const names = Array.isArray(payload?.names) ? payload.names : [];
      if (!deletion || names.length !== deletion.names.length || names.some((name, i) => name !== deletion.names[i])) {
        return current;
      }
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
      const gone = new Set(deletion.keys);
      const answer = event.answer ?? {};
      const freed = Number.isSafeInteger(answer.freed) ? answer.freed : null;
      // The backups are gone; what is left of them is named, so that it can be dealt with.
      const message = [["count"]];
      if (freed !== null) message.push(["freed", { bytes: freed }]);
      if (deletion.unfinished.length) message.push(["unfinished", { steps: deletion.unfinished }]);
      return {
        ...current,
        backups: current.backups.filter((backup) => !gone.has(backup.key)),
        selected: [],
        anchor: null,
        deletion: null,
        closeRefused: false,
        // A figure from before the run would be wrong now.
        space: answer.space ?? null,
        message: message.length > 1 ? message : null,
        serviceNotice: false,
      };
    }
    case "not-deleted": {
      // Nothing was deleted: the backups stay listed and selected, so that a
      // pick offers the deletion again.
      const { deletion } = current;
      const { named, reasonKey } = refusalOf(event.reason, deletion?.names ?? []);
      let message;
      if (deletion && deletion.names.length > 1) {
        message = reasonKey && named !== null
          ? [["not_deleted_many_because", { name: named, reason: reasonKey }]]
          : [["not_deleted_many"]];
      } else {
        message = reasonKey ? [["not_deleted_because", { reason: reasonKey }]] : [["not_deleted"]];
      }
      return { ...current, deletion: null, closeRefused: false, message };
    }

    // Only a deletion holds the window open; the refusal is said with its step.
    case "close-refused":
      return current.deletion ? { ...current, closeRefused: true } : current;
  }
  return current;
}
