import { describe, expect, it } from "vitest";

import { keptChoices, readChoice } from "./alternative";
import type { Slot } from "./slots";

const account = (id: string, provider: string) => ({ id, kind: "account", provider, steps: 1 }) as Slot;
const setting = (id: string, key: string) => ({ id, kind: "setting", key, title: key, hint: "", placeholder: "", optional: false }) as Slot;
const list = (id: string, listName: string) => ({ id, kind: "emailList", listName }) as Slot;

describe("a template's other form", () => {
  it.each<[string, Slot[], Record<string, string>, Slot[], Record<string, string>]>([
    ["an account of the same provider stays chosen", [account("a", "telegram")], { a: "t1" }, [account("b", "telegram")], { b: "t1" }],
    ["an account of another provider starts afresh", [account("a", "asana")], { a: "as1" }, [account("a", "todoist")], {}],
    ["a setting of the same key keeps its text", [setting("setting-0", "project")], { "setting-0": "Home" }, [setting("setting-1", "project")], { "setting-1": "Home" }],
    ["a setting of another key starts afresh", [setting("setting-0", "project")], { "setting-0": "Home" }, [setting("setting-0", "board")], {}],
    ["a setting's key doesn't match an account's provider", [setting("s", "telegram")], { s: "x" }, [account("s", "telegram")], {}],
    ["a choice left for later stays left for later", [account("a", "telegram")], { a: "later" }, [account("a", "telegram")], { a: "later" }],
    ["rows the user never touched follow their defaults", [account("a", "telegram"), setting("s", "project")], {}, [account("a", "telegram")], {}],
    ["a list of the same name stays chosen", [list("l", "Team")], { l: "l2" }, [list("m", "Team")], { m: "l2" }],
    [
      "each new slot finds its own",
      [account("g", "google"), account("t", "telegram"), setting("s", "project")],
      { g: "g1", t: "desktop", s: "Work" },
      [account("m", "microsoft"), setting("p", "project"), account("t2", "telegram")],
      { p: "Work", t2: "desktop" },
    ],
  ])("%s", (_what, before, chosen, after, kept) => expect(keptChoices(before, chosen, after)).toEqual(kept));

  it.each<[string, unknown, boolean]>([
    ["a choice of two", { label: "Email", current: "x:gmail", options: [{ id: "x:gmail", label: "Gmail" }, { id: "x:mail", label: "Mail" }] }, true],
    ["no choice", undefined, false],
    ["one option only", { label: "Email", current: "x:gmail", options: [{ id: "x:gmail", label: "Gmail" }] }, false],
    ["the current one isn't offered", { label: "Email", current: "x:y", options: [{ id: "a", label: "A" }, { id: "b", label: "B" }] }, false],
    ["options that aren't options", { label: "Email", current: "a", options: [{ id: "a", label: "A" }, { id: 2 }] }, false],
  ])("reads %s", (_what, value, offered) => expect(readChoice(value) !== null).toBe(offered));
});
