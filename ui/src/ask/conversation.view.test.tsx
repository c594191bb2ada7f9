// @vitest-environment happy-dom
// The machine conversation drawn by React: "Ask a smarter model" stays where
// it was drawn while the local AI checks for actions and its answer comes, so
// a click aimed at it as the check ends still lands on it.
import { act } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, describe, expect, it } from "vitest";

import type { Suggestions } from "../actions/store";
import { mockBridge } from "../testing/mockBridge";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

Object.defineProperty(window, "vantrel", { value: mockBridge("main"), configurable: true });
const { Conversation } = await import("./Conversation");
const { ask } = await import("./store");
const { actions } = await import("../actions/store");

const where = { topic: "machine", scope: null, scopeName: null, editing: null } as const;
const PROPOSAL = { id: "p1", title: "Quit Firefox", risk: "medium", reason: "It uses most of the processor.", effect: "Firefox quits." };

let unmount = () => {};
afterEach(() => unmount());

describe("Ask a smarter model under an answer", () => {
  it.each<[string, Suggestions, string]>([
    ["no actions", { kind: "done", proposals: [], note: null }, ""],
    ["a note", { kind: "done", proposals: [], note: "Nothing to do here." }, "Nothing to do here."],
    ["a card", { kind: "done", proposals: [PROPOSAL], note: null }, "Quit Firefox"],
    ["a failed check", { kind: "error", error: "offline" }, "Couldn't suggest actions."],
  ])("has nothing drawn above it come or go when the check ends in %s", (_name, ended, shown) => {
    ask().store.setState({
      turns: [
        { id: "q1", role: "user", content: "Why is my computer slow?", topic: "machine" },
        { id: "a1", role: "assistant", content: "Firefox is using most of the processor.", topic: "machine" },
      ],
    });
    actions().store.setState({ byTurn: { a1: { kind: "loading" } } });
    const host = document.createElement("div");
    document.body.append(host);
    const root = createRoot(host);
    unmount = () => {
      act(() => root.unmount());
      host.remove();
    };
    act(() => root.render(<Conversation where={where} />));
    const turn = host.querySelector(".turn.assistant")!;
    const smarter = turn.querySelector("button.smarter")!;
    // What the turn draws above the button, in document order: each element
    // before it (its own containers left out) with a leaf's text.
    const above = () => {
      const all = Array.from(turn.querySelectorAll("*"));
      return all
        .slice(0, all.indexOf(smarter))
        .filter((el) => !el.contains(smarter))
        .map((el) => `${el.tagName}.${el.className}:${el.childElementCount ? "" : el.textContent}`);
    };
    const before = above();
    expect(turn.textContent).toContain("Checking whether Vantrel can help with this…");

    act(() => actions().store.setState({ byTurn: { a1: ended } }));

    expect(turn.textContent).not.toContain("Checking whether Vantrel can help with this…");
    expect(turn.textContent).toContain(shown);
    expect(turn.querySelector("button.smarter")).toBe(smarter);
    expect(above()).toEqual(before);
  });
});
