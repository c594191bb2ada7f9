import { describe, expect, it, vi } from "vitest";

import { licenceOf, matches, parseNotices } from "./notices";
import { OnScreenReporter } from "./onScreen";
import { announced, bannerVersion, createUpdateStore, megabytes, needsConsent, progressed, type UpdateStatus } from "./updates";
import { canMove, cancelText, FirstWins, withView, type QueueRun } from "./workQueue";

const run = (runId: string, workflowId: string, extra: Partial<QueueRun> = {}): QueueRun => ({
  runId,
  workflowId,
  pipeline: `Pipeline ${workflowId}`,
  working: false,
  holding: false,
  startedAt: 0,
  trigger: "Every hour",
  steps: [],
  ...extra,
});

describe("Work Queue moves", () => {
  const holding = [run("r0", "A", { holding: true, working: true }), run("r1", "B"), run("r2", "C"), run("r3", "C")];
  it.each([
    { runs: holding, index: 1, up: true, allowed: false, why: "nothing moves before a holding head" },
    { runs: holding, index: 1, up: false, allowed: true, why: "a run swaps with another pipeline's run" },
    { runs: holding, index: 2, up: false, allowed: false, why: "runs of one pipeline keep their order" },
    { runs: holding, index: 3, up: true, allowed: false, why: "nor the other way round" },
    { runs: holding, index: 3, up: false, allowed: false, why: "the last run has nowhere to go" },
    { runs: holding, index: 0, up: false, allowed: false, why: "the holding head never moves" },
    { runs: [run("r0", "A"), run("r1", "B")], index: 1, up: true, allowed: true, why: "without a holder the head may be passed" },
  ])("$why", ({ runs, index, up, allowed }) => {
    expect(canMove(runs, index, up)).toBe(allowed);
  });
});

describe("cancel texts", () => {
  const tail = "Run history will show it as Cancelled. The pipeline stays switched on for its next trigger.";
  it.each([
    {
      run: run("r", "A", {
        working: true,
        steps: [
          { name: "Read mail", state: "done" },
          { name: "Summarise", state: "working" },
          { name: "Send", state: "next" },
        ],
      }),
      text: `The Summarise answer stops now, and Send and the rest of this run won't happen. ${tail}`,
    },
    {
      run: run("r", "A", { working: true, steps: [{ name: "Summarise", state: "working" }] }),
      text: `The Summarise answer stops now, and the rest of this run won't happen. ${tail}`,
    },
    {
      run: run("r", "A", { steps: [{ name: "Read", state: "done" }, { name: "Classify", state: "next" }] }),
      text: `It's taken out of the line before Classify starts, and the rest of this run won't happen. ${tail}`,
    },
  ])("$text", ({ run, text }) => {
    expect(cancelText(run)).toBe(text);
  });
});

describe("Work Queue views", () => {
  const open = { view: { you: [], runs: [run("r1", "A"), run("r2", "B")] }, open: true, confirming: "r2" };
  it("drops a confirmation whose run left, and closes an emptied panel", () => {
    expect(withView(open, { you: [], runs: [run("r1", "A")] })).toMatchObject({ open: true, confirming: null });
    expect(withView(open, { you: [], runs: [run("r2", "B")] })).toMatchObject({ open: true, confirming: "r2" });
    expect(withView(open, { you: [], runs: [] })).toMatchObject({ open: false, confirming: null });
  });
  it("lets the first event win over a slower first answer", () => {
    const first = new FirstWins();
    expect(first.answerCounts()).toBe(true);
    first.event();
    expect(first.answerCounts()).toBe(false);
  });
});

const NOTICES = [
  "Third-party notices",
  "",
  "DATA",
  "  DB-IP country data",
  "    Licence:    CC BY 4.0",
  "    From:https://db-ip.com",
  "    Texts: T1",
  "SOFTWARE (2)",
  "  react 19.2.0",
  "    Licence: MIT",
  "    Texts: T1,T3",
  "  zustand 5.0.8",
  "    Texts: T2, T3",
  "      deeper lines are ignored",
  "LICENCE TEXTS AND NOTICES",
  "preamble is ignored",
  "=".repeat(20),
  "T1 (react, DB-IP)",
  "=".repeat(20),
  "",
  "Licence one",
  "",
  "-".repeat(30),
  "T2 (zustand)",
  "-".repeat(30),
  "Licence two",
  "-".repeat(30),
  "T3 (react, zustand)",
  "-".repeat(30),
  "Licence three",
].join("\r\n");

describe("notices", () => {
  const parsed = parseNotices(NOTICES)!;

  it("reads entries, detail lines and texts", () => {
    expect(parsed.data).toEqual([{ title: "DB-IP country data", lines: ["Licence: CC BY 4.0", "From:https://db-ip.com"], texts: ["T1"] }]);
    expect(parsed.software.map((e) => [e.title, e.texts])).toEqual([
      ["react 19.2.0", ["T1", "T3"]],
      ["zustand 5.0.8", ["T2", "T3"]],
    ]);
    expect(Object.values(parsed.texts).map((t) => [t.id, t.usedBy, t.body])).toEqual([
      ["T1", "react, DB-IP", "Licence one"],
      ["T2", "zustand", "Licence two"],
      ["T3", "react, zustand", "Licence three"],
    ]);
  });

  it.each([
    { entry: 0, licence: "CC BY 4.0", why: "several spaces after the colon become one" },
  ])("puts the licence beside the title: $why", ({ entry, licence }) => {
    expect(licenceOf(parsed.data[entry])).toBe(licence);
    expect(licenceOf(parsed.software[1])).toBeNull();
  });

  it.each([
    { why: "when the software heading comes first", text: "SOFTWARE (1)\n  x\nDATA\n  y\nLICENCE TEXTS AND NOTICES\n" },
    { why: "without its licence heading", text: NOTICES.replace("LICENCE TEXTS AND NOTICES", "LICENCES") },
    { why: "without a data heading", text: NOTICES.replace("\r\nDATA\r\n", "\r\n") },
  ])("does not parse $why", ({ text }) => {
    expect(parseNotices(text)).toBeNull();
  });

  it.each([
    { query: "", titles: ["react 19.2.0", "zustand 5.0.8"] },
    { query: "  REACT   mit ", titles: ["react 19.2.0"] },
    { query: "react zustand", titles: [] },
    { query: "5.0", titles: ["zustand 5.0.8"] },
  ])("the query “$query” matches $titles", ({ query, titles }) => {
    expect(parsed.software.filter((e) => matches(e, query)).map((e) => e.title)).toEqual(titles);
  });
});

describe("updates", () => {
  const status = (s: Partial<UpdateStatus>): UpdateStatus => ({ endpoint: "http://127.0.0.1/x", sends: [], ...s });
  it.each([
    { s: status({ consent: null }), asks: true },
    { s: status({}), asks: true },
    { s: status({ consent: false }), asks: false },
    { s: status({ consent: true }), asks: false },
    { s: status({ consent: null, unavailable: "Updates are off in this build." }), asks: false },
  ])("asks for consent only when never asked: $s.consent → $asks", ({ s, asks }) => {
    const store = createUpdateStore();
    store.setState({ status: s });
    expect(needsConsent(store.getState())).toBe(asks);
  });

  it("hides the banner for the version put off, and shows a newer one", () => {
    const store = createUpdateStore();
    store.setState({ status: status({ consent: true, found: { version: "0.2.0" } }) });
    expect(bannerVersion(store.getState())).toBe("0.2.0");
    store.setState({ later: ["0.2.0"] });
    expect(bannerVersion(store.getState())).toBeNull();
    store.setState({ status: status({ consent: true, found: { version: "0.2.1" } }) });
    expect(bannerVersion(store.getState())).toBe("0.2.1");
  });

  const refused = "The update couldn't be installed: the signature doesn't match.";
  const held = status({ consent: true, lastCheck: 1_700_000_000, found: { version: "0.2.0" } });
  it.each([
    { when: "the install starts, after its refusal came", events: [{ ...held, installing: true }], kept: true },
    { when: "the install ends, after its refusal came", events: [{ ...held, installing: false }], kept: true },
    { when: "a check is under way", events: [{ ...held, checking: true }], kept: true },
    { when: "a check ended since", events: [{ ...held, checking: true }, { ...held, lastCheck: 1_700_000_600 }], kept: false },
    { when: "a check failed since", events: [{ ...held, lastError: "The update check failed: offline" }], kept: false },
    { when: "a newer version was found", events: [{ ...held, found: { version: "0.2.1" } }], kept: false },
    { when: "checks were switched off", events: [{ ...held, consent: false }], kept: false },
  ])("an announced status keeps the error when $when: $kept", ({ events, kept }) => {
    const store = createUpdateStore();
    store.setState({ status: held, error: refused });
    for (const event of events) store.setState((s) => announced(s, event));
    expect(store.getState().status).toEqual(events[events.length - 1]);
    expect(store.getState().error).toBe(kept ? refused : null);
  });

  it("takes the first announced status in place of the error of a status never read", () => {
    const store = createUpdateStore();
    store.setState({ error: "The Updates state isn't there." });
    store.setState((s) => announced(s, held));
    expect(store.getState()).toMatchObject({ status: held, error: null });
  });

  it.each([
    { p: { downloaded: 1_250_000, total: 20_000_000 }, text: "1.3 of 20.0 MB" },
    { p: { downloaded: 50_000, total: 100_000 }, text: "0.1 of 0.1 MB" },
    { p: { downloaded: 0, total: 4096 }, text: "0 kB of 4 kB" },
    { p: { downloaded: 4096, total: 4096 }, text: "4 kB of 4 kB" },
    { p: { downloaded: 300, total: 99_999 }, text: "1 kB of 100 kB" },
    { p: { downloaded: 0, total: null }, text: "0 kB" },
    { p: { downloaded: 2_000_000, total: null }, text: "2.0 MB" },
  ])("reads progress as $text", ({ p, text }) => {
    expect(megabytes(p)).toBe(text);
  });

  it("takes a download's progress only while the page's install hasn't answered", () => {
    const store = createUpdateStore();
    const event = { downloaded: 4096, total: 4096 };
    store.setState((s) => progressed(s, event));
    expect(store.getState().progress).toBeNull();
    // Install and restart, then its refusal; a progress event of the download comes after it.
    store.setState({ progress: { downloaded: 0, total: null } });
    store.setState((s) => progressed(s, { downloaded: 2048, total: 4096 }));
    expect(store.getState().progress).toEqual({ downloaded: 2048, total: 4096 });
    store.setState({ progress: null, error: "The update couldn't be installed: it was signed with another key." });
    store.setState((s) => progressed(s, event));
    expect(store.getState()).toMatchObject({ progress: null, error: "The update couldn't be installed: it was signed with another key." });
  });
});

describe("on-screen reports", () => {
  const reporter = () => {
    const sent: boolean[] = [];
    const r = new OnScreenReporter((on) => {
      sent.push(on);
      return Promise.resolve();
    });
    return { r, sent };
  };

  it.each([
    { name: "switching to Pipelines reports once", steps: [["processes", true], ["pipelines", true]], sent: [true, false] },
    {
      name: "hiding and showing in This computer reports twice",
      steps: [["processes", true], ["processes", false], ["processes", true]],
      sent: [true, false, true],
    },
    {
      name: "repeated switches within Pipelines send nothing more",
      steps: [["pipelines", true], ["pipelines", false], ["pipelines", true]],
      sent: [false],
    },
  ] as const)("$name", ({ steps, sent: expected }) => {
    const { r, sent } = reporter();
    for (const [view, visible] of steps) r.update(view, visible);
    expect(sent).toEqual(expected);
  });

  it("writes a failure to the console with its prefix", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    new OnScreenReporter(() => Promise.reject("no window")).update("processes", true);
    await Promise.resolve();
    await Promise.resolve();
    expect(error).toHaveBeenCalledWith("background_set_on_screen:", "no window");
    error.mockRestore();
  });
});
