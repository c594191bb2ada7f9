// @vitest-environment happy-dom
// AI apps on the page: countdowns, short names, the proposals kept, the
// aside's order and what it draws, and the store's decisions.
import { act } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, describe, expect, it, vi } from "vitest";

import { mockBridge } from "../testing/mockBridge";
import type { ActionProposal } from "../actions/store";
import { asideItems, countdownText, pushProposal, secondsLeft, shortName, type AiAppsStatus, type Proposal } from "./model";
import RequestsAside from "./Aside";
import { aiApps, createAiApps } from "./store";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const NOW = 1_700_000_000_000;

describe("a countdown", () => {
  it.each([
    [61_000, "2 min left"],
    [60_000, "1 min left"],
    [59_000, "59 s left"],
    [400, "1 s left"],
    [0, "0 s left"],
    [-5_000, "0 s left"],
  ])("%d ms before the end reads %s", (left, shown) => {
    expect(countdownText(secondsLeft(NOW + left, NOW))).toBe(shown);
  });
});

describe("a launcher's short name", () => {
  it.each([
    ["/usr/bin/code", "code"],
    ["/opt/Foo.app/bin/x", "Foo.app"],
    ["C:\\Tools\\claude.exe", "claude.exe"],
    ["/opt/tool/", "tool"],
    ["claude", "claude"],
    ["/", "/"],
  ])("of %s is %s", (path, name) => {
    expect(shortName(path)).toBe(name);
  });
});

const action = (id: string): ActionProposal => ({ id, title: `Quit ${id}`, risk: "medium" });

describe("action proposals from AI apps", () => {
  it("keep the newest five, a sixth pushing out the oldest", () => {
    let list: ActionProposal[] = [];
    for (const id of ["a1", "a2", "a3", "a4", "a5", "a6"]) list = pushProposal(list, action(id));
    expect(list.map((p) => p.id)).toEqual(["a6", "a5", "a4", "a3", "a2"]);
  });
  it("move a repeated id to the top without a duplicate", () => {
    const list = pushProposal([action("a3"), action("a2"), action("a1")], { ...action("a1"), title: "again" });
    expect(list.map((p) => `${p.id}:${p.title}`)).toEqual(["a1:again", "a3:Quit a3", "a2:Quit a2"]);
  });
});

const proposal = (id: string, over: Partial<Proposal> = {}): Proposal => ({
  id,
  client: "Claude Code",
  name: id,
  steps: [],
  moreSteps: 0,
  hasCode: false,
  binds: 0,
  expiresMs: NOW + 30_000,
  ...over,
});
const status = (over: Partial<AiAppsStatus>): AiAppsStatus => ({
  enabled: true,
  supported: true,
  listening: true,
  error: null,
  configSnippet: "",
  claudeCodeCommand: "",
  grants: [],
  pending: [],
  proposals: [],
  ...over,
});

describe("the requests aside", () => {
  it("shows questions, then proposals not opened, then actions; a question at 0 stays, a proposal at 0 goes", () => {
    const shown = asideItems(
      status({
        pending: [{ id: "q1", type: "pair", client: "Claude Code", expiresMs: NOW - 1 }],
        proposals: [
          proposal("p1"),
          proposal("p2", { expiresMs: NOW }),
          proposal("p3", { opened: true }),
          proposal("p4", { outOfDate: true, expiresMs: NOW - 1 }),
        ],
      }),
      [action("a1")],
      NOW,
    );
    expect(shown.map((i) => (i.kind === "question" ? i.question.id : i.proposal.id))).toEqual(["q1", "p1", "p4", "a1"]);
  });
  it("is empty before the status is known", () => {
    expect(asideItems(null, [], NOW)).toEqual([]);
  });
});

describe("the AI-apps store", () => {
  it("decides a question once, then asks the status again, and puts app actions first", async () => {
    const bridge = mockBridge();
    let answer: () => void = () => {};
    bridge
      .on("ai_apps_status", status({}))
      .on("ai_apps_decide", () => new Promise<null>((resolve) => (answer = () => resolve(null))));
    const listeners = new Map<string, (payload: unknown) => void>();
    const apps = createAiApps(
      (cmd, args) => bridge.invoke(cmd, args) as never,
      (event, handler) => {
        listeners.set(event, handler);
        return () => listeners.delete(event);
      },
    );
    const stop = apps.start();
    const first = apps.decide("q1", true);
    void apps.decide("q1", false);
    answer();
    await first;
    expect(bridge.callsOf("ai_apps_decide")).toEqual([{ id: "q1", allow: true }]);
    expect(bridge.callsOf("ai_apps_status")).toHaveLength(2);
    listeners.get("actions_external")?.(action("a1"));
    listeners.get("actions_external")?.(action("a2"));
    expect(apps.store.getState().proposals.map((p) => p.id)).toEqual(["a2", "a1"]);
    stop();
    expect(listeners.size).toBe(0);
  });
});

const shownProposal = (over: Partial<Proposal>): Proposal =>
  proposal("p1", { client: "Code", name: "Tea time", steps: ["Schedule", "Desktop notification"], expiresMs: Date.now() + 600_000, ...over });

function drawn(p: Proposal): { text: string; markup: number } {
  aiApps().store.setState({ status: status({ proposals: [p] }) });
  const host = document.createElement("div");
  const root = createRoot(host);
  act(() => root.render(<RequestsAside />));
  const shown = { text: host.textContent ?? "", markup: host.querySelectorAll("img, script").length };
  act(() => root.unmount());
  return shown;
}

describe("a proposal in the requests aside", () => {
  it.each([
    ["a pipeline to look over", {}, ["Code suggests a pipeline", "Tea time", "Open it to look it over. It's added switched off; nothing runs until you turn it on."]],
    ["accounts to choose and more steps", { binds: 1, moreSteps: 2 }, ["and 2 more", "Open it to choose its accounts. It's added switched off"]],
    ["a pipeline with code", { hasCode: true }, ["Contains code written by Code. You see it before switching the pipeline on."]],
    [
      "a change with new code",
      { hasCode: true, change: { pipeline: "Morning", lines: ["Adds Talk"] } },
      ["Code suggests changes to “Morning”", "Adds Talk", "Contains new code written by Code.", "If you accept, the pipeline is switched off until you turn it on again."],
    ],
    ["an out-of-date change", { outOfDate: true, change: { pipeline: "Morning", lines: [] } }, ["Code’s change to “Morning” is out of date: the pipeline changed in Vantrel.", "Ask Code again if you still want it."]],
    ["an out-of-date proposal without a change", { outOfDate: true, expiresMs: 0 }, ["Code’s change to “Tea time” is out of date"]],
  ])("%s", (_name, over, lines) => {
    const { text } = drawn(shownProposal(over as Partial<Proposal>));
    for (const line of lines) expect(text).toContain(line);
  });

  it("shows an app's name and steps as text", () => {
    const shown = drawn(shownProposal({ client: "<img src=x onerror=alert(1)>", name: "<script>x()</script>", steps: ["<b>bold</b>"] }));
    expect(shown.markup).toBe(0);
    expect(shown.text).toContain("<script>x()</script>");
    expect(shown.text).toContain("<b>bold</b>");
  });

  it("is gone once its countdown reaches 0", () => {
    expect(drawn(shownProposal({ expiresMs: Date.now() - 1 })).text).toBe("");
  });
});

describe("the requests aside's countdown", () => {
  let visibility: DocumentVisibilityState = "visible";
  Object.defineProperty(document, "visibilityState", { get: () => visibility, configurable: true });
  const turnTo = (state: DocumentVisibilityState) => {
    visibility = state;
    act(() => void document.dispatchEvent(new Event("visibilitychange")));
  };
  afterEach(() => {
    visibility = "visible";
    vi.useRealTimers();
  });

  it("stops while the page is hidden and reads the time again when it shows", () => {
    vi.useFakeTimers();
    vi.setSystemTime(NOW);
    aiApps().store.setState({ status: status({ proposals: [shownProposal({ expiresMs: NOW + 50_000 })] }) });
    const host = document.createElement("div");
    const root = createRoot(host);
    act(() => root.render(<RequestsAside />));
    act(() => void vi.advanceTimersByTime(2_000));
    expect(host.textContent).toContain("48 s left");
    turnTo("hidden");
    expect(vi.getTimerCount()).toBe(0);
    act(() => void vi.advanceTimersByTime(10_000));
    expect(host.textContent).toContain("48 s left");
    turnTo("visible");
    expect(host.textContent).toContain("38 s left");
    act(() => void vi.advanceTimersByTime(1_000));
    expect(host.textContent).toContain("37 s left");
    act(() => root.unmount());
  });

  it("counts a request that arrives between two ticks from the time it is drawn", () => {
    vi.useFakeTimers();
    vi.setSystemTime(NOW);
    aiApps().store.setState({ status: status({}) });
    const host = document.createElement("div");
    const root = createRoot(host);
    act(() => root.render(<RequestsAside />));
    act(() => void vi.advanceTimersByTime(600));
    const arrived = Date.now();
    act(() =>
      aiApps().store.setState({
        status: status({
          pending: [{ id: "q1", type: "pair", client: "Claude Code", expiresMs: arrived + 120_000 }],
          proposals: [shownProposal({ expiresMs: arrived + 1_800_000 })],
        }),
      }),
    );
    const countdowns = [...host.querySelectorAll(".ai-countdown")].map((c) => c.textContent);
    expect(countdowns).toEqual(["2 min left", "30 min left"]);
    act(() => root.unmount());
  });
});
