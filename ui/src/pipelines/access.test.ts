import { describe, expect, it } from "vitest";

import { accessBanner, providerName, scopeWords } from "./access";

describe("scope words", () => {
  it.each([
    [["https://www.googleapis.com/auth/gmail.send"], "Send email"],
    [["https://www.googleapis.com/auth/calendar.events.owned.readonly", "https://www.googleapis.com/auth/calendar.events.owned"], "Read your calendar events, Read and add calendar events"],
    [["https://www.googleapis.com/auth/userinfo.email", "email"], "Email address"],
    [["https://www.googleapis.com/auth/spreadsheets"], "spreadsheets"],
    [["https://management.azure.com/user_impersonation"], "Use Azure as you (Vantrel only reads)"],
    [["https://graph.microsoft.com/Mail.Send"], "Send email as you (Outlook)"],
    [["urn:ietf:params:jmap:submission"], "Send email as you (Fastmail)"],
    [["mail:gmx", "mail:yahoo"], "Read, file and send all your mail"],
    [["bot:chat:write", "user:users.profile:write"], "Post as the app, Set your status"],
    [["something:new"], "something:new"],
  ])("%j reads %s", (scopes, words) => {
    expect(scopeWords(scopes)).toBe(words);
  });
});

describe("missing access banners", () => {
  const m = (provider: string, scopes: string[]) => ({ accountId: "a1", provider, email: "ann@example.com", scopes });
  it.each([
    [
      m("google", ["https://www.googleapis.com/auth/gmail.send"]),
      { text: "Send email for ann@example.com", offers: "signIn", allow: "Allow in Google", title: "https://www.googleapis.com/auth/gmail.send" },
    ],
    [
      m("slack", ["bot:chat:write", "bot:files:write"]),
      {
        text: "Your Vantrel app in Slack doesn’t have: Post as the app, Upload files as the app (chat:write, files:write). In Slack, open the app → OAuth & Permissions, add them under Bot Token Scopes, reinstall the app, then click Check.",
        offers: "slack",
        allow: "Allow in Slack",
      },
    ],
    [m("slack", ["user:chat:write"]), { offers: "slack", text: expect.stringContaining("under User Token Scopes") }],
    [m("telegram", ["telegram:linked"]), { text: "Your Telegram bot isn’t linked to your phone yet. In Accounts, click Link my phone on its card.", offers: "accounts", allow: null }],
    [m("discord", ["discord:webhook"]), { text: "This step posts through a webhook. Choose a Discord webhook in its settings (add one in Accounts).", offers: "accounts" }],
    [m("discord", ["discord:bot"]), { text: "This step needs your own Discord bot, not a webhook. Choose the bot in its settings (add one in Accounts).", offers: "accounts" }],
  ])("%j", (missing, banner) => {
    expect(accessBanner(missing, missing.email, [])).toMatchObject(banner);
  });

  it("names the provider as the provider list does, else by the known names, else by its id", () => {
    expect(providerName("microsoft", [{ id: "microsoft", name: "Microsoft 365" }])).toBe("Microsoft 365");
    expect(providerName("dockerhub", [null, { id: "dockerhub" }])).toBe("Docker Hub");
    expect(providerName("acme", [])).toBe("acme");
  });
});
