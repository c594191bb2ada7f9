// Other programs' copies, as the clipboard tests make them: each held until
// `endCopies` (a copy's end would be another change).
import { spawn } from "node:child_process";

const held = [];

export function copyWith(program, args, input = "") {
  const child = spawn(program, args, { stdio: ["pipe", "pipe", "inherit"] });
  child.stdin.end(input);
  held.push(child);
  return child;
}

export function endCopies() {
  for (const child of held) child.kill("SIGTERM");
}
