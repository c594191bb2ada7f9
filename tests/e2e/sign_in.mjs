// What tests that sign accounts in share: peers that speak JSON lines, the
// user's browser as a program of the test's own that writes down each
// address it is handed, and the requests that carry a sign-in page's answer
// back to the program.
import { chmodSync, existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { request as httpGet } from "node:http";
import { request as httpsRequest } from "node:https";
import { join } from "node:path";
import readline from "node:readline";
import { setTimeout as sleep } from "node:timers/promises";

import { deadline } from "./driver.mjs";

// A child that prints JSON lines: its next line of a kind, and commands to it.
export function jsonPeer(child) {
  const lines = [];
  const waiting = [];
  readline.createInterface({ input: child.stdout }).on("line", (line) => {
    let value;
    try {
      value = JSON.parse(line);
    } catch {
      value = { text: line };
    }
    lines.push(value);
    for (const w of waiting.splice(0)) w();
  });
  return {
    lines,
    tell: (command) => child.stdin.write(JSON.stringify(command) + "\n"),
    async next(test) {
      for (;;) {
        const i = lines.findIndex(test);
        if (i >= 0) return lines.splice(i, 1)[0];
        if (Date.now() > deadline) throw new Error(`no line from the peer: ${JSON.stringify(lines.slice(-5))}`);
        await Promise.race([new Promise((r) => waiting.push(r)), sleep(200)]);
      }
    },
  };
}

// The default handler of https addresses in this home: a script writing
// each address to `work`/opened. Answers the addresses handed to it so far.
export function installTestBrowser(work) {
  const apps = join(process.env.XDG_DATA_HOME, "applications");
  mkdirSync(apps, { recursive: true });
  mkdirSync(process.env.XDG_CONFIG_HOME, { recursive: true });
  writeFileSync(join(work, "browser"), `#!/bin/sh\nprintf '%s\\n' "$1" >> "${join(work, "opened")}"\n`);
  chmodSync(join(work, "browser"), 0o755);
  writeFileSync(join(apps, "vantrel-test-browser.desktop"), `[Desktop Entry]\nType=Application\nName=Test browser\nExec=${join(work, "browser")} %u\nMimeType=x-scheme-handler/https;\nNoDisplay=true\n`);
  writeFileSync(join(process.env.XDG_CONFIG_HOME, "mimeapps.list"), "[Default Applications]\nx-scheme-handler/https=vantrel-test-browser.desktop\n");
  return () => (existsSync(join(work, "opened")) ? readFileSync(join(work, "opened"), "utf8").split("\n").filter(Boolean) : []);
}

// An HTTPS request to a peer by the name the program uses, at its loopback
// port, trusting the certificate in the file `ca`.
export function fetchPeer(address, port, ca) {
  const url = new URL(address);
  return new Promise((resolve, reject) => {
    const req = httpsRequest(
      { host: "127.0.0.1", port, path: url.pathname + url.search, servername: url.hostname, headers: { host: url.hostname }, ca: readFileSync(ca) },
      (res) => {
        res.resume();
        resolve({ status: res.statusCode, location: res.headers.location });
      },
    );
    req.on("error", reject);
    req.end();
  });
}

export const getLocal = (address) =>
  new Promise((resolve, reject) => {
    httpGet(address, (res) => {
      let body = "";
      res.on("data", (c) => (body += c));
      res.on("end", () => resolve({ status: res.statusCode, body }));
    })
      .on("error", reject)
      .end();
  });
