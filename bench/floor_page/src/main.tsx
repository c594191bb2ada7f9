// The floor's page: the shape of the program's first view with nothing of its
// own. React and zustand render a list that one command at mount fills. Given
// a scene (window.floorScene, from the floor program's "--pipes"), it also
// draws This computer's moving pipes as that view drew them, each a picture of
// its own in a layer of the same transform, and moves them with the program's
// own frame loop at their speeds; then it tells the program what it drew.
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

interface Scene {
  canvas: Box;
  transform: string;
  pictures: Picture[];
}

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
    requestAnimationFrame(() => {
      const shown = [...(canvas.current?.querySelectorAll("svg") ?? [])].map((svg) => svg.getBoundingClientRect());
      const area = Math.round(shown.reduce((sum, r) => sum + r.width * r.height, 0));
      void window.webkit?.messageHandlers?.floor?.postMessage(`drew ${shown.length} pipes, ${area} px²`);
    });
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
      {scene && <Pipes scene={scene} />}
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
