// For each selector read from standard input (one a line), the texts of the
// elements cheerio picks from the page, white space removed, as JSON lines.
import { readFileSync } from "node:fs";
import * as cheerio from "cheerio";

const $ = cheerio.load(readFileSync(process.argv[2], "utf8"));
const selectors = readFileSync(0, "utf8").split("\n").filter((line) => line.trim() !== "");
for (const selector of selectors) {
  const texts = $(selector).toArray().map((el) => $(el).text().replace(/\s+/gu, ""));
  console.log(JSON.stringify({ selector, texts }));
}
