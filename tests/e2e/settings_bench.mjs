// Settings benchmark: the 30 kinds of the real catalogue with the largest
// settings schemas, each selected in turn on the canvas of the real program's
// main window, and one character typed into a text setting of each. Run
// through build/bench/settings_bench, which gives it a virtual display, a
// session bus and a fresh home. Its last line is
//   settings: <x> ms p95 select-to-painted, <y> ms p95 keystroke work
// Select-to-painted runs from the selection to the task after the first
// frame that shows the kind's column, which runs once that frame is painted
// (the first selection loads the column's code); the
// keystroke work runs from the input event to the end of React's commit,
// which React finishes before the event's dispatch returns.
import { inPage, openSession, startDriver } from "./driver.mjs";

const KINDS = 30;

const quantile = (values, q) => values.slice().sort((a, b) => a - b)[Math.min(values.length - 1, Math.floor(q * values.length))];

const driver = await startDriver();
const session = await openSession(driver);
try {
  await session.manage().setTimeouts({ script: 180000 });
  const result = await inPage(
    session,
    async (bridge, count) => {
      const store = await (async () => {
        for (let i = 0; i < 600; i++) {
          const found = window.__vantrelStores?.pipelines;
          const listed = await bridge.invoke("pipelines_list").then(() => true, () => false);
          // With no pipeline yet the page hasn't asked for the kinds: ask as the
          // actions that make one do.
          if (found?.getState().loaded && listed && (await found.getState().needRegistry().then(() => true, () => false))) return found;
          await new Promise((resolve) => setTimeout(resolve, 50));
        }
        throw new Error("the pipeline store never loaded");
      })();
      const kinds = store
        .getState()
        .registry.types.filter((k) => !["provider", "account", "service", "group", "empty"].includes(k.kind))
        .map((k) => ({ k, size: JSON.stringify(k.configSchema).length }))
        .sort((a, b) => b.size - a.size)
        .slice(0, count)
        .map((x) => x.k);
      const nodes = kinds.map((k, i) => ({
        id: `n${i}`,
        kind: k.kind,
        typeId: k.typeId,
        position: { x: (i % 6) * 260, y: Math.floor(i / 6) * 140 },
        config: structuredClone(k.defaultConfig ?? {}),
      }));
      const made = await bridge.invoke("pipelines_create", { name: "Heavy settings" });
      await bridge.invoke("pipelines_save", {
        workflow: { id: made.id, name: made.name, enabled: false, nodes, edges: [], createdAt: made.createdAt, updatedAt: made.updatedAt },
      });
      await store.getState().reload();
      await store.getState().select(made.id);
      for (let i = 0; i < 600 && document.querySelectorAll(".react-flow__node").length < nodes.length; i++)
        await new Promise((resolve) => setTimeout(resolve, 50));
      await new Promise((resolve) => setTimeout(resolve, 1000));
      const frame = () => new Promise((resolve) => requestAnimationFrame(resolve));
      const select = [];
      const keys = [];
      const typedInto = [];
      // The typing's hand-over to the store after its pause, which redraws the
      // pipeline: the store's edit and the commit it schedules.
      const handOver = [];
      const setValue = (el, value) => {
        const proto = el instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
        Object.getOwnPropertyDescriptor(proto, "value").set.call(el, value);
      };
      for (let i = 0; i < kinds.length; i++) {
        const start = performance.now();
        store.getState().selectNode(`n${i}`);
        while (!document.querySelector(`.st-column[data-kind="${kinds[i].typeId}"]`)) await new Promise((resolve) => setTimeout(resolve, 0));
        await frame();
        await new Promise((resolve) => setTimeout(resolve, 0));
        select.push(performance.now() - start);
        const box = [...document.querySelectorAll(".st-column .st-ref input.st-input, .st-column .st-ref textarea.st-input")].find((el) => !el.disabled);
        if (box) {
          box.focus();
          const before = performance.now();
          setValue(box, `${box.value}x`);
          box.dispatchEvent(new Event("input", { bubbles: true }));
          keys.push(performance.now() - before);
          typedInto.push(kinds[i].typeId);
          await new Promise((resolve) => setTimeout(resolve, 300));
          const s = store.getState();
          const t0 = performance.now();
          s.edit(s.currentId, (w) => ({ ...w, nodes: w.nodes.map((n) => (n.id === `n${i}` ? { ...n, config: { ...n.config, benchMark: t0 } } : n)) }), `n${i}:bench`);
          await new Promise((resolve) => setTimeout(resolve, 0));
          handOver.push(performance.now() - t0);
        }
        await frame();
        await new Promise((resolve) => setTimeout(resolve, 100));
      }
      return { kinds: kinds.map((k) => k.typeId), select, keys, typedInto, handOver };
    },
    KINDS,
  );
  if (result.error) throw new Error(result.error);
  const { kinds, select, keys, typedInto, handOver } = result.value;
  console.log(`kinds: ${kinds.map((k, i) => `${k} ${select[i].toFixed(0)}`).join(", ")}`);
  console.log(`first selection (loads the column): ${select[0].toFixed(1)} ms; later ones p50 ${quantile(select.slice(1), 0.5).toFixed(1)} ms`);
  console.log(`typed into ${typedInto.length} kinds; keystroke work p50 ${quantile(keys, 0.5).toFixed(2)} ms, max ${Math.max(...keys).toFixed(2)} ms`);
  console.log(`hand-over to the store after the typing pause: p50 ${quantile(handOver, 0.5).toFixed(1)} ms, p95 ${quantile(handOver, 0.95).toFixed(1)} ms (not keystroke work)`);
  console.log(`settings: ${quantile(select, 0.95).toFixed(1)} ms p95 select-to-painted, ${quantile(keys, 0.95).toFixed(2)} ms p95 keystroke work`);
} finally {
  await session.quit();
  driver.stop();
}
