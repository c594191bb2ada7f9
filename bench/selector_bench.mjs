// cheerio's time for the same work as selector_bench: load the page, then
// each selector's elements and their texts. Prints the best of three in ms.
import { createRequire } from "node:module";
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { dirname, join } from "node:path";

const here = dirname(fileURLToPath(import.meta.url));
const require = createRequire(join(here, "..", "tests", "web", "watch", "package.json"));
const cheerio = require("cheerio");
const page = readFileSync(process.argv[2], "utf8");
const selectors = readFileSync(process.argv[3], "utf8").split("\n").filter((s) => s !== "");
let best = Infinity;
let picked = 0;
for (let round = 0; round < 3; round++) {
  const start = process.hrtime.bigint();
  const $ = cheerio.load(page);
  picked = 0;
  for (const selector of selectors) {
    picked += $(selector).toArray().map((el) => $(el).text()).length;
  }
  best = Math.min(best, Number(process.hrtime.bigint() - start) / 1e6);
}
console.log(best, picked);
