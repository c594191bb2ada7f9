// Text from outside (error sentences, names, notes, model answers, service
// data) is shown as text; no page source may hand anything to the HTML parser.
import { describe, expect, it } from "vitest";

import indexHtml from "../index.html?raw";

const sources = import.meta.glob<string>("./**/*.{ts,tsx,js,jsx,mjs,html,css}", {
  query: "?raw",
  import: "default",
  eager: true,
});

// Spelled in pieces so that this file does not find itself.
const forbidden = [
  ["dangerously", "SetInnerHTML"],
  ["inner", "HTML"],
  ["outer", "HTML"],
  ["insertAdjacent", "HTML"],
].map((parts) => parts.join(""));

const htmlSinks = (text: string) => forbidden.filter((word) => text.includes(word));

describe("page sources", () => {
  it("finds each way of handing text to the HTML parser", () => {
    expect(htmlSinks(`el.${forbidden[1]} = x; <div ${forbidden[0]}={{ __html: x }} />`)).toEqual(forbidden.slice(0, 2));
    expect(htmlSinks("el.textContent = x")).toEqual([]);
  });

  it("never render outside text as HTML", () => {
    const files = { ...sources, "../index.html": indexHtml };
    expect(Object.keys(files).length).toBeGreaterThan(10);
    const found = Object.entries(files).flatMap(([file, text]) => htmlSinks(text).map((word) => `${file}: ${word}`));
    expect(found).toEqual([]);
  });
});
