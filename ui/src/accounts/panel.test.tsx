// @vitest-environment happy-dom
// The Accounts panel drawn by React against the store on a scripted bridge:
// what a user reads and what the buttons send, and that no secret is left
// in the page once a form has its answer.
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";

import { providerEntry, settle as settleIn } from "../testing/accounts";
import { mockBridge, type MockBridge } from "../testing/mockBridge";
import type { Account, Registry } from "../types/pipelines";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const bridge: MockBridge = mockBridge("main");
Object.defineProperty(window, "vantrel", { value: bridge, configurable: true });
const { pipelineStore } = await import("../stores/pipelines");
const { default: AccountsPanel } = await import("./AccountsPanel");
const s = () => pipelineStore().getState();

const providers = [
  providerEntry({ id: "google", name: "Google", oauth: true, secretRequired: true, clientSource: "own", ownClientId: "1-x.apps.googleusercontent.com" }),
  providerEntry({
    id: "trello",
    name: "Trello",
    tokenSignIn: { createUrl: "", help: "Trello gives API keys to Power-Ups. 1. Open the Power-Up admin page. 2. Copy the key from https://trello.com/power-ups/admin. 3. Paste it.", tokenLabel: "Token", keyLabel: "API key", siteLabel: null },
  }),
  providerEntry({ id: "asana", name: "Asana", oauth: true, redirect: "paste", clientSource: "own", ownClientId: "12", tokenSignIn: { createUrl: "", help: "", tokenLabel: "Personal access token", keyLabel: null, siteLabel: null } }),
  providerEntry({ id: "aws", name: "AWS", aws: { ssoHelp: "Recommended.", keysHelp: "Keys.", keysUrl: "", regions: ["eu-west-1"] } }),
  providerEntry({ id: "slack", name: "Slack", appTokens: { appsUrl: "", help: "" } }),
  providerEntry({ id: "discord", name: "Discord", botToken: { createUrl: "", help: "", webhookHelp: "Or post in one channel." } }),
  providerEntry({ id: "jira", name: "Jira", tokenSignIn: { createUrl: "", help: "", tokenLabel: "API token", keyLabel: "Email", siteLabel: "Jira site" } }),
];
const lee: Account = { id: "g1", provider: "google", displayName: "Lee", email: "lee@example.com", scopes: ["openid"], status: "connected", ownClient: true, addressKey: "lee" };
const TOKEN = "ATTA0f9e8d7c6b5a4f3e2d1c0b9a8f7e6d5c4b3a2f1e0d9c8b7a6f5e";
const KEY = "0123456789abcdef0123456789abcdef";
const SECRET = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";

let root: Root;
let host: HTMLDivElement;

beforeAll(async () => {
  bridge
    .on("pipelines_accounts", [lee])
    .on("pipelines_providers", providers)
    .on("pipelines_web_credentials", [])
    .on("pipelines_email_lists", [])
    .on("pipelines_aws_sso_sessions", [])
    .on("pipelines_trello_authorize", null)
    .on("pipelines_console_copy", null)
    .on("pipelines_add_token_account", (a: Record<string, unknown>) => ({ id: "t1", provider: a.provider, displayName: "Ann Lee", email: "ann@example.com", scopes: ["default"], status: "connected", ownClient: false }));
  await s().readAccounts();
  // Trello's steps, as the catalogue names them.
  const trelloKind = { typeId: "trello.provider", kind: "provider", provider: "trello", category: "trello", name: "Trello", keywords: ["boards", "kanban"] };
  pipelineStore().setState({ registry: { categories: [{ id: "trello", label: "Trello" }], types: [trelloKind] } as unknown as Registry });
  host = document.createElement("div");
  document.body.append(host);
  root = createRoot(host);
  await act(async () => root.render(<AccountsPanel />));
  await settle();
});
afterAll(() => act(() => root.unmount()));
beforeEach(() => {
  bridge.calls.length = 0;
});

const settle = () => settleIn(host);
const section = (id: string) => host.querySelector<HTMLElement>(`[data-provider="${id}"]`)!;
const buttonIn = (el: ParentNode, text: string) => [...el.querySelectorAll("button")].find((b) => b.textContent === text) as HTMLButtonElement | undefined;
const click = async (el: HTMLElement | undefined) => {
  expect(el).toBeTruthy();
  await act(async () => el!.click());
  await settle();
};
// Types as the user does: the field's own setter, then React's input event.
async function type(input: HTMLInputElement, text: string) {
  const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
  await act(async () => {
    set.call(input, text);
    input.dispatchEvent(new Event("input", { bubbles: true }));
  });
}
const field = (el: ParentNode, label: string) => {
  const l = [...el.querySelectorAll("label")].find((x) => x.textContent === label);
  return el.querySelector<HTMLInputElement>(`#${CSS.escape(l!.htmlFor)}`)!;
};
const openSection = async (id: string) => {
  if (section(id).querySelector(".ac-body")) return;
  await click(section(id).querySelector<HTMLButtonElement>(".ac-head")!);
};

describe("the panel", () => {
  it("opens the sections that have accounts, and finds services by what they are known by", async () => {
    expect(host.textContent).toContain("Tokens are kept only in the system keyring.");
    expect(section("google").querySelector(".ac-body")).not.toBeNull();
    expect(section("trello").querySelector(".ac-body")).toBeNull();
    const search = host.querySelector<HTMLInputElement>(".ac-search")!;
    // Trello's steps are known as kanban boards.
    await type(search, "KANBAN");
    expect([...host.querySelectorAll("[data-provider]")].map((e) => e.getAttribute("data-provider"))).toEqual(["trello"]);
    expect(section("trello").querySelector(".ac-body"), "a match opens").not.toBeNull();
    await type(search, "zzz nothing");
    expect(host.textContent).toContain("Nothing matches “zzz nothing”. For a service Vantrel has no steps for, try an HTTP Request step with a web credential.");
    await act(async () => void search.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true })));
    expect(search.value).toBe("");
    expect(host.querySelectorAll("[data-provider]")).toHaveLength(providers.length);
  });

  it("adds a Trello account from its key and token, and keeps no token in the page", async () => {
    await openSection("trello");
    const trello = section("trello");
    expect(trello.querySelectorAll(".ac-help li")).toHaveLength(3);
    const copy = buttonIn(trello, "https://trello.com/power-ups/admin");
    expect(copy?.title).toBe("Copy");
    await click(copy);
    expect(bridge.callsOf("pipelines_console_copy")).toEqual([{ text: "https://trello.com/power-ups/admin" }]);
    expect(trello.textContent).toContain("Copied to clipboard!");

    await type(field(trello, "API key"), KEY);
    await click(buttonIn(trello, "Get a token"));
    expect(bridge.callsOf("pipelines_trello_authorize")).toEqual([{ key: KEY }]);
    expect(trello.querySelector("[data-opened]")?.textContent).toContain("Trello’s page to allow Vantrel opened in your browser.");

    const tokenBox = field(trello, "Token");
    expect(tokenBox.type).toBe("password");
    await type(tokenBox, TOKEN);
    await click(buttonIn(trello, "Add Trello account"));
    expect(bridge.callsOf("pipelines_add_token_account")).toEqual([{ provider: "trello", token: TOKEN, key: KEY, site: null, reconnect: null }]);
    expect(host.textContent).toContain("ann@example.com is connected.");
    expect(trello.querySelector("[data-account='t1']")).not.toBeNull();
    const values = [...host.querySelectorAll("input")].map((i) => i.value);
    expect(values.some((v) => v.includes(TOKEN) || v.includes(KEY))).toBe(false);
    expect(host.textContent).not.toContain(TOKEN);
  });

  it("keeps the cards drawn when the back end sends the account list again", async () => {
    const before = host.querySelector("[data-address]");
    const off = s().subscribe();
    await settle();
    await act(async () => bridge.send("pipelines_accounts", structuredClone(s().accounts)));
    await settle();
    expect(host.querySelector("[data-address]")).toBe(before);
    off();
  });

  it("names each Google row by what its sign-in may do now, and draws no row of a client this build lacks", async () => {
    const rows = () => [...section("google").querySelectorAll("[data-address='lee@example.com'] .ac-row-name")].map((e) => e.textContent);
    const off = s().subscribe();
    await settle();
    expect(rows()).toEqual(["Your Google client"]);
    // "Allow in Google" for sending signs in again through the user's client.
    await act(async () => bridge.send("pipelines_accounts", [{ ...lee, scopes: ["openid", "https://www.googleapis.com/auth/gmail.send"] }]));
    await settle();
    expect(rows()).toEqual(["Your Google client — sending mail"]);
    // With a client of Vantrel's own, its row says what it is for until it signs in.
    const google = s().providers[0] as Record<string, unknown>;
    await act(async () => pipelineStore().setState({ providers: [{ ...google, clientSource: "builtin" }, ...s().providers.slice(1)] }));
    await settle();
    expect(rows()).toEqual(["Vantrel’s client — Calendar, Drive, Sheets, Docs, sending mail", "Your Google client — sending mail"]);
    expect(section("google").querySelector("[data-address='lee@example.com']")!.textContent).toContain("Not signed in");
    await act(async () => pipelineStore().setState({ providers }));
    await act(async () => bridge.send("pipelines_accounts", [lee]));
    await settle();
    off();
  });

  it("Check re-reads the account and says so", async () => {
    bridge.on("pipelines_check_account", () => ({ ...lee, scopes: ["openid", "email"] }));
    const card = () => host.querySelector<HTMLElement>("[data-account='g1']")!;
    await click(buttonIn(card(), "Check"));
    expect(bridge.callsOf("pipelines_check_account")).toEqual([{ id: "g1" }]);
    expect(card().textContent).toContain("Access: Sign-in, Email address");
    expect(card().textContent).toContain("Connected!");
  });

  it("offers removal anyway when revoking fails, and removes only then", async () => {
    bridge.on("pipelines_remove_account", (a: Record<string, unknown>) =>
      a.force ? { revoked: false, note: "Removed from Vantrel." } : Promise.reject("REVOKE_FAILED: Google didn't revoke the sign-in (HTTP 503)"),
    );
    const card = () => host.querySelector<HTMLElement>("[data-account='g1']");
    await click(buttonIn(card()!, "Sign out"));
    await click(buttonIn(card()!, "Sign out Lee"));
    expect(card()!.textContent).toContain("Couldn’t revoke the sign-in: Google didn't revoke the sign-in (HTTP 503). Nothing was removed.");
    expect(s().accounts.some((a) => a.id === "g1")).toBe(true);
    await click(buttonIn(card()!, "Remove from Vantrel anyway"));
    expect(bridge.callsOf("pipelines_remove_account")).toEqual([
      { id: "g1", force: false },
      { id: "g1", force: true },
    ]);
    expect(card()).toBeNull();
    expect(host.textContent).toContain("Removed from Vantrel.");
  });

  it("asks about root keys and sends them again only when told to", async () => {
    bridge.on("pipelines_aws_add_keys", (a: Record<string, unknown>) =>
      a.allowRoot
        ? { id: "k1", provider: "aws", displayName: "Root user", email: "111122223333 · root user's access key", scopes: ["aws:read", "aws:keys", "aws:root"], status: "connected", ownClient: false }
        : Promise.reject("AWS_ROOT_KEYS: These are your AWS account's root user keys."),
    );
    await openSection("aws");
    const aws = section("aws");
    await click(buttonIn(aws, "Or paste an access key instead"));
    await type(field(aws, "Access key ID"), "AKIAIOSFODNN7EXAMPLE");
    await type(field(aws, "Secret access key"), SECRET);
    await click(buttonIn(aws, "Add AWS access key"));
    expect(aws.querySelector("[data-aws='root']")?.textContent).toContain("These are your AWS account's root user keys.");
    expect(s().accountsError).toBeNull();
    await click(buttonIn(aws, "Use the root keys anyway"));
    expect(bridge.callsOf("pipelines_aws_add_keys").map((a) => a.allowRoot)).toEqual([false, true]);
    expect(aws.querySelector("[data-account='k1']")?.textContent).toContain("These are the AWS account’s root user keys");
    expect([...host.querySelectorAll("input")].some((i) => i.value === SECRET)).toBe(false);
  });

  // Each form of pasted secrets: what the user types, the button, and what
  // its command is sent; none of the secrets stays in a box afterwards.
  it.each([
    {
      provider: "slack",
      typed: { "Bot User OAuth Token": "xoxb-1-bot", "User OAuth Token": "xoxp-1-user", "App-Level Token": "xapp-1-app" },
      button: "Add Slack account",
      command: "pipelines_add_slack_account" as const,
      args: { appToken: "xapp-1-app", botToken: "xoxb-1-bot", userToken: "xoxp-1-user", reconnect: null },
    },
    {
      provider: "discord",
      typed: { "Bot token": "MTE.bot.token" },
      button: "Add Discord bot",
      command: "pipelines_add_bot_account" as const,
      args: { provider: "discord", token: "MTE.bot.token", reconnect: null },
    },
    {
      provider: "discord",
      typed: { "Webhook URL": "https://discord.com/api/webhooks/1/secret-part" },
      button: "Add webhook",
      command: "pipelines_add_discord_webhook" as const,
      args: { url: "https://discord.com/api/webhooks/1/secret-part", reconnect: null },
    },
    {
      provider: "jira",
      typed: { "Jira site": "https://team.atlassian.net", Email: "ann@example.com", "API token": "ATATT-jira-token" },
      button: "Add Jira account",
      command: "pipelines_add_token_account" as const,
      args: { provider: "jira", token: "ATATT-jira-token", key: "ann@example.com", site: "https://team.atlassian.net", reconnect: null },
    },
  ])("$button sends $command and keeps no secret", async ({ provider, typed, button, command, args }) => {
    let made = 0;
    bridge.on(command, () => ({ id: `${provider}-${++made}`, provider, displayName: `${provider} ${made}`, email: "", scopes: ["default"], status: "connected", ownClient: false }));
    await openSection(provider);
    const at = section(provider);
    for (const [label, text] of Object.entries(typed)) await type(field(at, label), text);
    await click(buttonIn(at, button));
    expect(bridge.callsOf(command)).toEqual([args]);
    expect(at.querySelectorAll("[data-account]").length).toBeGreaterThan(0);
    const secrets = Object.entries(typed).filter(([label]) => field(at, label).type === "password").map(([, text]) => text);
    expect(secrets.length).toBeGreaterThan(0);
    for (const secret of secrets) {
      expect([...host.querySelectorAll("input")].some((i) => i.value.includes(secret)), secret).toBe(false);
      expect(host.textContent).not.toContain(secret);
    }
  });

  it("takes the code a provider shows, cut at 2,000 characters, and sends it with Enter", async () => {
    bridge.on("pipelines_paste_sign_in_code", null);
    await openSection("asana");
    // The back end's progress event, as the store keeps it.
    await act(async () => pipelineStore().setState({ signIn: { provider: "asana", reconnect: null, state: "waiting", message: null } }));
    const asana = section("asana");
    expect(asana.textContent).toContain("Sign in on Asana’s page in your browser. It shows a code at the end: paste it here.");
    const code = field(asana, "Code from Asana");
    await type(code, "c".repeat(2_001));
    expect(code.value).toHaveLength(2_000);
    await act(async () => void code.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true })));
    await settle();
    expect(bridge.callsOf("pipelines_paste_sign_in_code")).toEqual([{ code: "c".repeat(2_000) }]);
    expect(code.value).toBe("");
  });
});
