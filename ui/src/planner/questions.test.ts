import { describe, expect, it } from "vitest";

import { at, catalogue, edge } from "../testing/catalogue";
import { summary } from "../testing/pipelines";
import { menuItems } from "./askMenu";
import { answerField, chooseAccount, fieldText, planQuestions, questionCount } from "./questions";
import { readPlan } from "./stages";

const kind = (typeId: string) => catalogue.types.find((t) => t.typeId === typeId);

describe("the builder's questions", () => {
  it.each<[string, string, string]>([
    ["gmail.trigger.new_email", "from", "Only watch for particular senders?"],
    ["gmail.action.send", "from", "Who should it come from?"],
    ["gmail.action.send", "subject", "What should the subject be?"],
    ["gmail.action.send", "to", "Who should it go to?"],
    ["local.notify.speak", "text", "What should the message say?"],
    ["gmail.action.send", "footer", "End with a line saying why they get it?"],
    ["gmail.action.send", "cc", "For “Send email (Gmail)”:"],
  ])("%s · %s asks “%s”", (typeId, key, text) => expect(fieldText(kind(typeId), key, kind(typeId)?.name ?? "")).toBe(text));

  const plan = readPlan({
    nodes: [at("p", "google.provider"), at("a", "google.account"), at("g", "google.gmail"), at("s", "gmail.action.send")],
    edges: [edge("p", "accounts", "a", "provider"), edge("a", "services", "g", "account"), edge("g", "gmail", "s", "via")],
    steps: ["s"],
    needed: [{ nodeId: "a", name: "Google account", items: ["Choose an account"] }],
    questions: [{ nodeId: "s", keys: ["to", "subject"], picked: [] }],
  });

  it("asks the account first, after the one-word service it feeds, then each field with its step", () => {
    const qs = planQuestions(catalogue, plan);
    expect(qs.map((q) => [q.text, questionCount(q, qs.indexOf(q), qs.length)])).toEqual([
      ["Which Gmail account should it use?", "1 of 3"],
      ["Who should it go to?", "2 of 3 · Send email (Gmail)"],
      ["What should the subject be?", "3 of 3 · Send email (Gmail)"],
    ]);
  });

  it("answers edit the plan: an account leaves what's needed, Skip clears the field", () => {
    const chosen = chooseAccount(plan, "a", "acc1");
    expect([chosen.nodes[1].accountRef, chosen.needed]).toEqual(["acc1", []]);
    const to = answerField(plan, "s", "to", "me@x.org");
    expect(to.nodes[3].config?.to).toBe("me@x.org");
    expect("to" in (answerField(to, "s", "to", null).nodes[3].config ?? {})).toBe(false);
    expect(plan.nodes[3].config?.to).not.toBe("me@x.org");
  });
});

describe("the Ask AI menu", () => {
  const labels = (w: Parameters<typeof menuItems>[0], failed = false) =>
    menuItems(w, failed ? ({ status: "failed" } as never) : undefined).map((i) => i.label);
  it.each<[string, Parameters<typeof menuItems>[0], boolean, string[]]>([
    ["an empty pipeline offers only the builder", summary("e"), false, ["Create this pipeline with AI"]],
    [
      "one with problems and a failed run",
      summary("w", { nodes: [at("s", "ai.summarize")], problems: ["Length is required"] }),
      true,
      ["What does this pipeline do?", "Why can't it run yet?", "Why did the last run fail?", "What could I add to it?", "Add steps with AI", "Ask something else…"],
    ],
    [
      "one switched off for looping",
      summary("w", { nodes: [at("s", "ai.summarize")], problems: ["x"], looped: "It looped." }),
      false,
      ["What does this pipeline do?", "Why was it switched off?", "What could I add to it?", "Add steps with AI", "Ask something else…"],
    ],
  ])("%s", (_what, w, failed, out) => expect(labels(w, failed)).toEqual(out));

  it("sends the full question naming the pipeline", () => {
    const [first] = menuItems(summary("w", { name: "Mail", nodes: [at("s", "ai.summarize")] }), undefined);
    expect(first).toEqual({ label: "What does this pipeline do?", question: "What does the “Mail” pipeline do?" });
  });
});
