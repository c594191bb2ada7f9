// @vitest-environment happy-dom
// The page's setImmediate, which React's scheduler takes in place of a
// MessageChannel: work runs after the current task, in the order asked.
import { expect, it } from "vitest";

import { installImmediate } from "./immediate";

it("runs each callback once, after the current task, first asked first run", async () => {
  const page = window as unknown as { setImmediate?: (run: () => void) => void };
  delete page.setImmediate;
  installImmediate(window);
  const ran: string[] = [];
  page.setImmediate!(() => ran.push("a"));
  page.setImmediate!(() => {
    ran.push("b");
    page.setImmediate!(() => ran.push("d"));
  });
  page.setImmediate!(() => ran.push("c"));
  expect(ran).toEqual([]);
  // Another page's message to this window is no call of ours.
  window.postMessage("something else", "*");
  await new Promise((resolve) => setTimeout(resolve, 50));
  expect(ran).toEqual(["a", "b", "c", "d"]);
});
