// @vitest-environment happy-dom
// An answer as the page draws it: elements made from its text, never markup.
import { act } from "react";
import { createRoot } from "react-dom/client";
import { describe, expect, it } from "vitest";

import { Answer } from "./Answer";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

function draw(text: string) {
  const host = document.createElement("div");
  const root = createRoot(host);
  act(() => root.render(<Answer text={text} />));
  return { host, again: (next: string) => act(() => root.render(<Answer text={next} />)), root };
}

describe("an answer on the page", () => {
  it("shows markup as the text it is", () => {
    const { host, root } = draw('<script>window.hit = 1</script> **<img src=x onerror="alert(1)">**');
    expect(host.querySelectorAll("script, img").length).toBe(0);
    expect(host.querySelector("strong")?.textContent).toBe('<img src=x onerror="alert(1)">');
    expect(host.textContent).toBe('<script>window.hit = 1</script> <img src=x onerror="alert(1)">');
    act(() => root.unmount());
  });

  it("keeps the drawn elements of finished blocks while it grows", () => {
    const { host, again, root } = draw("## Top\n- one\n- two\n\nMore");
    const heading = host.querySelector(".answer-heading");
    expect([...host.querySelectorAll("li")].map((li) => li.textContent)).toEqual(["one", "two"]);
    again("## Top\n- one\n- two\n\nMore text that streams in");
    expect(host.querySelector(".answer-heading")).toBe(heading);
    expect(host.querySelector(".answer > :last-child > p:last-child")?.textContent).toBe("More text that streams in");
    act(() => root.unmount());
  });
});
