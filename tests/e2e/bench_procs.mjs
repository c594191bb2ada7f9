// What the desktop and idle benchmarks read of a program and the processes it
// started (WebKit's web and network processes, their sandbox and its D-Bus
// proxy), and the two cores they run everything on.
import { spawn } from "node:child_process";
import { readFileSync, readdirSync, readlinkSync } from "node:fs";

const children = (pid) => {
  const out = [];
  try {
    for (const task of readdirSync(`/proc/${pid}/task`)) {
      try {
        out.push(...readFileSync(`/proc/${pid}/task/${task}/children`, "utf8").trim().split(/\s+/).filter(Boolean).map(Number));
      } catch {
        // the task ended
      }
    }
  } catch {
    // the process ended
  }
  return out;
};
export const descendants = (pid) => children(pid).flatMap((child) => [child, ...descendants(child)]);
export const family = (pid) => [pid, ...descendants(pid)];
export const comm = (pid) => readFileSync(`/proc/${pid}/comm`, "utf8").trim();

const rollupKb = (pid, field) =>
  Number(new RegExp(`^${field}:\\s+(\\d+) kB`, "m").exec(readFileSync(`/proc/${pid}/smaps_rollup`, "utf8"))[1]);

// kB of `field` of smaps_rollup by process name. PSS splits a library's pages
// among every process on the machine that maps them, so it moves with
// whatever else runs; anonymous memory is the program's own.
export function memory(pid, field = "Pss") {
  const byName = new Map();
  for (const p of family(pid)) {
    try {
      const name = comm(p);
      byName.set(name, (byName.get(name) ?? 0) + rollupKb(p, field));
    } catch {
      // gone, or not ours to read
    }
  }
  return byName;
}
// kB of a process's own code that is resident: the executable mappings of its
// program file, which the layout of its text decides (the kernel maps 64 KB
// around each page it touches).
export function residentCodeKb(pid) {
  const program = readlinkSync(`/proc/${pid}/exe`);
  let kb = 0;
  let inCode = false;
  for (const line of readFileSync(`/proc/${pid}/smaps`, "utf8").split("\n")) {
    const mapping = /^[0-9a-f]+-[0-9a-f]+ (\S+) \S+ \S+ \S+\s+(.*)$/.exec(line);
    if (mapping) inCode = mapping[1].includes("x") && mapping[2] === program;
    else if (inCode && line.startsWith("Rss:")) kb += Number(line.split(/\s+/)[1]);
  }
  return kb;
}
export const totalKb = (byName) => [...byName.values()].reduce((a, b) => a + b, 0);

// The start marks a program wrote with VANTREL_START_TRACE, by name.
export function readMarks(file) {
  try {
    return Object.fromEntries(
      readFileSync(file, "utf8")
        .split("\n")
        .filter(Boolean)
        .map((line) => {
          const at = line.lastIndexOf(" ");
          return [line.slice(0, at), Number(line.slice(at + 1))];
        }),
    );
  } catch {
    return {};
  }
}

export const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

// VANTREL_BENCH_CORES, else the first two cores this process may run on:
// every program measured runs on the same two, whatever else the machine does.
export function benchCores() {
  if (process.env.VANTREL_BENCH_CORES) return process.env.VANTREL_BENCH_CORES;
  const allowed = /^Cpus_allowed_list:\s*(\S+)/m.exec(readFileSync("/proc/self/status", "utf8"))[1];
  const cores = allowed.split(",").flatMap((range) => {
    const [from, to = from] = range.split("-").map(Number);
    return Array.from({ length: to - from + 1 }, (_, i) => from + i);
  });
  return cores.slice(0, 2).join(",");
}

// A program started as a user starts it, pinned: taskset hands over to it, so
// the child's pid is the program's.
export function spawnPinned(program, args, env) {
  return spawn("taskset", ["-c", benchCores(), program, ...args], { env, stdio: ["ignore", "ignore", "ignore"] });
}

// The page's build folder's size in KB.
export function folderKb(folder) {
  let bytes = 0;
  const walk = (dir) => {
    for (const entry of readdirSync(dir, { withFileTypes: true })) {
      if (entry.isDirectory()) walk(`${dir}/${entry.name}`);
      else bytes += readFileSync(`${dir}/${entry.name}`).length;
    }
  };
  walk(folder);
  return Math.round(bytes / 1024);
}
