// What each backup gives back, as the page asks for it, shows it and says
// it: the measurement's answer, the sums of a selection, what keeps the
// figures from standing (a backup without its folder, a failure, a run that
// changed the tree) and the figures worked out after a run.

import assert from "node:assert/strict";
import { test } from "node:test";

import { freedBy, measureOffered, measureShown } from "./src/state.js";
import { drive, en, keyOf, listed, zh } from "./drive.mjs";

const names = ["v23.0.3.20240927", "v23.0.2.20240602", "v23.0.1.20240318"];
const [c, b, a] = names;
// a and b share files of 1 GB; c shares nothing; b has a kernel of its own on /boot.
const measured = {
  measured: true,
  groups: [
    { names: [a], disk: 2_000_000_000, boot: 0 },
    { names: [b], disk: 200_000_000, boot: 120_000_000 },
    { names: [c], disk: 500_000_000, boot: 0 },
    { names: [a, b], disk: 1_000_000_000, boot: 0 },
    { names: [a, b, c], disk: 7_000_000_000, boot: 0 },
  ],
  missing: [],
};

// The list up, the service answering, measured as `answer` says (asked for
// by the listing, the second request it counts).
function measuredList(answer = measured) {
  return [...listed(names), { type: "measuring" }, { type: "measured", asked: 1, answer }];
}

// Each item's figure, by name.
function figures(state, words = zh) {
  return Object.fromEntries(state.list.backups.map((backup) => [backup.name, words.itemFreed(state, backup)]));
}

const measureRequests = (effects) =>
  effects.filter((effect) => effect.type === "request" && effect.command === "measure_space");

test("the listing asks for the measure only where polkit keeps its authorization; the button asks outright", () => {
  const first = drive(listed(names));
  assert.deepEqual(
    measureRequests(first.effects).map((effect) => [effect.args, effect.tag]),
    [[{ unless_asking: true }, { asked: 1 }]],
  );
  assert.equal(first.state.list.measure.state, "waiting");
  assert.deepEqual(Object.values(figures(first.state)), ["", "", ""], "nothing shows before the backend measures");
  assert.equal(measureOffered(first.state), false);

  const notKept = drive([...listed(names), { type: "measured", asked: 1, answer: { measured: false } }]);
  assert.equal(measureOffered(notKept.state), true, "without a kept authorization the button asks");
  assert.equal(notKept.line, "系统内查到有 3 个备份");

  const pressed = drive([
    ...listed(names),
    { type: "measured", asked: 1, answer: { measured: false } },
    { type: "measure-pressed" },
    { type: "measure-pressed" },
  ]);
  assert.deepEqual(
    measureRequests(pressed.effects).map((effect) => effect.args),
    [{ unless_asking: true }, {}],
    "a second press while it measures asks nothing more",
  );
  assert.deepEqual(Object.values(figures(pressed.state)), Array(3).fill("正在计算可释放空间"));
  assert.equal(pressed.line, "系统内查到有 3 个备份；正在计算各备份可释放的空间");

  const answered = drive([
    ...listed(names),
    { type: "measured", asked: 1, answer: { measured: false } },
    { type: "measure-pressed" },
    { type: "measured", asked: 2, answer: measured },
  ]);
  assert.deepEqual(figures(answered.state), {
    [c]: "可释放 500.0 MB",
    [b]: "可释放 200.0 MB，/boot 120.0 MB",
    [a]: "可释放 2.0 GB",
  });
  assert.equal(measureOffered(answered.state), false);
});

test("a selection frees the groups it holds whole, on every pick, and is heard", async (t) => {
  const cases = [
    { picks: [[b, "only"]], line: "删除所选 1 个备份可释放 200.0 MB，/boot 120.0 MB", said: null },
    { picks: [[a, "only"], [b, "toggle"]], line: "删除所选 2 个备份可释放 3.2 GB，/boot 120.0 MB", said: true },
    { picks: [[a, "only"], [c, "toggle"]], line: "删除所选 2 个备份可释放 2.5 GB", said: true },
    { picks: [[c, "only"], [a, "range"]], line: "删除所选 3 个备份可释放 10.7 GB，/boot 120.0 MB", said: true },
  ];
  for (const { picks, line, said } of cases) {
    await t.test(picks.map(([name]) => name).join(" + "), () => {
      const base = drive(measuredList()).state;
      const steps = picks.map(([name, how]) => ({ type: "select", key: keyOf(base, name), how }));
      const driven = drive([...measuredList(), ...steps]);
      assert.equal(driven.line, line);
      // One selected is its item's words, which the focus says.
      if (said) assert.equal(driven.said.at(-1), line);
    });
  }
  await t.test("in English", () => {
    const base = drive(measuredList(), { words: en }).state;
    const steps = [
      { type: "select", key: keyOf(base, a), how: "only" },
      { type: "select", key: keyOf(base, b), how: "toggle" },
    ];
    assert.equal(drive([...measuredList(), ...steps], { words: en }).line, "2 selected, freeing 3.2 GB, /boot 120.0 MB");
    assert.equal(drive([...measuredList(), steps[0]], { words: en }).line, "1 selected, freeing 2.0 GB");
  });
});

test("the sum of a selection of 140 backups holds the groups inside it alone", () => {
  const many = Array.from({ length: 140 }, (_, i) => `v23.0.${i}.20240101`);
  const groups = many.flatMap((name, i) => [
    { names: [name], disk: 1000, boot: 1 },
    { names: many.slice(i, i + 3), disk: 10, boot: 0 },
  ]);
  // Each backup's own 1000 and boot 1; each window of three (138 of them
  // inside, and the two shorter ones at the end) 10 each.
  assert.deepEqual(freedBy({ groups }, many), { disk: 140 * 1000 + 140 * 10, boot: 140 });
  assert.deepEqual(freedBy({ groups }, many.slice(0, 2)), { disk: 2000, boot: 2 });
});

test("where the figures cannot stand the page says why, once", async (t) => {
  await t.test("a listed backup without its folder", () => {
    const driven = drive(measuredList({ ...measured, missing: [b] }));
    assert.deepEqual(figures(driven.state), { [c]: "", [b]: "找不到其文件夹，无法计算可释放空间", [a]: "" });
    assert.equal(driven.line, `系统内查到有 3 个备份；无法计算可释放空间：找不到 ${b} 的文件夹`);
    const told = `无法计算可释放空间：找不到 ${b} 的文件夹`;
    assert.deepEqual(driven.said.filter((words) => words.includes(told)), [told]);
    const picked = drive([...measuredList({ ...measured, missing: [b] }), { type: "select", key: 0, how: "only" }]);
    assert.ok(!picked.line.includes("可释放 "), `a selection's sum would be a guess: ${picked.line}`);
  });
  const failures = [
    ["space not measured: the authentication was dismissed", "你取消了身份验证"],
    ["space not measured: exit status 1", "退出状态 1"],
    ["space not measured: the step's output could not be read", "无法读懂这一步的输出"],
  ];
  for (const [reason, words] of failures) {
    await t.test(reason, () => {
      const driven = drive([
        ...listed(names),
        { type: "measured", asked: 1, answer: { measured: false } },
        { type: "measure-pressed" },
        { type: "measure-failed", asked: 2, reason },
        { type: "select", key: 0, how: "only" },
      ]);
      assert.equal(driven.line, `系统内查到有 3 个备份；未能计算可释放空间：${words}`);
      assert.equal(driven.said.filter((said) => said.includes("未能计算")).length, 1, driven.said.join(" | "));
      assert.equal(measureOffered(driven.state), true, "the button asks again");
    });
  }
});

test("no figure stays once the tree it measured has changed", async (t) => {
  const deleting = (name) => {
    const base = drive(measuredList()).state;
    return [{ type: "select", key: keyOf(base, name), how: "only" }, { type: "deleting" }];
  };
  await t.test("an answer that comes during a run, or was asked before it, is not taken", () => {
    const driven = drive([
      ...listed(names),
      { type: "select", key: 0, how: "only" },
      { type: "deleting" },
      { type: "measured", asked: 1, answer: measured },
      { type: "deleted", answer: { deleted: [c], freed: 400_000_000 } },
      { type: "measured", asked: 1, answer: measured },
    ]);
    assert.equal(driven.state.list.measure.state, "offered");
    assert.deepEqual(Object.values(figures(driven.state)), ["", ""]);
  });
  await t.test("a whole run: the figures are worked out from the measure before it", () => {
    const driven = drive([...measuredList(), ...deleting(a), { type: "deleted", answer: { deleted: [a], freed: 2_960_000_000 } }]);
    // What a shared with b is b's alone now; what all three shared, b's and c's.
    assert.deepEqual(figures(driven.state), { [c]: "可释放 500.0 MB", [b]: "可释放 1.2 GB，/boot 120.0 MB" });
    assert.equal(driven.line, "系统内查到有 2 个备份；预计释放 2.0 GB，可用空间增加了 3.0 GB");
    const both = drive([...measuredList(), ...deleting(a), { type: "deleted", answer: { deleted: [a] } }]);
    assert.equal(both.line, "系统内查到有 2 个备份；预计释放 2.0 GB");
  });
  await t.test("a run whose later step failed: the figures go and the button asks", () => {
    const answer = { deleted: [a], freed: 0, failed: [{ step: 3, reason: "exit status 1" }] };
    const driven = drive([...measuredList(), ...deleting(a), { type: "deleted", answer }]);
    assert.equal(driven.state.list.measure.state, "offered");
    assert.deepEqual(Object.values(figures(driven.state)), ["", ""]);
    assert.match(driven.line, /；预计释放 2\.0 GB，可用空间未见增加$/);
  });
  await t.test("refs gone and no answer", () => {
    const driven = drive([
      ...measuredList(),
      ...deleting(a),
      { type: "step", payload: { names: [a], step: 1, phase: "end", succeeded: true } },
      { type: "not-deleted", reason: "ended by signal 9" },
    ]);
    assert.equal(driven.state.list.measure.state, "offered");
  });
  await t.test("a refusal leaves the tree and the figures as they were", () => {
    const driven = drive([...measuredList(), ...deleting(a), { type: "not-deleted", reason: "backup not deleted: the authentication was dismissed" }]);
    assert.equal(figures(driven.state)[a], "可释放 2.0 GB");
  });
});

test("the offer's buttons take the measure button's place while it stands", () => {
  const notMeasured = [...listed(names), { type: "measured", asked: 1, answer: { measured: false } }];
  const offer = { type: "unfinished", answer: { names: ["x"], steps: [3, 4] } };
  assert.equal(measureShown(drive(notMeasured).state), true);
  assert.equal(measureShown(drive([...notMeasured, offer]).state), false);
  assert.equal(measureShown(drive([...notMeasured, offer, { type: "unfinished", answer: null }]).state), true);
  assert.equal(measureShown(drive(listed([])).state), false, "an empty list has nothing to measure");
});
