// The Accounts panel's rules as tables: initials, expiry texts and the
// three-day rule, articles, numbered help, addresses in help, field limits,
// section folding, the order of the ways in, renewal, and the Gmail-reading
// steps that follow a new sign-in.
import { describe, expect, it } from "vitest";

import { providerEntry } from "../testing/accounts";
import { at, catalogue, edge } from "../testing/catalogue";
import { pipelineOf } from "../testing/pipelines";
import type { Account } from "../types/pipelines";
import { moveGmailReaders } from "./allow";
import { endsSoon, expiryLine, expiryText, madeBy, RENEW_LABELS, statusDot, wantsRenewal } from "./cards";
import { byAddress, googleTasks } from "./google";
import { helpPieces, numberedHelp } from "./help";
import { CODE_MAX } from "./OAuthSignIn";
import { clip } from "./parts";
import { waysIn } from "./providers";
import { allOccur, searchWords, sectionOpen } from "./search";
import { addAccountLabel, article, initials, tokenPageName } from "./words";

const HOUR = 3_600_000;
const NOW = 1_800_000_000_000;

const account = (extra: Partial<Account> = {}): Account => ({
  id: "a1",
  provider: "google",
  displayName: "Ada Lovelace",
  email: "ada@example.org",
  scopes: [],
  status: "connected",
  ownClient: false,
  ...extra,
});

describe("initials", () => {
  it.each([
    ["Ada Lovelace", "AL"],
    ["j.doe@x.org", "JD"],
    ["", "?"],
    ["   ", "?"],
    ["cher", "C"],
    ["émile zola", "ÉZ"],
    ["@vantrel_bot", "V"],
    ["Ann Lee Smith", "AL"],
    ["Production (ReadOnlyAccess)", "PR"],
    ["— Lee", "L"],
  ])("%j reads %j", (name, expected) => expect(initials(name)).toBe(expected));
});

describe("a sign-in that ends", () => {
  it.each([
    [-1, "Sign-in has ended"],
    [0, "Sign-in has ended"],
    [30 * 60_000, "Sign-in ends within the hour"],
    [HOUR, "Sign-in ends in 1 hour"],
    [5 * HOUR, "Sign-in ends in 5 hours"],
    [47 * HOUR, "Sign-in ends in 47 hours"],
    [48 * HOUR, "Sign-in ends in 2 days"],
    [3 * 24 * HOUR, "Sign-in ends in 3 days"],
  ])("%d ms before its end reads %j", (left, text) => expect(expiryText(left)).toBe(text));

  it.each([
    [71, "soon", "Ends soon", true],
    [72, "soon", "Ends soon", true],
    [73, "ok", "Connected", false],
  ])("%d hours before its end the dot is %s", (hours, tone, label, soon) => {
    const a = account({ signInExpiresAt: NOW + hours * HOUR });
    expect(statusDot(a, NOW)).toMatchObject({ tone, label });
    expect(endsSoon(a, NOW)).toBe(soon);
    expect(wantsRenewal(a, NOW)).toBe(soon);
  });

  it("says when it ends, and what the user does about it", () => {
    expect(statusDot(account({ signInExpiresAt: NOW + 5 * HOUR }), NOW).title).toBe("Sign-in ends in 5 hours. Sign in again to keep it working.");
    expect(expiryLine(account({ signInExpiresAt: NOW + 5 * 24 * HOUR }), NOW)).toBe("Sign-in ends in 5 days. Vantrel will remind you.");
    expect(expiryLine(account({ signInExpiresAt: NOW + 2 * HOUR }), NOW)).toBe("Sign-in ends in 2 hours. Sign in again to keep it working.");
    expect(expiryLine(account(), NOW)).toBeNull();
  });

  it("a sign-in the service refused says so, with its own message or the default", () => {
    expect(statusDot(account({ status: "needsRelogin", statusMessage: "Google refused the refresh." }), NOW)).toEqual({
      tone: "again",
      label: "Sign in again",
      title: "Google refused the refresh.",
    });
    expect(statusDot(account({ status: "needsRelogin", statusMessage: null }), NOW).title).toBe("Needs you to sign in again");
  });

  it("80 file picks ask for a new sign-in, 79 don't", () => {
    expect(wantsRenewal(account({ picksSinceSignIn: 79 }), NOW)).toBe(false);
    expect(wantsRenewal(account({ picksSinceSignIn: 80 }), NOW)).toBe(true);
  });
});

describe("articles", () => {
  it.each([
    ["AWS", "an"],
    ["Trello", "a"],
    ["HTTP", "an"],
    ["FTP", "an"],
    ["Asana", "an"],
    ["Outlook", "an"],
    ["Google", "a"],
    ["X", "an"],
    ["GitHub", "a"],
    ["SQL Server", "an"],
    ["NAS", "an"],
    ["UPS", "a"],
    ["Docker Hub", "a"],
  ])("%s takes %s", (name, expected) => expect(article(name)).toBe(expected));

  it("names the button by it", () => {
    expect(addAccountLabel("AWS")).toBe("Add an AWS account");
    expect(addAccountLabel("Google")).toBe("Add a Google account");
  });

  it.each([
    ["trello", "Power-Up admin page"],
    ["jira", "API tokens page"],
    ["linear", "security settings"],
    ["fastmail", "security settings"],
    ["github", "developer settings"],
  ])("%s's token page is its %s", (provider, page) => expect(tokenPageName(provider)).toBe(page));
});

describe("numbered help", () => {
  it.each([
    [
      "Do this. 1. Open it. 2. Copy the token. 3. Paste it.",
      { intro: "Do this.", steps: ["Open it.", "Copy the token.", "Paste it."] },
    ],
    ["1. Open it. 2. Paste it.", { intro: "", steps: ["Open it.", "Paste it."] }],
    // A gap in the numbers, one step only, or a number that isn't first: plain text.
    ["Do this. 1. Open it. 3. Paste it.", null],
    ["Do this. 1. Open it.", null],
    ["Do this. 2. Open it. 3. Paste it.", null],
    ["Costs $0.001 a call. Paste it.", null],
    ["No steps at all.", null],
  ])("%j", (text, expected) => expect(numberedHelp(text)).toEqual(expected));

  it("keeps the steps of a real help text whole", () => {
    const help = numberedHelp(
      "X charges for its API per request. 1. At console.x.com, create an app (a mention costs $0.001, a post $0.015). 2. Add the callback http://127.0.0.1:47823/oauth/callback exactly. 3. Paste it here.",
    );
    expect(help?.steps).toEqual([
      "At console.x.com, create an app (a mention costs $0.001, a post $0.015).",
      "Add the callback http://127.0.0.1:47823/oauth/callback exactly.",
      "Paste it here.",
    ]);
  });
});

describe("addresses in help", () => {
  it.each([
    ["Open https://x.org/a.", [{ text: "Open " }, { address: "https://x.org/a" }, { text: "." }]],
    ["(https://x.org/b), then", [{ text: "(" }, { address: "https://x.org/b" }, { text: "), then" }]],
    ["See https://x.org/c;", [{ text: "See " }, { address: "https://x.org/c" }, { text: ";" }]],
    ["At https://x.org/d: go", [{ text: "At " }, { address: "https://x.org/d" }, { text: ": go" }]],
    ["https://a.org, https://b.org", [{ address: "https://a.org" }, { text: ", " }, { address: "https://b.org" }]],
    ["http://127.0.0.1/cb stays text", [{ text: "http://127.0.0.1/cb stays text" }]],
    ["A bare https:// is text.", [{ text: "A bare https:// is text." }]],
  ])("%j", (text, pieces) => expect(helpPieces(text)).toEqual(pieces));
});

describe("field limits", () => {
  it("a pasted code of 2,001 characters is cut at 2,000", () => {
    const code = "c".repeat(2_001);
    expect(clip(code, CODE_MAX)).toHaveLength(2_000);
    expect(clip("short", CODE_MAX)).toBe("short");
  });
});

describe("searching and folding", () => {
  it("every word must occur, in any case", () => {
    expect(allOccur(searchWords("  GMAIL  google "), ["Google", "Gmail new email"])).toBe(true);
    expect(allOccur(searchWords("gmail slack"), ["Google", "Gmail"])).toBe(false);
  });

  it.each([
    [{ remembered: undefined, hasAccounts: true, searching: false, closedInSearch: false }, true],
    [{ remembered: undefined, hasAccounts: false, searching: false, closedInSearch: false }, false],
    [{ remembered: true, hasAccounts: false, searching: false, closedInSearch: false }, true],
    [{ remembered: false, hasAccounts: true, searching: false, closedInSearch: false }, false],
    [{ remembered: false, hasAccounts: false, searching: true, closedInSearch: false }, true],
    [{ remembered: true, hasAccounts: true, searching: true, closedInSearch: true }, false],
  ])("%j opens: %s", (state, open) => expect(sectionOpen(state)).toBe(open));
});

const token = { createUrl: "", help: "", tokenLabel: "Token", keyLabel: null, siteLabel: null };

describe("the ways into a section, in order", () => {
  it.each([
    ["OAuth only, no client", providerEntry({ oauth: true }), ["oauth", "noClient", "ownClient"]],
    ["OAuth only, Vantrel's client", providerEntry({ oauth: true, clientSource: "builtin" }), ["oauth", "ownClient"]],
    ["tokens, OAuth without a client", providerEntry({ oauth: true, tokenSignIn: token }), ["token", "ownClient"]],
    ["tokens, OAuth with the user's client", providerEntry({ oauth: true, tokenSignIn: token, clientSource: "own" }), ["token", "oauth", "ownClient"]],
    ["tokens, OAuth with Vantrel's client", providerEntry({ oauth: true, tokenSignIn: token, clientSource: "builtin" }), ["oauth", "token", "ownClient"]],
    ["a bot with a webhook", providerEntry({ botToken: { createUrl: "", help: "", webhookHelp: "w" } }), ["bot", "webhook"]],
    ["Slack", providerEntry({ appTokens: { appsUrl: "", help: "" } }), ["slack"]],
    ["tokens only", providerEntry({ tokenSignIn: token }), ["token"]],
  ])("%s", (_, p, ways) => expect(waysIn(p)).toEqual(ways));
});

describe("renewing an account by how it was made", () => {
  it.each([
    [{ provider: "mail", scopes: ["mail:custom"] }, "Paste a new password"],
    [{ provider: "slack", scopes: ["bot:chat:write"] }, "Paste new tokens"],
    [{ provider: "discord", scopes: ["discord:webhook"] }, "Paste a new webhook URL"],
    [{ provider: "discord", scopes: ["discord:bot"] }, "Paste a new token"],
    [{ provider: "telegram", scopes: ["telegram:bot"] }, "Paste a new token"],
    [{ provider: "aws", scopes: ["aws:read", "aws:keys"] }, "Paste a new access key"],
    [{ provider: "aws", scopes: ["aws:read", "aws:sso"] }, "Sign in again"],
    [{ provider: "trello", scopes: ["default"] }, "Paste a new token"],
    [{ provider: "asana", scopes: ["openid", "tasks:read"] }, "Sign in again"],
  ])("%j: %s", (a, label) => expect(RENEW_LABELS[madeBy(account(a))]).toBe(label));
});

describe("Google's sign-ins by address", () => {
  it("keeps Vantrel's client, the user's own and the earlier ones apart", () => {
    const rows = byAddress([
      account({ id: "v", addressKey: "ada" }),
      account({ id: "o", addressKey: "ada", ownClient: true }),
      account({ id: "e", addressKey: "ada", ownClient: true, earlierClient: true }),
      account({ id: "b", addressKey: "bob", email: "bob@example.org" }),
    ]);
    expect(rows.map((r) => [r.email, r.builtin?.id ?? null, r.own?.id ?? null, r.earlier.map((a) => a.id)])).toEqual([
      ["ada@example.org", "v", "o", ["e"]],
      ["bob@example.org", "b", null, []],
    ]);
  });
});

describe("what a Google sign-in may do, as its row says it", () => {
  const g = (name: string) => `https://www.googleapis.com/auth/${name}`;
  it.each([
    ["only who it is", ["openid", "email", "profile", g("userinfo.email")], ""],
    ["sending alone, granted after a sign-in", ["openid", g("gmail.send")], "sending mail"],
    ["reading only", [g("gmail.readonly")], "reading Gmail"],
    ["Gmail's modify, which also sends", [g("gmail.modify")], "reading Gmail, drafts, sending mail"],
    ["the whole mailbox", ["https://mail.google.com/"], "reading Gmail, drafts, sending mail"],
    ["Vantrel's client's tasks", [g("calendar.events.owned"), g("drive.file"), g("gmail.send")], "Calendar, Drive, Sheets, Docs, sending mail"],
    ["reading Gmail and then sending", [g("gmail.readonly"), g("gmail.send")], "reading Gmail, sending mail"],
    ["Google Cloud's reads", [g("cloud-platform.read-only"), g("logging.read"), g("run.readonly")], "Google Cloud"],
  ])("%s", (_, scopes, tasks) => expect(googleTasks(scopes)).toBe(tasks));
});

describe("Gmail-reading steps after another account signs in", () => {
  const reader = "gmail.trigger.new_email";
  const calendar = "calendar.action.create_event";
  it("a reader's own choice moves; a send step's stays", () => {
    const w = pipelineOf([at("r", reader, 0, 0, { accountRef: "old" }), at("c", calendar, 0, 0, { accountRef: "old" })]);
    const moved = moveGmailReaders(catalogue, w, "old", "new");
    expect(moved.nodes.map((n) => [n.id, n.accountRef])).toEqual([
      ["r", "new"],
      ["c", "old"],
    ]);
  });

  it("an account node moves only when every step below it reads Gmail", () => {
    const only = pipelineOf(
      [at("acc", "google.account", 0, 0, { accountRef: "old" }), at("svc", "google.gmail"), at("r", reader)],
      [edge("acc", "services", "svc", "account"), edge("svc", "gmail", "r", "account")],
    );
    expect(moveGmailReaders(catalogue, only, "old", "new").nodes.find((n) => n.id === "acc")?.accountRef).toBe("new");
    const shared = pipelineOf(
      [...only.nodes, at("cal", "google.calendar"), at("c", calendar)],
      [...only.edges, edge("acc", "services", "cal", "account"), edge("cal", "calendar", "c", "account")],
    );
    expect(moveGmailReaders(catalogue, shared, "old", "new")).toBe(shared);
  });
});
