// What the page says, and when, as tables of event sequences on the test's
// clock: the hold of a refusal or an outcome, what a key press ends, and
// what is news.

import assert from "node:assert/strict";
import { test } from "node:test";

import { speakingTime } from "./src/speech.js";
import { drive, listed } from "./drive.mjs";

const list = listed(["v23.0.3.3", "v23.0.2.2", "v23.0.1.1"], { service: true, active: "v23.0.3.3", oldest: ["v23.0.1.1"] });
// Keys by the listing's order.
const [newest, middle] = [0, 1];
const refusal = "v23.0.3.3 是系统的当前版本，不能删除";
const offer = "上次删除未完成：x 的引用已删除，还需更新启动菜单";
const outcome = "系统内查到有 2 个备份";
const run = [{ type: "select", key: middle, how: "only" }, { type: "deleting" }];
const step = (n, phase = "start") => ({ type: "step", payload: { names: ["v23.0.2.2"], step: n, phase } });
const deleted = { type: "deleted", answer: { deleted: ["v23.0.2.2"], unfinished: null } };
const offerAfter = { type: "unfinished", answer: { names: ["x"], steps: [4] } };

test("a hold keeps what comes after a refusal or an outcome until it can have been heard", async (t) => {
  const cases = [
    {
      name: "the offer after the outcome, the time up",
      steps: [...list, ...run, deleted, offerAfter, { at: speakingTime(outcome) }, { wake: true }],
      said: ["正在删除 v23.0.2.2：先向系统备份服务确认", outcome, offer],
    },
    {
      name: "the offer after the outcome, before the time is up",
      steps: [...list, ...run, deleted, offerAfter, { at: speakingTime(outcome) - 1 }, { wake: true }],
      said: ["正在删除 v23.0.2.2：先向系统备份服务确认", outcome],
    },
    {
      // A key ends the hold, and its own result is said with what waited,
      // at once: nothing of it waits behind what was held.
      name: "a key press that brings a refusal",
      steps: [...list, ...run, deleted, offerAfter, { input: true }, { type: "select", key: newest }, { flush: true }],
      said: ["正在删除 v23.0.2.2：先向系统备份服务确认", outcome, `${offer}；${refusal}`],
    },
    {
      name: "a key press that brings nothing",
      steps: [...list, ...run, deleted, offerAfter, { input: true }, { flush: true }],
      said: ["正在删除 v23.0.2.2：先向系统备份服务确认", outcome, offer],
    },
    {
      // Said as it comes, though the run's answer comes before the click's
      // handlers have all run.
      name: "a click's own progress, then the run's refusal",
      steps: [...list, { input: true }, ...run, { type: "not-deleted", reason: "backup not deleted: it was not authorized" }, { flush: true }],
      said: ["正在删除 v23.0.2.2：先向系统备份服务确认", "删除未完成，该备份仍然保留：未获授权"],
    },
    {
      // Its result holds what comes after it in turn.
      name: "a refusal a key press brought holds what comes after it",
      steps: [...list, { input: true }, { type: "select", key: newest }, { flush: true }, offerAfter],
      said: [refusal],
    },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      assert.deepEqual(drive(c.steps).said, c.said);
    });
  }
});

test("held words keep every outcome and refusal, and only progress that still stands", async (t) => {
  const third = "正在删除 v23.0.2.2：第 3/4 步，删除快照目录";
  const closeRefused = `删除进行中，请等待完成后再关闭窗口；${third}`;
  const during = [...list, ...run, step(3), { type: "close-refused" }];
  const late = { at: 60_000 };
  const cases = [
    {
      name: "the next step, while the run goes on",
      steps: [...during, step(4), late, { wake: true }],
      said: [third, closeRefused, "正在删除 v23.0.2.2：第 4/4 步，更新启动菜单"],
    },
    {
      name: "two steps: only the latest",
      steps: [...during, step(3, "end"), step(4), { type: "step", payload: { names: ["v23.0.2.2"], step: 4, phase: "queued" } }, late, { wake: true }],
      said: [third, closeRefused, "正在删除 v23.0.2.2：第 4/4 步，更新启动菜单：等待先前的删除步骤结束"],
    },
    {
      name: "the run ended meanwhile: its outcome, not its last step",
      steps: [...during, step(4), deleted, late, { wake: true }],
      said: [third, closeRefused, outcome],
    },
    {
      name: "two refusals, both",
      steps: [...during, { type: "close-refused" }, late, { wake: true }],
      said: [third, closeRefused, closeRefused],
    },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      const said = drive(c.steps).said.filter((words) => !words.includes("先向系统备份服务确认"));
      assert.deepEqual(said, c.said);
    });
  }
});

test("nothing is said twice for one change", async (t) => {
  const space = { backups: { target: "/", available: 44_300_000_000 } };
  const cases = [
    {
      name: "the free space that comes after an outcome",
      steps: [...list, ...run, { type: "step", payload: { names: ["v23.0.2.2"], step: 1, phase: "end", succeeded: true } },
        { type: "not-deleted", reason: "the command's worker stopped" }, { at: 60_000 }, { type: "space", asked: 2, answer: space }],
      said: ["v23.0.2.2 的引用已删除，之后出错：the command's worker stopped；系统内查到有 2 个备份"],
      line: "v23.0.2.2 的引用已删除，之后出错：the command's worker stopped；系统内查到有 2 个备份；可用空间 44.3 GB",
    },
    {
      name: "the same refusal given anew is news",
      steps: [...list, { type: "select", key: newest }, { at: 60_000 }, { type: "select", key: newest }],
      said: [refusal, refusal],
      line: refusal,
    },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      const result = drive(c.steps);
      assert.deepEqual(
        result.said.filter((words) => !words.startsWith("正在删除")),
        c.said,
      );
      assert.equal(result.line, c.line);
    });
  }
});
