// The page's update as tables of event sequences: what the state, its
// effects and the message line come to. A backup's key is its place in the
// listing.

import assert from "node:assert/strict";
import { test } from "node:test";

import { deletionOffered, finishOffered } from "./src/state.js";
import { drive, listed, requests } from "./drive.mjs";

const offered = { type: "unfinished", answer: { names: ["x"], steps: [3, 4] } };

test("the selection is checked against the marks whenever they come", async (t) => {
  const cases = [
    {
      name: "picked before the marks, a finish runs as they say it is the active version",
      steps: [
        { type: "started" },
        { type: "available", answer: true },
        { type: "listing" },
        { type: "listed", answer: ["true", "a", "b"] },
        offered,
        { type: "select", key: 0, how: "only" },
        { type: "finishing" },
        { type: "marked", marks: { service: true, active: "a", oldest: [] } },
        { type: "finished", answer: { unfinished: null } },
      ],
      selected: [],
    },
    {
      name: "two picked before the marks, one of them the first backup",
      steps: [
        { type: "started" },
        { type: "available", answer: true },
        { type: "listing" },
        { type: "listed", answer: ["true", "a", "b", "c"] },
        { type: "select", key: 0, how: "only" },
        { type: "select", key: 1, how: "toggle" },
        { type: "marked", marks: { service: true, active: null, oldest: ["b"] } },
      ],
      selected: [0],
    },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      const { state } = drive(c.steps);
      assert.deepEqual(state.list.selected, c.selected);
      if (c.selected.length === 0) assert.equal(deletionOffered(state), false, "the confirm button stays armed");
    });
  }
});

test("every reason the backend gives for a first step reaches the words", async (t) => {
  const one = [...listed(["a", "b"]), { type: "select", key: 1, how: "only" }, { type: "deleting" }];
  const cases = [
    ["backup not deleted: pkexec could not be started (No such file or directory)", "无法启动 pkexec（No such file or directory）"],
    ["backup not deleted: the authentication was dismissed", "你取消了身份验证"],
    ["backup not deleted: the step was refused: b is not a ref of its own", "系统拒绝执行这一步（b is not a ref of its own）"],
    ["backup not deleted: the deletion lock is held by process 7 of user ann", null, "删除锁被用户 ann 的进程 7 占用"],
    ["backup not deleted: it is not in the list", "它不在列表中"],
    ["backup not deleted: a reason of a later backend", "a reason of a later backend"],
  ];
  for (const [reason, because, notStarted] of cases) {
    await t.test(reason, () => {
      const { line, effects } = drive([...one, { type: "not-deleted", reason }]);
      const expected = because ? `删除未完成，该备份仍然保留：${because}` : `删除未开始：${notStarted}`;
      assert.equal(line, expected);
      assert.ok(!requests(effects).slice(-1).includes("list_ravlin_restorations"), "nothing ran: no listing again");
    });
  }
});

test("a first step that failed after ostree ran lists the backups again", async (t) => {
  const failed = [
    ...listed(["a", "b", "c"]),
    { type: "select", key: 0, how: "only" },
    { type: "select", key: 1, how: "toggle" },
    { type: "deleting" },
    { type: "not-deleted", reason: "backup not deleted: the deletion was refused or failed (exit status 1)" },
  ];
  const checking = "删除未完成：删除被拒绝或失败（退出状态 1）；正在重新查找，确认哪些备份的引用已被删除";
  const cases = [
    {
      name: "while it lists",
      then: [],
      line: checking,
      items: ["a", "b", "c"],
      asked: ["list_ravlin_restorations"],
    },
    {
      name: "one ref gone",
      then: [{ type: "relisted", answer: ["true", "b", "c"] }],
      line:
        "删除出错：删除被拒绝或失败（退出状态 1）；a 的引用已删除，其余步骤可在下方完成；系统内查到有 2 个备份",
      items: ["b", "c"],
      asked: ["unfinished_removal", "disk_space"],
    },
    {
      name: "none gone",
      then: [{ type: "relisted", answer: ["true", "a", "b", "c"] }],
      line: "删除未完成，这些备份仍然保留：删除被拒绝或失败（退出状态 1）",
      items: ["a", "b", "c"],
      asked: [],
    },
    {
      name: "not listed",
      then: [{ type: "not-relisted", reason: "command failed" }],
      line: "删除未完成：删除被拒绝或失败（退出状态 1）；未能重新查找备份，无法确认其引用是否已被删除",
      items: ["a", "b", "c"],
      asked: [],
    },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      const before = drive(failed);
      const { state, line, effects } = drive(c.then, { from: before.state });
      assert.equal(c.then.length ? line : before.line, c.line);
      assert.deepEqual(
        state.list.backups.map((backup) => backup.name),
        c.items,
      );
      assert.deepEqual(requests(c.then.length ? effects : before.effects.slice(-1)), c.asked);
      assert.equal(deletionOffered(state), false);
    });
  }
});

test("a failed description request says what a missing service says", () => {
  const steps = listed(["v23.0.2.2", "v23.0.1.1"]).filter((step) => step.type !== "described");
  const { state, line, effects } = drive([...steps, { type: "describe-failed", reason: "bridge gone" }]);
  assert.equal(line, "系统内查到有 2 个备份；未能连接系统备份服务，无法得知当前版本");
  assert.deepEqual(state.service.oldest, ["v23.0.1.1"]);
  assert.ok(effects.some((effect) => effect.type === "focus" && effect.to === "list-shown"), "the list takes the focus");
});

test("what was told of the record during a run is said with the run's end", async (t) => {
  const during = [
    ...listed(["a", "b"]),
    { type: "select", key: 0, how: "only" },
    { type: "deleting" },
    { type: "unfinished", answer: { names: [], steps: [], unreadable: "/r/removals.json.unreadable-1" } },
  ];
  const told = "删除记录无法读取，已移至 /r/removals.json.unreadable-1";
  const cases = [
    {
      name: "a refused run",
      end: { type: "not-deleted", reason: "backup not deleted: the authentication was dismissed" },
      line: `${told}；删除未完成，该备份仍然保留：你取消了身份验证`,
    },
    {
      name: "a run not started",
      end: { type: "not-deleted", reason: "backup not deleted: another deletion is running" },
      line: `${told}；删除未开始：另一个删除正在进行`,
    },
    {
      name: "a run that answered",
      end: { type: "deleted", answer: { deleted: ["a"], unfinished: null } },
      line: `${told}；系统内查到有 1 个备份`,
    },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      const ended = drive([...during, c.end]);
      assert.equal(ended.line, c.line);
      // Told once: a later outcome does not bring it back.
      const later = drive([{ type: "select", key: 1, how: "only" }, { type: "deleting" }], { from: ended.state });
      const { line } = drive([{ type: "not-deleted", reason: "backup not deleted: it was not authorized" }], {
        from: later.state,
      });
      assert.equal(line, "删除未完成，该备份仍然保留：未获授权");
    });
  }
});

test("a run rejected after its refs went says so, keeps the offer and asks again", () => {
  const { state, line, effects } = drive([
    ...listed(["a", "b"]).map((step) => (step.type === "unfinished" ? offered : step)),
    { type: "select", key: 0, how: "only" },
    { type: "deleting" },
    { type: "step", payload: { names: ["a"], step: 1, phase: "end", succeeded: true } },
    { type: "not-deleted", reason: "the command's worker stopped" },
  ]);
  assert.equal(line, "a 的引用已删除，之后出错：the command's worker stopped；系统内查到有 1 个备份");
  assert.deepEqual(state.offer, { names: ["x"], steps: [3, 4], dismiss: null });
  assert.deepEqual(requests(effects).slice(-2), ["unfinished_removal", "disk_space"]);
});

test("the dismissal is confirmed only by a press of its own", async (t) => {
  const asked = [...listed(["a"]).map((step) => (step.type === "unfinished" ? offered : step))];
  const cases = [
    { name: "a double-click", presses: [false, true], dismiss: "confirming", requested: false },
    { name: "a triple-click", presses: [false, true, true], dismiss: "confirming", requested: false },
    { name: "two presses", presses: [false, false], dismiss: "asking", requested: true },
    { name: "a double-click, then a press", presses: [false, true, false], dismiss: "asking", requested: true },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      const presses = c.presses.map((repeated) => ({ type: "dismiss-pressed", repeated }));
      const { state, effects } = drive([...asked, ...presses]);
      assert.equal(state.offer.dismiss, c.dismiss);
      assert.equal(requests(effects).includes("dismiss_removal"), c.requested);
      assert.equal(finishOffered(state), !c.requested);
    });
  }
});
