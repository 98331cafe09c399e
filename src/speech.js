// What the page says to a screen reader, and when: from what it said last
// (`memory`), the state, the page's clock (monotonic, in ms) and the
// person's last input, to the words to say now. Nothing here touches the
// document or the shell: the runner says what `speak` gives.
//
// What is said:
// - the message line once for each message given (a refusal, an outcome,
//   a question), and again when it is given anew with the same words (a
//   second press on the same protected backup); a change of the figures of
//   a message that stands (the free space that arrives after it) is not
//   news;
// - the run's progress as its words change, and again with each refused
//   close;
// - the plain line (the count, or the selection) only when its words differ
//   from those it last said of it, so that a refusal giving way to it does
//   not bring them back; the count alone is not news (it is the list's name,
//   said as the focus enters the list), and that the service did not answer
//   is said once;
// - the offer's words as they come or change, after the message's;
// - why the space each backup frees is not measured (the measurement failed,
//   a backup has no folder), once as it comes; the figures themselves are
//   the items' words and the selection's line;
// - the unsupported screen's one text, and why a listing did not succeed.
// Words no longer standing are taken back (""), so that a review of the
// window does not read them as news.
//
// The hold: a refusal or an outcome (whole words) is heard to its end. What
// the page would say next of its own accord waits until a screen reader can
// have said it at its usual pace. Held words keep every outcome and
// refusal, and of the progress and the offer only the latest, said only if
// it still stands. A key or a click lets the screen reader stop: what waits
// is said then, together with what the input itself brought, and nothing
// of the input's own waits behind it.

export const unsaid = {
  announced: "", // the message line's words said last, while they stand
  message: null, // the message they were said for
  refusals: 0, // how many refused closes of the step under way were said
  plain: "", // the plain line's words said last
  noticeSaid: false, // that the service did not answer
  offer: "", // the offer's words said last
  measureTold: "", // why nothing is measured, as said last while it stands
  listingRefusal: "",
  unsupported: false,
  until: 0, // when what was said last can have been heard
  held: [], // { words, kind: "whole" | "line" | "offer" }
  takeBack: false, // words were to be taken back while others were held
  input: false, // a key or a click came: what waits goes with its result
};

// How long a screen reader takes to say `words` at its usual pace, in ms:
// about 0.25 s a character of Chinese (and the other wide scripts), 0.07 s
// any other, and a second for the role it says first.
export function speakingTime(words) {
  let time = 1000;
  for (const character of words) time += character.codePointAt(0) >= 0x2e80 ? 250 : 70;
  return time;
}

// What a screen reader is told of the message line: a message or the run
// under way in its words, how many are selected when more than one is, and,
// once, that the service did not answer.
function lineWords(memory, current, w, line) {
  const { list } = current;
  if (list.message || current.run) return line;
  if (list.selected.length > 1) return w.listHead(list);
  return current.service.notice && !memory.noticeSaid ? w.listHead(list) + w.text("service_unknown") : "";
}

// What is news of the list screen: the entries to say, and the memory after.
function listNews(memory, current, w, line) {
  const { list, run } = current;
  const words = lineWords(memory, current, w, line);
  const plain = list.message === null && run === null;
  const refusals = run?.closeRefused ?? 0;
  let news;
  if (plain) news = words !== "" && words !== memory.plain;
  else if (list.message) news = list.message !== memory.message;
  else news = words !== memory.announced || refusals > memory.refusals;
  const offer = w.offerText(current.offer);
  const offerNews = offer !== "" && offer !== memory.offer;
  const measureTold = w.measureTold(list);
  const measureNews = measureTold !== "" && measureTold !== memory.measureTold;
  let { noticeSaid, announced } = memory;
  if (!current.service.notice) noticeSaid = false;
  else if (plain && news) noticeSaid = noticeSaid || words.endsWith(w.text("service_unknown"));
  const next = {
    ...memory,
    noticeSaid,
    plain: plain ? words : memory.plain,
    message: list.message,
    refusals,
    offer,
    measureTold,
  };
  const entries = [];
  let takeBack = false;
  if (news) {
    announced = words;
    entries.push({ words, kind: list.message !== null || refusals > 0 ? "whole" : "line" });
  } else if (list.message && announced !== "") {
    // The same message, its figures filled in: not news, still standing.
    announced = words;
  } else if (announced !== "" && announced !== words) {
    announced = "";
    takeBack = true;
  }
  if (offerNews) entries.push({ words: offer, kind: "offer" });
  if (measureNews) entries.push({ words: measureTold, kind: "whole" });
  return { memory: { ...next, announced }, entries, takeBack };
}

// What is news of the welcome screen.
function welcomeNews(memory, current, w) {
  const entries = [];
  let next = memory;
  if (current.availability === "unsupported" && !memory.unsupported) {
    next = { ...next, unsupported: true };
    entries.push({ words: w.text("unsupported"), kind: "whole" });
  }
  const refusal = w.listingRefusal(current.welcome);
  if (refusal !== memory.listingRefusal) {
    next = { ...next, listingRefusal: refusal };
    if (refusal) entries.push({ words: refusal, kind: "whole" });
  }
  return { memory: next, entries };
}

// `held` with `entry` waiting too: every whole one, and of the others only
// the latest of its kind.
function holding(held, entry) {
  return [...(entry.kind === "whole" ? held : held.filter((other) => other.kind !== entry.kind)), entry];
}

// Whether an entry is still worth saying: whole words always; the line and
// the offer only while they still say what they said.
function stands(entry, memory) {
  if (entry.kind === "whole") return true;
  return entry.words === (entry.kind === "offer" ? memory.offer : memory.announced);
}

// What to say now of `current` at `now`, given what was said (`memory`):
// { memory, said: the utterances to give the screen reader, in order ("" to
// take back), wake: when to ask again for what waits, or null }. `line` is
// the words of the message line as the view shows them; `flush` says that
// the input that came has had its effect.
export function speak(memory, current, now, w, line, flush = false) {
  let next = memory;
  let entries = [];
  let takeBack = false;
  const welcome = welcomeNews(next, current, w);
  next = welcome.memory;
  entries.push(...welcome.entries);
  if (current.list) {
    const news = listNews(next, current, w, line);
    next = news.memory;
    entries.push(...news.entries);
    takeBack = news.takeBack;
  }
  // A key or a click ends the hold: with its own result, said at once,
  // else once its handlers have run.
  if (next.input && (flush || entries.length > 0 || takeBack)) next = { ...next, input: false, until: 0 };
  const holdingNow = next.input || now < next.until;
  if (holdingNow) {
    let { held } = next;
    if (takeBack) held = held.filter((entry) => entry.kind !== "line");
    for (const entry of entries) held = holding(held, entry);
    next = { ...next, held, takeBack: next.takeBack || takeBack };
    return { memory: next, said: [], wake: next.input || held.length === 0 ? null : next.until };
  }
  // The hold is over: what waited, if it still stands, then what is new.
  let waiting = next.held.filter((entry) => stands(entry, next));
  for (const entry of entries) waiting = holding(waiting, entry);
  const pendingTakeBack = next.takeBack || takeBack;
  next = { ...next, held: [], takeBack: false };
  if (waiting.length === 0) return { memory: next, said: pendingTakeBack ? [""] : [], wake: null };
  const words = waiting.map((entry) => entry.words).join(w.text("phrase_separator"));
  if (waiting.some((entry) => entry.kind === "whole")) next = { ...next, until: now + speakingTime(words) };
  return { memory: next, said: [words], wake: null };
}

// A key or a click came: the screen reader may stop for it, so nothing it
// brings waits, and what waited is said with that (or, when it brings
// nothing, once `speak` is asked with `flush`).
export function inputCame(memory) {
  return { ...memory, input: true };
}
