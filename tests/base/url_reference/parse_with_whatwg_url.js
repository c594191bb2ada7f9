// Reads a JSON array of [input] or [input, base] cases on standard input and
// prints, for each, the parts whatwg-url's URL gives, or null when it refuses.
"use strict";
const { URL } = require("whatwg-url");

let input = "";
process.stdin.setEncoding("utf8");
process.stdin.on("data", (chunk) => (input += chunk));
process.stdin.on("end", () => {
  const parts = JSON.parse(input).map(([text, base]) => {
    try {
      const url = base === undefined ? new URL(text) : new URL(text, base);
      const { href, origin, protocol, username, password, host, hostname, port, pathname, search, hash } = url;
      return { href, origin, protocol, username, password, host, hostname, port, pathname, search, hash };
    } catch {
      return null;
    }
  });
  process.stdout.write(JSON.stringify(parts));
});
