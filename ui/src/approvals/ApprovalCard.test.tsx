// @vitest-environment happy-dom
// What each waiting card sends when it is decided, after the edits a person made.
import { act } from "react";
import { createRoot } from "react-dom/client";
import { describe, expect, it } from "vitest";

import type { Approval, DecidedApproval } from "./approval";
import { ApprovalCard, DecidedCard } from "./ApprovalCard";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const base = { id: "a1", workflowId: "w", workflowName: "Pipeline 1", title: "Go?", message: "", requestedAt: Date.now(), expiresAt: Date.now() + 60000 };

function draw(approval: Approval | DecidedApproval) {
  const sent: unknown[][] = [];
  const host = document.createElement("div");
  document.body.append(host);
  const root = createRoot(host);
  act(() =>
    root.render(
      "decidedAt" in approval ? (
        <DecidedCard decided={approval as DecidedApproval} now={Date.now()} openLink={async () => null} />
      ) : (
        <ApprovalCard
          approval={approval}
          now={Date.now()}
          decide={async (...args) => {
            sent.push(args);
            return null;
          }}
          openLink={async () => null}
        />
      ),
    ),
  );
  const button = (text: string) => [...host.querySelectorAll("button")].find((b) => b.textContent === text) as HTMLButtonElement | undefined;
  const click = async (text: string) => {
    const b = button(text);
    if (!b) throw new Error(`no button ${text}: ${[...host.querySelectorAll("button")].map((x) => x.textContent)}`);
    await act(async () => b.click());
  };
  const type = (label: string, text: string) => {
    const field = [...host.querySelectorAll("label")].find((l) => l.querySelector("span")?.textContent === label)?.querySelector("input, textarea") as HTMLInputElement;
    const setter = Object.getOwnPropertyDescriptor(Object.getPrototypeOf(field), "value")!.set!;
    act(() => {
      setter.call(field, text);
      field.dispatchEvent(new Event("input", { bubbles: true }));
    });
  };
  const buttons = () => [...host.querySelectorAll("button")].map((b) => b.textContent);
  return { host, sent, button, buttons, click, type, end: () => act(() => root.unmount()) };
}

describe("a waiting card", () => {
  it("a plain one sends its fields typed back, and nothing without edits", async () => {
    const card = draw({ ...base, data: { path: "/tmp/a", count: 3, on: true } });
    await card.click("Approve");
    card.type("count", "abc");
    card.type("on", "False");
    expect(card.button("Approve with edits")).toBeTruthy();
    await card.click("Approve with edits");
    expect(card.sent).toEqual([[true], [true, { path: "/tmp/a", count: "abc", on: false }]]);
    await card.click("Undo edits");
    expect(card.button("Approve")).toBeTruthy();
    await card.click("Reject");
    expect(card.sent[2]).toEqual([false]);
    card.end();
  });

  it("a list shows as JSON without fields, edits as JSON, and refuses invalid JSON", async () => {
    const card = draw({ ...base, data: [1, 2] });
    expect(card.host.querySelectorAll("input").length).toBe(0);
    expect(card.host.querySelector(".ap-data")?.textContent).toBe("[\n  1,\n  2\n]");
    await card.click("Edit as JSON");
    card.type("Data to pass on (JSON)", "[1, ");
    await card.click("Approve with edits");
    expect(card.sent).toEqual([]);
    expect(card.host.textContent).toMatch(/That isn't valid JSON: /);
    card.type("Data to pass on (JSON)", "[1, 2, 3]");
    await card.click("Approve with edits");
    expect(card.sent).toEqual([[true, [1, 2, 3]]]);
    card.end();
  });

  it("an e-mail list sends the data with the edited subject and body", async () => {
    const list = { name: "Team", count: 3, shown: ["Ann", "Bo"], more: 1, mode: "each" };
    const card = draw({ ...base, data: { list, subject: "Hi", body: "Hello {{recipient.name}}" } });
    expect(card.host.querySelector(".ap-list-line")?.textContent).toBe("3 people on “Team”: 3 separate emails");
    expect(card.host.querySelector(".ap-names")?.textContent).toBe("Ann, Bo and 1 more");
    card.type("Subject", "News");
    await card.click("Send edited email to 3");
    expect(card.sent).toEqual([[true, { list, subject: "News", body: "Hello {{recipient.name}}" }]]);
    await card.click("Don’t send");
    expect(card.sent[1]).toEqual([false]);
    card.end();
  });

  it("a list send says who gets it once, and offers no Open, waiting or decided", () => {
    const list = { name: "Release", count: 3, shown: ["ann@example.org", "bob@example.org"], more: 1, mode: "bcc" };
    const asked = {
      ...base,
      title: "Send this email to the list “Release”?",
      message: "To 3 people on “Release”: one email with everyone in Bcc.",
      data: { list, subject: "New image", body: "acme/api:latest" },
    };
    const waiting = draw(asked);
    expect(waiting.host.querySelector(".ap-message")?.textContent).toBe(asked.message);
    expect(waiting.host.querySelector(".ap-list-line")).toBeNull();
    expect(waiting.host.querySelector(".ap-names")?.textContent).toBe("ann@example.org, bob@example.org and 1 more");
    expect(waiting.buttons()).toEqual(["Send to 3", "Don’t send"]);
    waiting.end();
    const decided = draw({ ...asked, decidedAt: Date.now(), outcome: "approved" });
    expect(decided.buttons()).toEqual([]);
    decided.end();
    // A plain step's page can come later, so its Open stays, greyed until then.
    const plain = draw({ ...base, data: null });
    expect(plain.button("Open")?.disabled).toBe(true);
    plain.end();
  });

  it("a cloud send sends the text, edited or as prepared", async () => {
    const cloud = { company: "Anthropic", modelLabel: "Claude", authLabel: "API key", estimatedInputTokens: 9, estimatedInputCostUsd: null, redactions: [], text: "hello", warnings: ["It holds a path."], system: "Be brief.", dataNote: "" };
    const card = draw({ ...base, data: null, cloud });
    expect(card.host.textContent).toMatch(/Goes to Anthropic \(Claude\) · API key/);
    await card.click("Send");
    await card.click("Show the instructions sent with it");
    expect(card.host.textContent).toMatch(/Be brief\./);
    await card.click("Edit");
    card.type("Text to send", "hello there");
    await card.click("Send edited text");
    await card.click("Cancel");
    expect(card.sent).toEqual([[true, { text: "hello" }], [true, { text: "hello there" }], [false]]);
    card.end();
  });
});
