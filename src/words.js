// The page's lines in words: what the message line, the offer and the items
// say of a state, in one language. The view shows these words and the
// speech says them, so both read them from here.

import { format } from "./messages.js";
import { freedBy, protection } from "./state.js";

// A phrase of the message line. A sentence after the first follows the
// separator, and may break anywhere as text does; a figure (the free space,
// what grew) carries its own separator and keeps its words on one line.
const sentence = (words) => ({ words, figure: false });
const figure = (words) => ({ words, figure: true });

// The words of phrases, as one text.
export function wordsOf(phrases) {
  return phrases.map((phrase) => phrase.words).join("");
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

// The words of the page in `language`.
export function wordsIn(language) {
  const text = (key, params) => format(language, key, params);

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

  // What a deletion frees, on the disk and on /boot when it frees some there.
  function freedText(freed) {
    if (freed.boot === 0) return sizeText(freed.disk);
    return text("freed_with_boot", { size: sizeText(freed.disk), boot: sizeText(freed.boot) });
  }

  // Whether the measure gives figures: measured, with no listed backup whose
  // files could not be seen.
  const figured = (measure) => measure.state === "measured" && measure.missing.length === 0;

  // What the list holds: the count, or how many are selected; what deleting
  // those selected frees, once measured.
  function listHead(list) {
    return wordsOf(headParts(list));
  }

  // The head of the plain line as phrases: what deleting the selection
  // frees keeps its figure on one line ("3.6 GB，/boot 61.0 MB"), as the
  // free space does; the words before it may break.
  function headParts(list) {
    const selected = list.selected.length;
    if (selected > 0 && figured(list.measure)) {
      const names = list.backups.filter((backup) => list.selected.includes(backup.key)).map((backup) => backup.name);
      const freed = freedText(freedBy(list.measure, names));
      // The words around the figure, wherever the language puts it.
      const [before, after = ""] = text("selection_frees", { count: selected, freed: "\u0000" }).split("\u0000");
      return before ? [sentence(before), figure(freed + after)] : [figure(freed + after)];
    }
    return [sentence(selected > 1 ? text("selected_count", { count: selected }) : countText(list.backups.length))];
  }

  // What the line says of the measure instead of figures: that it is under
  // way, that it failed and why, or which backups have no folder; "" else.
  function measureNote(list) {
    const { measure } = list;
    if (measure.state === "asking") return text("measure_asking");
    if (measure.state === "failed") return text("measure_failed", { reason: wordsFor(measure.reason) });
    if (measure.state === "measured" && measure.missing.length > 0) {
      return text("measure_missing", { names: measure.missing.join(text("list_separator")) });
    }
    return "";
  }

  // What a screen reader is told of the measure, once: why it gives no
  // figures (failed, or a backup without its folder); "" else.
  function measureTold(list) {
    const { state } = list.measure;
    const note = state === "failed" || state === "measured" ? measureNote(list) : "";
    const separator = text("phrase_separator");
    return note.startsWith(separator) ? note.slice(separator.length) : note;
  }

  // What deleting this backup alone frees, in the item's words: or that it
  // is being measured, or that its folder is missing; "" for a backup that
  // cannot be deleted, and while nothing is measured.
  function itemFreed(current, backup) {
    const { measure } = current.list;
    if (protection(current, backup)) return "";
    if (measure.state === "asking") return text("item_measuring");
    if (measure.state !== "measured") return "";
    if (measure.missing.includes(backup.name)) return text("item_missing");
    if (!figured(measure)) return "";
    return text("item_frees", { freed: freedText(measure.each[backup.name] ?? { disk: 0, boot: 0 }) });
  }

  // The words of the offer to finish what is left undone: the names and the
  // steps left for them; "" when none stands.
  function offerText(offer) {
    if (!offer) return "";
    return text("unfinished", {
      names: offer.names.join(text("list_separator")),
      steps: offer.steps.map((step) => text(`left_${step}`)).join(text("list_separator")),
    });
  }

  // What follows the count, as phrases: the free space, and what keeps the
  // measure from giving figures.
  function afterCount(list) {
    const space = spaceText(list.space);
    const note = measureNote(list);
    return [...(space ? [figure(space)] : []), ...(note ? [figure(note)] : [])];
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
  function messagePart(list, [key, params]) {
    switch (key) {
      // How many backups there are after a run, whatever stays selected.
      case "count":
        return [sentence(countText(list.backups.length)), ...afterCount(list)];
      case "space_grew":
        return [figure(text("space_grew", { size: sizeText(params.bytes) }))];
      // What the measure expected the run to free, beside how much the free
      // space grew.
      case "space_expected": {
        const expected = freedText(params.expected);
        if (params.bytes === null) return [figure(text("space_expected", { expected }))];
        if (params.bytes <= 0) return [figure(text("space_expected_same", { expected }))];
        return [figure(text("space_expected_grew", { expected, size: sizeText(params.bytes) }))];
      }
    }
    return [sentence(wordsFor({ key, params }))];
  }

  // The phrases in a row, each sentence after the first behind the separator.
  function joined(phrases) {
    return phrases.map((phrase, index) =>
      index > 0 && !phrase.figure ? sentence(text("phrase_separator") + phrase.words) : phrase,
    );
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

  // What the progress line says of the run under way, with the close that
  // was refused during its step, if any.
  function progressText(run) {
    let progress = stepText(run);
    if (run.waiting) progress = text("waiting");
    else if (run.queued) progress = text("queued", { progress });
    if (!run.closeRefused) return progress;
    const refusal = text(run.kind === "finish" ? "close_refused_finish" : "close_refused");
    return text("close_refused_during", { refusal, progress });
  }

  // "m:ss", how long the step under way (or the wait before it) has been
  // running at `now`, both by the page's clock.
  function elapsedText(since, now) {
    const seconds = Math.max(0, Math.floor((now - since) / 1000));
    return text("elapsed", { time: `${Math.floor(seconds / 60)}:${String(seconds % 60).padStart(2, "0")}` });
  }

  // The message line of `current` at `now` as { phrases: what it says,
  // elapsed: the running time of the step under way ("" when none) }. The
  // plain line is the count (or the selection) and the free space, and,
  // while it stands, that the service did not answer.
  function messageLine(current, now) {
    const { list, run } = current;
    if (list.message) return { phrases: joined(list.message.flatMap((part) => messagePart(list, part))), elapsed: "" };
    if (run) return { phrases: [sentence(progressText(run))], elapsed: elapsedText(run.since, now) };
    // That the service did not answer is words, which may break anywhere;
    // it brings its own separator.
    const notice = current.service.notice ? [sentence(text("service_unknown"))] : [];
    return { phrases: [...headParts(list), ...afterCount(list), ...notice], elapsed: "" };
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

  // Why the last listing did not succeed, under the start button; "" when
  // it did, or none was made.
  function listingRefusal(welcome) {
    return welcome.refusal ? text("listing_failed", { reason: text(welcome.refusal) }) : "";
  }

  return {
    text,
    countText,
    listHead,
    measureNote,
    measureTold,
    itemFreed,
    offerText,
    messageLine,
    detailsParts,
    listingRefusal,
  };
}
