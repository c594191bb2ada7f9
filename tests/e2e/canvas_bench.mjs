// Canvas benchmark: a node of a 200-node pipeline dragged across the canvas
// of the real program's main window, one mouse move a frame for 120 frames,
// the frame times read from requestAnimationFrame. Run through
// build/bench/canvas_bench, which gives it a virtual display, a session bus
// and a fresh home. Its last line is
//   canvas drag: <x> ms p95 frame at 200 nodes
import { inPage, openSession, startDriver } from "./driver.mjs";

const NODES = 200;
const FRAMES = 120;

// A schedule and a chain of steps in rows of twenty, with a few frames and notes.
function pipeline() {
  const kinds = ["local.file.read", "logic.delay", "local.notify.desktop", "ai.summarize", "logic.if"];
  const kindOf = { "local.file.read": "action", "logic.delay": "logic", "local.notify.desktop": "action", "ai.summarize": "ai", "logic.if": "logic" };
  const nodes = [{ id: "n0", kind: "trigger", typeId: "local.schedule.every", position: { x: 0, y: 0 }, config: { every: 5, unit: "minutes" } }];
  const edges = [];
  for (let i = 1; i < NODES; i++) {
    const typeId = kinds[i % kinds.length];
    nodes.push({ id: `n${i}`, kind: kindOf[typeId], typeId, position: { x: (i % 20) * 300, y: Math.floor(i / 20) * 140 }, config: {} });
    const port = nodes[i - 1].typeId === "logic.if" ? "true" : "out";
    edges.push({ id: `e${i}`, fromNode: `n${i - 1}`, fromPort: port, toNode: `n${i}`, toPort: "in" });
  }
  return { nodes, edges };
}

const quantile = (values, q) => values.slice().sort((a, b) => a - b)[Math.min(values.length - 1, Math.floor(q * values.length))];

const driver = await startDriver();
const session = await openSession(driver);
try {
  await session.manage().setTimeouts({ script: 180000 });
  const result = await inPage(
    session,
    async (bridge, graph, frames) => {
      const store = await (async () => {
        for (let i = 0; i < 600; i++) {
          const found = window.__vantrelStores?.pipelines;
          const listed = await bridge.invoke("pipelines_list").then(() => true, () => false);
          if (found?.getState().loaded && listed) return found;
          await new Promise((resolve) => setTimeout(resolve, 50));
        }
        throw new Error("the pipeline store never loaded");
      })();
      const made = await bridge.invoke("pipelines_create", { name: "Two hundred steps" });
      await bridge.invoke("pipelines_save", {
        workflow: { id: made.id, name: made.name, enabled: false, nodes: graph.nodes, edges: graph.edges, createdAt: made.createdAt, updatedAt: made.updatedAt },
      });
      await store.getState().reload();
      await store.getState().select(made.id);
      const drawn = async () => {
        for (let i = 0; i < 1200; i++) {
          if (document.querySelectorAll(".react-flow__node").length >= graph.nodes.length) return;
          await new Promise((resolve) => setTimeout(resolve, 50));
        }
        throw new Error("the canvas never drew every node");
      };
      await drawn();
      // Settle: the first fit and measuring.
      await new Promise((resolve) => setTimeout(resolve, 1500));
      // The same page's frames with nothing moving, for comparison.
      const idle = [];
      await new Promise((resolve) => {
        let last = null;
        const step = (t) => {
          if (last !== null) idle.push(t - last);
          last = t;
          if (idle.length >= frames) return resolve();
          requestAnimationFrame(step);
        };
        requestAnimationFrame(step);
      });
      // One drag: pressed on a node, one mouse move a frame, released.
      const dragFor = async (node, at) => {
        let { x, y } = at;
        const mouse = (type, target) =>
          target.dispatchEvent(new MouseEvent(type, { bubbles: true, cancelable: true, view: window, button: 0, buttons: type === "mouseup" ? 0 : 1, clientX: x, clientY: y }));
        mouse("mousedown", node);
        const times = [];
        // A short frame may be one that didn't draw the move yet.
        let shown = 0;
        let place = node.style.transform;
        await new Promise((resolve) => {
          let last = null;
          const step = (t) => {
            if (last !== null) times.push(t - last);
            last = t;
            if (node.style.transform !== place) shown++;
            place = node.style.transform;
            if (times.length >= frames) return resolve();
            x += 3;
            y += 1;
            mouse("mousemove", document);
            requestAnimationFrame(step);
          };
          requestAnimationFrame(step);
        });
        mouse("mouseup", document);
        times.shown = shown;
        return times;
      };
      const pane = document.querySelector(".react-flow").getBoundingClientRect();
      const onScreen = () => [...document.querySelectorAll(".react-flow__node")].map((el) => ({ el, box: el.getBoundingClientRect() }));
      const centre = (b) => ({ x: b.left + b.width / 2, y: b.top + b.height / 2 });
      const middle = (b) => Math.hypot(b.left + b.width / 2 - (pane.left + pane.width / 2), b.top + b.height / 2 - (pane.top + pane.height / 2));
      // A node in the middle of the visible canvas: the drag alone.
      const central = onScreen().sort((a, b) => middle(a.box) - middle(b.box))[0];
      const times = await dragFor(central.el, centre(central.box));
      await new Promise((resolve) => setTimeout(resolve, 1000));
      // A node at the canvas's left edge: the canvas pans along while the
      // pointer is near the edge, redrawing every node.
      const edgeNode = onScreen()
        .filter((n) => n.box.right > pane.left + 12 && n.box.top > pane.top + 40 && n.el !== central.el)
        .sort((a, b) => a.box.left - b.box.left || a.box.top - b.box.top)[0];
      const edgeTimes = await dragFor(edgeNode.el, { x: Math.max(edgeNode.box.left + 2, pane.left + 10), y: centre(edgeNode.box).y });
      const id = central.el.dataset.id;
      const moved = store.getState().workflows.find((w) => w.id === made.id);
      return { idle, times, shown: times.shown, edgeTimes, nodes: document.querySelectorAll(".react-flow__node").length, id, dragged: moved?.nodes.find((n) => n.id === id)?.position };
    },
    pipeline(),
    FRAMES,
  );
  if (result.error) throw new Error(result.error);
  const { idle, times, shown, edgeTimes, nodes, id, dragged } = result.value;
  console.log(`idle frames: ${quantile(idle, 0.5).toFixed(1)} ms p50, ${quantile(idle, 0.95).toFixed(1)} ms p95`);
  console.log(`nodes drawn: ${nodes}; the dragged node ${id} ended at ${JSON.stringify(dragged)}`);
  console.log(`drag from the canvas's edge, panning: ${quantile(edgeTimes, 0.5).toFixed(1)} ms p50, ${quantile(edgeTimes, 0.95).toFixed(1)} ms p95`);
  console.log(`frames: ${times.length}; mean ${(times.reduce((a, b) => a + b, 0) / times.length).toFixed(1)} ms; max ${Math.max(...times).toFixed(1)} ms`);
  console.log(`frames that drew the node in a new place: ${shown} of ${times.length}`);
  console.log(`canvas drag: ${quantile(times, 0.5).toFixed(1)} ms p50 frame at ${NODES} nodes`);
  console.log(`canvas drag: ${quantile(times, 0.95).toFixed(1)} ms p95 frame at ${NODES} nodes`);
} finally {
  await session.quit();
  driver.stop();
}
