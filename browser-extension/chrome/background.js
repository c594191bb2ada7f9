// Reports the browser's open tabs to Vantrel through its native-messaging
// host, and again whenever they change or Vantrel asks.
import { HOST, browserName, tabsMessage, throttle } from "./tabs.js";

const RECONNECT_MS = 5000;
let port = null;

async function processIdsOf(tabs) {
  const ids = new Map();
  if (!chrome.processes) return ids;
  for (const tab of tabs) {
    try {
      ids.set(tab.id, [await chrome.processes.getProcessIdForTab(tab.id)]);
    } catch {
      // A tab that closed meanwhile has none.
    }
  }
  return ids;
}

async function sendTabs() {
  if (!port) return;
  const tabs = await chrome.tabs.query({});
  const message = tabsMessage(tabs, browserName(navigator.userAgentData?.brands), await processIdsOf(tabs));
  try {
    port?.postMessage(message);
  } catch {
    // The port closed meanwhile; its disconnect handler reconnects.
  }
}

const requestTabs = throttle(() => void sendTabs());

function connect() {
  port = chrome.runtime.connectNative(HOST);
  port.onMessage.addListener((message) => {
    if (message && message.type === "refresh") requestTabs();
  });
  port.onDisconnect.addListener(() => {
    port = null;
    setTimeout(connect, RECONNECT_MS);
  });
  requestTabs();
}

for (const event of [
  chrome.tabs.onCreated,
  chrome.tabs.onRemoved,
  chrome.tabs.onUpdated,
  chrome.tabs.onActivated,
  chrome.tabs.onReplaced,
  chrome.tabs.onAttached,
  chrome.tabs.onDetached,
]) {
  event.addListener(() => requestTabs());
}
// Listening here wakes the worker when the browser starts.
chrome.runtime.onStartup.addListener(() => {});

connect();
