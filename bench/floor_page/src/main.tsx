// The floor's page: the shape of the program's first view with nothing of its
// own. React and zustand render a list that one command at mount fills. With
// "?pipes=<n>" it also moves n dashed pipes with the program's own frame loop,
// as This computer does.
import { StrictMode, useEffect, useRef } from "react";
import { createRoot } from "react-dom/client";
import { create } from "zustand";

import { PipeLoop } from "../../../ui/src/monitor/animation";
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
  requestFrame: (run) => requestAnimationFrame(run),
  cancelFrame: (id) => cancelAnimationFrame(id),
  visible: () => document.visibilityState === "visible",
  reducedMotion: () => false,
});
document.addEventListener("visibilitychange", () => loop.wake());

function Pipe({ index }: { index: number }) {
  const path = useRef<SVGPathElement>(null);
  useEffect(() => (path.current ? loop.register(String(index), path.current, 24 + (index % 5) * 8) : undefined), [index]);
  const y = 20 + index * 14;
  return <path ref={path} d={`M 10 ${y} C 200 ${y - 10}, 400 ${y + 10}, 600 ${y}`} className="pipe" />;
}

function Floor() {
  const rows = useRows((state) => state.rows);
  const pipes = Number(new URLSearchParams(window.location.search).get("pipes") ?? 0);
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
      {pipes > 0 && (
        <svg width="640" height={40 + pipes * 14}>
          {Array.from({ length: pipes }, (_, index) => (
            <Pipe key={index} index={index} />
          ))}
        </svg>
      )}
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
