import { describe, expect, it } from "vitest";

import { browserName, siteOf, tabsMessage, throttle } from "../chrome/tabs.js";

describe("the tabs message", () => {
  it("carries each tab's fields, its site and the process ids the browser gave", () => {
    const tabs = [
      {
        id: 7,
        windowId: 2,
        title: "Inbox",
        url: "https://mail.example.com/u/0/#inbox",
        active: true,
        audible: true,
        mutedInfo: { muted: true },
        discarded: false,
        pinned: true,
        status: "loading",
      },
      { id: 8, windowId: 2, title: "New Tab", url: "chrome://newtab/", status: "complete" },
    ];
    const message = tabsMessage(tabs, "Chromium", new Map([[7, [42]]]));
    expect(message).toEqual({
      type: "tabs",
      browser: "Chromium",
      tabs: [
        {
          id: 7,
          windowId: 2,
          title: "Inbox",
          site: "mail.example.com",
          active: true,
          audible: true,
          muted: true,
          discarded: false,
          frozen: false,
          pinned: true,
          loading: true,
          processIds: [42],
        },
        {
          id: 8,
          windowId: 2,
          title: "New Tab",
          site: "newtab",
          active: false,
          audible: false,
          muted: false,
          discarded: false,
          frozen: false,
          pinned: false,
          loading: false,
          processIds: [],
        },
      ],
    });
  });

  it("leaves out tabs without an id, which Vantrel would refuse", () => {
    const message = tabsMessage([{ id: -1 }, { title: "devtools" }, { id: 3 }], "Chromium");
    expect(message.tabs.map((t) => t.id)).toEqual([3]);
    expect(message.tabs[0]).toMatchObject({ windowId: 0, title: "", site: "" });
  });

  it.each([
    ["https://example.com:8443/a?b", "example.com"],
    ["file:///home/me/notes.txt", ""],
    ["not an address", ""],
    [undefined, ""],
  ])("names the site of %s as %j", (url, site) => {
    expect(siteOf(url)).toBe(site);
  });

  it.each([
    [[{ brand: "Not A Brand" }, { brand: "Google Chrome" }], "Google Chrome"],
    [[{ brand: "Chromium" }], "Chromium"],
    [undefined, "Chromium"],
  ])("names the browser from its brands %j", (brands, name) => {
    expect(browserName(brands)).toBe(name);
  });
});

describe("sending at most once a second", () => {
  it("sends at once, then holds requests inside the second and sends them as one", () => {
    let clock = 0;
    const timers = [];
    let sent = 0;
    const request = throttle(
      () => sent++,
      1000,
      () => clock,
      (fn, wait) => timers.push({ fn, at: clock + wait }),
    );
    request();
    expect(sent).toBe(1);
    clock = 200;
    request();
    request();
    request();
    expect(sent).toBe(1);
    expect(timers).toHaveLength(1);
    expect(timers[0].at).toBe(1000);
    clock = 1000;
    timers[0].fn();
    expect(sent).toBe(2);
    clock = 2500;
    request();
    expect(sent).toBe(3);
  });
});
