// How a missing permission reads: scope words and the banner a pipeline shows
// for each account that lacks some.
import type { MissingAccess } from "../types/pipelines";

const WORDS: Record<string, string> = {
  // Google, by the scope's last part
  "gmail.send": "Send email",
  "gmail.readonly": "Read email",
  "gmail.compose": "Manage drafts",
  "gmail.modify": "Read, label and archive email",
  "drive.file": "Files you choose in Drive",
  "calendar.events.owned.readonly": "Read your calendar events",
  "calendar.events.owned": "Read and add calendar events",
  "calendar.freebusy": "See when you're busy",
  "cloud-platform.read-only": "See your Google Cloud projects",
  "logging.read": "Read Google Cloud logs",
  "monitoring.read": "Read Google Cloud alerts",
  "compute.readonly": "See your VMs (Compute Engine)",
  "run.readonly": "See your Cloud Run services",
  "container.read-only": "See your GKE clusters",
  "userinfo.email": "Email address",
  "userinfo.profile": "Name and picture",
  openid: "Sign-in",
  email: "Email address",
  profile: "Name and picture",
  // Azure
  user_impersonation: "Use Azure as you (Vantrel only reads)",
  "Data.Read": "Read Azure Log Analytics logs",
  // AWS and pasted tokens
  "aws:read": "Read AWS (what its policy or role allows)",
  "aws:sso": "Signed in with IAM Identity Center",
  "aws:keys": "An IAM user's access key",
  "aws:root": "Root user's keys",
  default: "What the pasted token allows",
  // Asana
  "workspaces:read": "Workspace names",
  "projects:read": "Project names",
  "tasks:read": "Read tasks",
  "tasks:write": "Create and change tasks",
  "stories:read": "Read comments",
  "stories:write": "Post comments",
  "attachments:write": "Attach files",
  "users:read": "People's names",
  // Slack
  "bot:channels:read": "Channel names",
  "bot:groups:read": "Private channel names (where the app is)",
  "bot:channels:history": "Read channels the app is in",
  "bot:groups:history": "Read private channels the app is in",
  "bot:im:history": "Read messages to the app",
  "bot:chat:write": "Post as the app",
  "bot:reactions:read": "See reactions",
  "bot:reactions:write": "React as the app",
  "bot:files:write": "Upload files as the app",
  "bot:users:read": "People's names",
  "bot:users:read.email": "Find people by email",
  "bot:commands": "The /vantrel command",
  "user:channels:history": "Read your channels",
  "user:groups:history": "Read your private channels",
  "user:im:history": "Read your direct messages",
  "user:mpim:history": "Read your group messages",
  "user:reactions:read": "See your reactions",
  "user:reactions:write": "React as you",
  "user:chat:write": "Post as you",
  "user:files:write": "Upload files as you",
  "user:users.profile:write": "Set your status",
  "app:connections:write": "Live events (Socket Mode)",
  // Telegram and Discord
  "telegram:bot": "Send and read messages as your bot",
  "telegram:linked": "Linked to your phone",
  "discord:bot": "Messages, reactions and DMs as your bot",
  "discord:webhook": "Post in one channel (webhook)",
  // Microsoft
  "Mail.Read": "Read your Outlook mail",
  "Mail.ReadWrite": "Change your Outlook mail (move, flag, drafts)",
  "Mail.Send": "Send email as you (Outlook)",
  "Calendars.Read": "Read your Outlook calendar",
  "Calendars.ReadWrite": "Add events to your Outlook calendar",
  "Files.Read": "Read your OneDrive files",
  "Files.ReadWrite": "Add files to your OneDrive",
  "Tasks.ReadWrite": "Read and change your To Do tasks",
  "User.Read": "Your name and email",
  // Token services
  "github:api": "GitHub (what your token allows)",
  "ghcr:read": "Read your container packages (GitHub)",
  "notion:api": "Notion (pages shared with your integration)",
  "todoist:api": "Todoist",
  "trello:api": "Trello",
  "jira:api": "Jira (what your token allows on its site)",
  "linear:api": "Linear (what your API key allows)",
  "instagram:api": "Instagram messages and comments",
  "whatsapp:api": "Send from your WhatsApp business number",
  // Fastmail (JMAP)
  "urn:ietf:params:jmap:core": "Your Fastmail account",
  "urn:ietf:params:jmap:mail": "Read and change your Fastmail mail",
  "urn:ietf:params:jmap:submission": "Send email as you (Fastmail)",
  // X
  "tweet.read": "Read posts and mentions (X)",
  "users.read": "Read profiles (X)",
  "tweet.write": "Post and reply as you (X)",
  "offline.access": "Stay connected (X)",
};

const PROVIDER_NAMES: Record<string, string> = {
  google: "Google",
  microsoft: "Microsoft",
  github: "GitHub",
  notion: "Notion",
  todoist: "Todoist",
  trello: "Trello",
  asana: "Asana",
  slack: "Slack",
  telegram: "Telegram",
  discord: "Discord",
  instagram: "Instagram",
  whatsapp: "WhatsApp",
  x: "X",
  aws: "AWS",
  dockerhub: "Docker Hub",
  ghcr: "GitHub Container Registry",
  jira: "Jira",
  linear: "Linear",
  mail: "Email",
  fastmail: "Fastmail",
};

const GOOGLE_PREFIX = "https://www.googleapis.com/auth/";

export function scopeWord(scope: string): string {
  if (scope in WORDS) return WORDS[scope];
  if (scope.startsWith("mail:")) return "Read, file and send all your mail";
  // Addressed scopes (Google, Azure, Microsoft Graph) by their last part.
  const last = scope.includes("/") ? scope.slice(scope.lastIndexOf("/") + 1) : null;
  if (last !== null && last in WORDS) return WORDS[last];
  return scope.startsWith(GOOGLE_PREFIX) ? scope.slice(GOOGLE_PREFIX.length) : scope;
}

export const scopeWords = (scopes: string[]): string => [...new Set(scopes.map(scopeWord))].join(", ");

// The provider's own name: its entry in the provider list, else the known names.
export function providerName(provider: string, providers: unknown[]): string {
  const entry = providers.find((p) => (p as { id?: unknown } | null)?.id === provider) as { name?: unknown } | undefined;
  if (typeof entry?.name === "string" && entry.name) return entry.name;
  return PROVIDER_NAMES[provider] ?? provider;
}

// What a banner offers: signing in again with the missing scopes, Slack's
// own app page and a check, or the Accounts panel.
export interface AccessBanner {
  text: string;
  offers: "signIn" | "slack" | "accounts";
  allow: string | null;
  title: string;
}

export function accessBanner(m: MissingAccess, email: string, providers: unknown[]): AccessBanner {
  const title = m.scopes.join(" ");
  if (m.provider === "slack") {
    const bare = m.scopes.map((s) => s.replace(/^(bot|user|app):/, ""));
    const where = m.scopes.length > 0 && m.scopes.every((s) => s.startsWith("user:")) ? "User" : "Bot";
    return {
      text: `Your Vantrel app in Slack doesn’t have: ${scopeWords(m.scopes)} (${bare.join(", ")}). In Slack, open the app → OAuth & Permissions, add them under ${where} Token Scopes, reinstall the app, then click Check.`,
      offers: "slack",
      allow: "Allow in Slack",
      title,
    };
  }
  if (m.provider === "telegram")
    return { text: "Your Telegram bot isn’t linked to your phone yet. In Accounts, click Link my phone on its card.", offers: "accounts", allow: null, title };
  if (m.provider === "discord")
    return {
      text: m.scopes.includes("discord:webhook")
        ? "This step posts through a webhook. Choose a Discord webhook in its settings (add one in Accounts)."
        : "This step needs your own Discord bot, not a webhook. Choose the bot in its settings (add one in Accounts).",
      offers: "accounts",
      allow: null,
      title,
    };
  return { text: `${scopeWords(m.scopes)} for ${email}`, offers: "signIn", allow: `Allow in ${providerName(m.provider, providers)}`, title };
}
