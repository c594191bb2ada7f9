// Monitor view benchmark: the real program's This computer in Tree with 200
// sleeping apps of distinct names and 4 busy ones, three apps expanded. Times
// each `stats_tick` to the frame that paints its sample, and the frame times
// while the pipes move, over 60 samples, and the page's own work per sample
// without and with the detail panel open on the busiest app. Run through
// build/bench/monitor_view_bench, which gives it a virtual display, a session
// bus and a fresh home. Its last lines are
//   app panel: <x> ms p95 work per sample with it open on <app>, <y> ms without: <d> ms added (…)
//   page work per sample: <x> ms median, <y> ms p95
//   frames against nothing drawn: <d> ms p95 difference
// The page's work per sample is the store's model work and React's render
// and commit, measured in the page (no frame wait); the frame difference is
// the p95 frame time while pipes move less the same window's p95 with
// nothing to draw, both of this run.
import { spawn } from "node:child_process";
import { copyFileSync, mkdirSync } from "node:fs";
import { setTimeout as sleep } from "node:timers/promises";

import { inPage, openSession, startDriver } from "./driver.mjs";

const SLEEPERS = 200;
const BUSY = 4;
const SAMPLES = 60;

const bin = `${process.env.HOME}/bench-bin`;
mkdirSync(bin, { recursive: true });
const children = [];
const start = (source, name, args, prefix = []) => {
  copyFileSync(source, `${bin}/${name}`);
  const [program, ...rest] = [...prefix, `${bin}/${name}`, ...args];
  children.push(spawn(program, rest, { stdio: ["ignore", "ignore", "ignore"] }));
};
for (let i = 0; i < SLEEPERS; i++) start("/usr/bin/sleep", `sl${String(i).padStart(3, "0")}`, ["900"]);
// The busy ones take what the view leaves: on a run pinned to two cores, four
// of them at the view's own priority would measure the scheduler, not the view.
// `nice` hands over to the program, so the child is the busy process itself.
for (let i = 0; i < BUSY; i++) start("/usr/bin/yes", `busy${i}`, [], ["nice", "-n", "19"]);

const p95 = (values) => values.slice().sort((a, b) => a - b)[Math.floor(values.length * 0.95)];

const driver = await startDriver();
const session = await openSession(driver);
try {
  await session.manage().setTimeouts({ script: 900_000 });
  await session.manage().window().setRect({ width: 1500, height: 920 });
  const result = await inPage(
    session,
    async (_bridge, samples) => {
      const wait = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
      for (let i = 0; i < 400 && !window.__vantrelStores?.monitor; i++) await wait(50);
      const stores = window.__vantrelStores;
      // Frames of the same window with nothing to draw: what the display gives at best.
      const idle = [];
      stores.appView.getState().setView("pipelines");
      await wait(1000);
      await new Promise((resolve) => {
        let prev = null;
        const step = (t) => {
          if (prev !== null) idle.push(t - prev);
          prev = t;
          if (idle.length < 600) requestAnimationFrame(step);
          else resolve();
        };
        requestAnimationFrame(step);
      });
      // From a moment a sample could arrive at to the next frame: what any
      // sample waits before it can show, however little it draws.
      const frameWait = [];
      for (let i = 0; i < 60; i++) {
        await wait(Math.random() * 40);
        const at = performance.now();
        await new Promise((resolve) => requestAnimationFrame(resolve));
        frameWait.push(performance.now() - at);
      }
      stores.appView.getState().setView("processes");
      stores.appView.getState().setProcessesMode("tree");
      // Wait for the busy apps, then keep three of them expanded.
      let busy = [];
      for (let i = 0; i < 600 && busy.length < 3; i++) {
        busy = (stores.monitor.getState().snapshot?.apps ?? []).filter((a) => a.name.startsWith("busy")).slice(0, 3);
        await wait(100);
      }
      const appCount = stores.monitor.getState().snapshot.apps.length;
      for (const a of busy) stores.appView.getState().setPinned(`app:${a.id}`, true);
      await wait(3000);
      const perSample = [];
      const frames = [];
      let last = null;
      let running = true;
      const frame = (t) => {
        if (last !== null) frames.push(t - last);
        last = t;
        if (running) requestAnimationFrame(frame);
      };
      requestAnimationFrame(frame);
      await new Promise((resolve) => {
        const off = stores.monitor.subscribe(() => {});
        let seen = 0;
        window.vantrel.listen("stats_tick", (message) => {
          if (seen >= samples) return;
          const at = performance.now();
          const ts = String(message.payload.timestampMs);
          const painted = () => {
            if (seen >= samples) return;
            if (document.querySelector(".computer")?.dataset.sample === ts) {
              perSample.push(performance.now() - at);
              if (++seen >= samples) {
                off();
                resolve();
              }
            } else requestAnimationFrame(painted);
          };
          requestAnimationFrame(painted);
        });
      });
      running = false;
      // The page's own work per sample, without the wait for a frame: from
      // this listener, called just after the monitor's own, through React's
      // render and commit (seen by a mutation observer) to style and layout,
      // forced at once. And the store's model work before it: from its first
      // update in the task that delivers the sample to this listener (the
      // smoothing and the slots, before that update, aren't counted).
      const measure = (count) => {
        const work = [];
        const model = [];
        let firstUpdate = null;
        const offStore = stores.monitor.subscribe(() => {
          if (firstUpdate !== null) return;
          firstUpdate = performance.now();
          queueMicrotask(() => (firstUpdate = null));
        });
        return new Promise((resolve) => {
          let pending = null;
          const seenCommit = new MutationObserver(() => {
            if (!pending || document.querySelector(".computer")?.dataset.sample !== pending.ts) return;
            const commit = performance.now();
            void document.body.offsetHeight;
            work.push({ model: pending.model, commit: commit - pending.at, layout: performance.now() - commit });
            pending = null;
            if (work.length >= count) {
              seenCommit.disconnect();
              offStore();
              void off.then((unlisten) => unlisten());
              resolve({ work, model });
            }
          });
          seenCommit.observe(document.querySelector(".computer"), { attributes: true, attributeFilter: ["data-sample"] });
          const off = window.vantrel.listen("stats_tick", (message) => {
            const at = performance.now();
            const modelMs = firstUpdate !== null ? at - firstUpdate : null;
            pending = { at, ts: String(message.payload.timestampMs), model: modelMs ?? 0 };
            if (modelMs !== null) model.push(modelMs);
          });
        });
      };
      const { work, model } = await measure(20);
      // The same with the detail panel open on the busiest of the expanded
      // apps (so that the graph stays as it was), in turns with it closed, so
      // that the machine's own swings fall on both.
      const apps = stores.monitor.getState().snapshot.apps;
      const busiest = busy.map((b) => apps.find((a) => a.id === b.id) ?? b).sort((a, b) => b.cpuPercent - a.cpuPercent)[0];
      const rows = "aside[aria-label='Details'] section[aria-label='Processes'] tbody tr";
      let panelShown = true;
      const closed = [];
      const open = [];
      for (let round = 0; round < 6; round++) {
        stores.appView.getState().select(`app:${busiest.id}`);
        for (let i = 0; i < 300 && !document.querySelector(rows); i++) await wait(100);
        panelShown &&= document.querySelector(rows) !== null;
        await wait(2000);
        open.push(...(await measure(20)).work);
        stores.appView.getState().select(null);
        await wait(2000);
        closed.push(...(await measure(20)).work);
      }
      const moving = document.querySelectorAll("[data-moving]").length;
      return {
        perSample,
        frames,
        apps: appCount,
        moving,
        pinned: busy.length,
        idle,
        frameWait,
        work,
        model,
        panel: { name: busiest.name, shown: panelShown, work: open, without: closed },
      };
    },
    SAMPLES,
  );
  if (result.error) throw new Error(result.error);
  const { perSample, frames, apps, moving, pinned, idle, frameWait, work, model, panel } = result.value;
  console.log(`apps in the sample: ${apps}; expanded: ${pinned}; moving pipes at the end: ${moving}`);
  console.log(`idle frames (Pipelines, nothing drawn): ${p95(idle).toFixed(1)} ms p95`);
  console.log(`wait for the next frame from any moment: ${p95(frameWait).toFixed(1)} ms p95`);
  const median = (values) => values.slice().sort((a, b) => a - b)[Math.floor(values.length / 2)];
  const total = work.map((w) => w.commit + w.layout);
  console.log(
    `work per sample: ${p95(total).toFixed(1)} ms p95 from the tick to style and layout ` +
      `(median ${median(work.map((w) => w.commit)).toFixed(1)} ms to React's commit, ${median(work.map((w) => w.layout)).toFixed(1)} ms style and layout)`,
  );
  console.log(`model work per sample: ${median(model).toFixed(1)} ms median, ${p95(model).toFixed(1)} ms p95 (${model.length} samples)`);
  if (!panel.shown) throw new Error(`the app panel of ${panel.name} showed no processes`);
  const opened = panel.work.map((w) => w.commit + w.layout);
  const closedTotal = panel.without.map((w) => w.commit + w.layout);
  console.log(
    `app panel: ${p95(opened).toFixed(1)} ms p95 work per sample with it open on ${panel.name}, ` +
      `${p95(closedTotal).toFixed(1)} ms without: ${(p95(opened) - p95(closedTotal)).toFixed(1)} ms added ` +
      `(medians ${median(opened).toFixed(1)} and ${median(closedTotal).toFixed(1)} ms, ${opened.length} samples each)`,
  );
  console.log(`tick to painted frame: ${p95(perSample).toFixed(1)} ms p95 per sample at ${SLEEPERS} apps`);
  console.log(`frames: ${p95(frames).toFixed(1)} ms p95 while pipes move, ${p95(idle).toFixed(1)} ms with nothing drawn`);
  // The panel-closed turns show the same view as the first measure.
  const pageWork = [...work, ...panel.without].map((w) => w.model + w.commit);
  console.log(`page work per sample: ${median(pageWork).toFixed(1)} ms median, ${p95(pageWork).toFixed(1)} ms p95`);
  console.log(`frames against nothing drawn: ${(p95(frames) - p95(idle)).toFixed(1)} ms p95 difference`);
} finally {
  await session.quit().catch(() => {});
  driver.stop();
  for (const child of children) child.kill("SIGKILL");
  await sleep(100);
}
