// The road to a Google account that tests walk as a user would: a
// certificate for Google's names (and the test's other services), npm
// oauth2-mock-server as Google's sign-in for Lee, the user's own client
// typed into Accounts, and each sign-in the program hands to the test's
// browser carried back to it. Also an email list made in its panel.
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { readFileSync } from "node:fs";
import { join } from "node:path";

import { fetchPeer, getLocal, jsonPeer } from "./sign_in.mjs";
import { clickNamed, css, textOf, typeLabelled, waitFor } from "./ui.mjs";

const here = new URL(".", import.meta.url).pathname;
export const GOOGLE_CLIENT = "123456789012-vantrele2e.apps.googleusercontent.com";
export const GOOGLE_SECRET = "GOCSPX-e2e-client-secret-4f3e2d1c";
const GOOGLE_HOSTS = ["accounts.google.com", "oauth2.googleapis.com", "openidconnect.googleapis.com"];

// Google's sign-in on loopback, with a certificate in `work` for its names
// and `others`. The caller ends `child`.
export async function googlePeer(work, others = []) {
  const hosts = [...GOOGLE_HOSTS, ...others];
  const key = join(work, "key.pem");
  const ca = join(work, "cert.pem");
  execFileSync("openssl", ["req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", ca,
    "-days", "2", "-subj", "/CN=vantrel-e2e", "-addext", `subjectAltName=${hosts.map((h) => `DNS:${h}`).join(",")}`], { stdio: "ignore" });
  const child = spawn("node", ["provider_sign_in.mjs", key, ca], { cwd: join(here, "../account_peers"), stdio: ["pipe", "pipe", "inherit"] });
  const peer = jsonPeer(child);
  const { ports } = await peer.next((l) => l.ports);
  peer.tell({ person: { sub: "lee-1", email: "lee@example.com" } });
  const routes = [`oauth2.googleapis.com=${ports.google}`, `openidconnect.googleapis.com=${ports.google}`];
  return { child, peer, ports, ca, routes, tls: { key: readFileSync(key), cert: readFileSync(ca) } };
}

// The program opens Google's page; the browser comes back to the program's own address.
export async function signInThroughTheBrowser(session, google, opened, start) {
  const asked = opened().length;
  await start();
  const address = await waitFor(session, "the browser is sent to Google", async () => opened()[asked]);
  const redirect = await fetchPeer(address, google.ports.google, google.ca);
  assert.equal(redirect.status, 302, JSON.stringify(redirect));
  await getLocal(redirect.location);
}

export const googleSection = "[data-panel='accounts'] [data-provider=\"google\"]";

export async function openGoogleAccounts(session) {
  await clickNamed(session, "Accounts", ".pl-sidebar");
  const head = await waitFor(session, "Google's section", async () => (await session.findElements(css(`${googleSection} .ac-head`)))[0]);
  if ((await head.getAttribute("aria-expanded")) !== "true") await head.click();
}

// Lee, signed in through the user's own Google client typed into Accounts.
export async function addOwnClientAccount(session, google, opened) {
  await openGoogleAccounts(session);
  await clickNamed(session, "Personal Gmail", googleSection);
  await typeLabelled(session, "Client ID", GOOGLE_CLIENT, googleSection);
  await typeLabelled(session, "Client secret", GOOGLE_SECRET, googleSection);
  await clickNamed(session, "Save", googleSection);
  await waitFor(session, "the client is saved", async () => (await textOf(session, googleSection)).includes("Saved."));
  await signInThroughTheBrowser(session, google, opened, () => clickNamed(session, "Add a Google account", googleSection));
  await waitFor(session, "Lee's card says Connected", async () => /Lee[\s\S]*Connected/.test(await textOf(session, `${googleSection} [data-account]`)));
}

export async function makeEmailList(session, name, people) {
  const lists = "[data-panel='lists']";
  await clickNamed(session, "Email lists", ".pl-sidebar");
  await clickNamed(session, "New email list", lists);
  await typeLabelled(session, "Name", name, lists);
  await (await session.findElement(css(`${lists} textarea`))).click();
  await session.actions({ async: true }).sendKeys(people.join(", ")).perform();
  await waitFor(session, "the list understands everyone", async () => (await textOf(session, `${lists} .li-status`)) === `${people.length} people understood`);
  await clickNamed(session, "Add list", lists);
  await waitFor(session, "the list's row", async () => new RegExp(`${name}\\s*${people.length} people`).test(await textOf(session, `${lists} [data-email-list]`)));
}
