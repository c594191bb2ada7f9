// React's scheduler hands its work back to the page through a MessageChannel
// unless the page has setImmediate. WebKit delivers every channel message by
// way of its network process, a dozen wake-ups across three processes each
// time React renders; a message to the window itself stays in the page.
const TOKEN = "vantrel:immediate";

export function installImmediate(target: Window & typeof globalThis = window): void {
  const host = target as unknown as { setImmediate?: (run: () => void) => void };
  if (typeof host.setImmediate === "function") return;
  const queue: (() => void)[] = [];
  target.addEventListener("message", (e) => {
    if (e.data !== TOKEN) return;
    e.stopImmediatePropagation();
    queue.shift()?.();
  });
  host.setImmediate = (run) => {
    queue.push(run);
    target.postMessage(TOKEN, "*");
  };
}

installImmediate();
