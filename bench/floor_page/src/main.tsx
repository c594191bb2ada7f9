// The floor's page: the shape of the program's first view with nothing of its
// own. React and zustand render a list that one command at mount fills. Given
// a scene (window.floorScene, from the floor program's "--pipes"), it also
// draws This computer's moving pipes as that view drew them, each a picture of
// its own in a layer of the same transform, and moves them with the program's
// own frame loop at their speeds; then it tells the program what it drew.
// A scene with the graph's still drawing puts that drawing in instead, as
// the view left it, with its style rules, and moves its pipes the same way:
// the view's own pictures with nothing that samples or renders.
import { StrictMode, useEffect, useRef } from "react";
import { createRoot } from "react-dom/client";
import { create } from "zustand";

import { pageTimers, PipeLoop } from "../../../ui/src/monitor/animation";
import "./floor.css";

interface Row {
  id: string;
  name: string;
}

interface Channel {
  postMessage(text: string): Promise<string>;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: { floor?: Channel } };
    floorScene?: Scene;
  }
}

const useRows = create<{ rows: Row[]; load: () => Promise<void> }>((set) => ({
  rows: [],
  load: async () => {
    const channel = window.webkit?.messageHandlers?.floor;
    if (!channel) return;
    const answer = JSON.parse(await channel.postMessage(JSON.stringify({ cmd: "list_rows", args: {} })));
    set({ rows: answer.ok as Row[] });
  },
}));

const loop = new PipeLoop({
  ...pageTimers,
  visible: () => document.visibilityState === "visible",
  reducedMotion: () => false,
});
document.addEventListener("visibilitychange", () => loop.wake());

interface Box {
  left: number;
  top: number;
  width: number;
  height: number;
}

interface Picture {
  left: string;
  top: string;
  width: string;
  height: string;
  d: string;
  transform: string;
  strokeWidth: string;
  dashes: string | null;
  linecap: string;
  stroke: string;
  strokeOpacity: string;
  speed: number;
}

// The graph's layer as drawn, the page's style rules, and the classes of the
// elements the canvas stood in, outermost first: the rules are written for
// the view's place in the page.
interface Still {
  html: string;
  css: string;
  within: string[];
}

interface Scene {
  canvas: Box;
  transform: string;
  pictures: Picture[];
  still?: Still;
}

const report = (shown: Element[]) => {
  const boxes = shown.map((el) => el.getBoundingClientRect()).filter((r) => r.width > 0 && r.height > 0);
  const area = Math.round(boxes.reduce((sum, r) => sum + r.width * r.height, 0));
  void window.webkit?.messageHandlers?.floor?.postMessage(`drew ${boxes.length} pipes, ${area} px²`);
};

function Pipe({ index, picture }: { index: number; picture: Picture }) {
  const path = useRef<SVGPathElement>(null);
  useEffect(
    () => (path.current ? loop.register(String(index), path.current, picture.speed) : undefined),
    [index, picture.speed],
  );
  return (
    <svg
      className="moving-pipe"
      style={{ left: picture.left, top: picture.top, width: picture.width, height: picture.height }}
    >
      <path
        ref={path}
        d={picture.d}
        fill="none"
        strokeWidth={picture.strokeWidth}
        strokeDasharray={picture.dashes ?? undefined}
        strokeLinecap={picture.linecap as "butt" | "round"}
        style={{ stroke: picture.stroke, strokeOpacity: picture.strokeOpacity, transform: picture.transform }}
      />
    </svg>
  );
}

function Pipes({ scene }: { scene: Scene }) {
  const canvas = useRef<HTMLDivElement>(null);
  useEffect(() => {
    requestAnimationFrame(() => report([...(canvas.current?.querySelectorAll("svg") ?? [])]));
  }, []);
  const at = scene.canvas;
  return (
    <div ref={canvas} className="canvas" style={{ left: at.left, top: at.top, width: at.width, height: at.height }}>
      <div className="layer" style={{ transform: scene.transform }}>
        {scene.pictures.map((picture, index) => (
          <Pipe key={index} index={index} picture={picture} />
        ))}
      </div>
    </div>
  );
}

function Graph({ scene, still }: { scene: Scene; still: Still }) {
  const canvas = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const at = canvas.current;
    if (!at) return;
    at.innerHTML = still.html;
    const paths = [...at.querySelectorAll<SVGPathElement>("svg[data-moving] path")];
    const offs = paths.map((path, index) => loop.register(`still ${index}`, path, scene.pictures[index]?.speed ?? 0));
    requestAnimationFrame(() => report([...at.querySelectorAll("svg[data-moving]")]));
    return () => offs.forEach((off) => off());
  }, [scene, still]);
  const box = scene.canvas;
  const place = (
    <div
      ref={canvas}
      className="graph-canvas"
      style={{ position: "fixed", left: box.left, top: box.top, width: box.width, height: box.height, flex: "none" }}
    />
  );
  // The view's ancestors keep their classes, for its rules, but no box.
  const nested = still.within.reduceRight(
    (inner, className) => (
      <div className={className} style={{ display: "contents" }}>
        {inner}
      </div>
    ),
    place,
  );
  return (
    <>
      <style>{still.css}</style>
      {nested}
    </>
  );
}

function Floor() {
  const rows = useRows((state) => state.rows);
  const scene = window.floorScene;
  useEffect(() => {
    void useRows.getState().load();
  }, []);
  return (
    <main>
      <h1>Floor</h1>
      <ul>
        {rows.map((row) => (
          <li key={row.id}>{row.name}</li>
        ))}
      </ul>
      {scene?.still ? <Graph scene={scene} still={scene.still} /> : scene && <Pipes scene={scene} />}
    </main>
  );
}

const root = document.getElementById("root");
if (root) {
  createRoot(root).render(
    <StrictMode>
      <Floor />
    </StrictMode>,
  );
}
