// For each selector read from standard input (one a line), the texts of the
// elements cheerio picks from the page, white space removed, as JSON lines.
import { readFileSync } from "node:fs";
import * as cheerio from "cheerio";

// A page's text leaves out what no reader sees: elements skipped inside a
// picked element, and all of a picked element of the second kind.
const SKIPPED = new Set(["svg", "head", "style", "script", "noscript", "template"]);
const EMPTY_WHEN_PICKED = new Set(["style", "script", "noscript", "template"]);

function textOf(node) {
  let out = "";
  for (const kid of node.children ?? []) {
    if (kid.type === "text") out += kid.data;
    else if (kid.type === "cdata") out += textOf(kid);
    else if (["tag", "script", "style"].includes(kid.type) && !SKIPPED.has(kid.name)) out += textOf(kid);
  }
  return out;
}

const $ = cheerio.load(readFileSync(process.argv[2], "utf8"));
const selectors = readFileSync(0, "utf8").split("\n").filter((line) => line.trim() !== "");
for (const selector of selectors) {
  const picked = $(selector).toArray();
  const texts = picked.map((el) => (EMPTY_WHEN_PICKED.has(el.name) ? "" : textOf(el)).replace(/\s+/gu, ""));
  console.log(JSON.stringify({ selector, texts }));
}
