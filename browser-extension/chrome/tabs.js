// What the extension tells Vantrel, kept apart from the browser's APIs so it
// can be tried without a browser.

export const HOST = "app.vantrel.tabs";
export const MIN_INTERVAL_MS = 1000;

// "Google Chrome" when the browser says it is Chrome, otherwise "Chromium".
export function browserName(brands) {
  const names = Array.isArray(brands) ? brands.map((b) => b && b.brand) : [];
  return names.includes("Google Chrome") ? "Google Chrome" : "Chromium";
}

// The host of the page's address; empty for pages without one.
export function siteOf(url) {
  if (typeof url !== "string" || url === "") return "";
  try {
    return new URL(url).hostname;
  } catch {
    return "";
  }
}

// One tabs message. `processIds` maps a tab id to the browser's process ids
// serving it, where the browser can tell.
export function tabsMessage(tabs, browser, processIds = new Map()) {
  return {
    type: "tabs",
    browser,
    tabs: tabs
      .filter((tab) => Number.isInteger(tab.id) && tab.id >= 0)
      .map((tab) => ({
        id: tab.id,
        windowId: Number.isInteger(tab.windowId) ? tab.windowId : 0,
        title: typeof tab.title === "string" ? tab.title : "",
        site: siteOf(tab.url ?? tab.pendingUrl),
        active: tab.active === true,
        audible: tab.audible === true,
        muted: tab.mutedInfo?.muted === true,
        discarded: tab.discarded === true,
        frozen: tab.frozen === true,
        pinned: tab.pinned === true,
        loading: tab.status === "loading",
        processIds: processIds.get(tab.id) ?? [],
      })),
  };
}

// Runs `send` at most once per interval: a request inside the interval is
// held until it ends, and many such requests make one send.
export function throttle(send, intervalMs = MIN_INTERVAL_MS, now = () => Date.now(), later = setTimeout) {
  let last = -Infinity;
  let held = false;
  const fire = () => {
    held = false;
    last = now();
    send();
  };
  return () => {
    if (held) return;
    const wait = last + intervalMs - now();
    if (wait <= 0) {
      fire();
    } else {
      held = true;
      later(fire, wait);
    }
  };
}
