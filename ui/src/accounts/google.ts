// Google's sign-ins by address: the one made with Vantrel's client, the one
// made with the user's own client, and those of a client since replaced.
import type { Account } from "../types/pipelines";

export interface Address {
  key: string;
  email: string;
  builtin: Account | null;
  own: Account | null;
  earlier: Account[];
}

export function byAddress(accounts: Account[]): Address[] {
  const out = new Map<string, Address>();
  for (const a of accounts) {
    const key = a.addressKey ?? a.id;
    let at = out.get(key);
    if (!at) out.set(key, (at = { key, email: a.email, builtin: null, own: null, earlier: [] }));
    if (a.earlierClient) at.earlier.push(a);
    else if (a.ownClient) at.own ??= a;
    else at.builtin ??= a;
  }
  return [...out.values()];
}

// What a Google sign-in may do, in the words of the rows: each task once its
// scopes hold one that the steps of that task accept (a broader scope covers
// the narrower ones, as Gmail's modify covers sending).
const GOOGLE_SCOPE = "https://www.googleapis.com/auth/";
const FULL_MAIL = "https://mail.google.com/";
const TASKS: [string, (name: string) => boolean][] = [
  ["Calendar", (n) => n.startsWith("calendar")],
  ["Drive, Sheets, Docs", (n) => n === "drive" || n.startsWith("drive.")],
  ["Google Cloud", (n) => /^(cloud-platform|logging|monitoring|compute|run|container)(\.|$)/.test(n)],
  ["reading Gmail", (n) => ["gmail.readonly", "gmail.modify", "full-mail"].includes(n)],
  ["drafts", (n) => ["gmail.compose", "gmail.modify", "full-mail"].includes(n)],
  ["sending mail", (n) => ["gmail.send", "gmail.compose", "gmail.modify", "full-mail"].includes(n)],
];

export function googleTasks(scopes: string[]): string {
  const names = scopes.map((s) => (s === FULL_MAIL ? "full-mail" : s.startsWith(GOOGLE_SCOPE) ? s.slice(GOOGLE_SCOPE.length) : s));
  return TASKS.filter(([, held]) => names.some(held))
    .map(([task]) => task)
    .join(", ");
}

// A row's name: its client and what the sign-in there may do now.
export const rowName = (client: string, a: Account) => {
  const tasks = googleTasks(a.scopes ?? []);
  return tasks ? `${client} — ${tasks}` : client;
};
