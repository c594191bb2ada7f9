// Reading a site discovery's answer: the order and tags of the proposals,
// the cut at 12 operations, rows that can't be ticked, missing keys, the
// credential a step gets and where the ticked ones are placed. The answer is
// the one the back end's own test gets from its fixture site.
import { describe, expect, it } from "vitest";

import siteText from "../../../tests/web/discovery/site.golden.json?raw";

import {
  addLabel,
  checksTitle,
  credentialFor,
  detailLine,
  firstTicks,
  foundNothing,
  headLine,
  missingKeys,
  operationList,
  orderProposals,
  placeProposals,
  readDiscovery,
  specLine,
  toggleTick,
  withRecommended,
  type Proposal,
} from "./discovery";

const site = readDiscovery(JSON.parse(siteText));
const byId = (id: string) => site.proposals.find((p) => p.id === id)!;

const operation = (i: number, label = `Operation ${i}`): Proposal => ({
  id: `op-0-${i}`,
  typeId: "web.http.request",
  label,
  detail: `GET /things/${i}`,
  config: { url: `https://api.example.com/things/${i}` },
  read: true,
  credential: null,
  unsupportedAuth: false,
  deprecated: false,
  spec: 0,
});

describe("the proposals of an answer", () => {
  it("puts feeds and page watches first, whatever order the answer has", () => {
    const watch = { ...operation(9), id: "watch", typeId: "web.page.changed" };
    const { others, operations } = orderProposals([operation(1), byId("feed-0"), operation(2), watch]);
    expect(others.map((p) => p.id)).toEqual(["feed-0", "watch"]);
    expect(operations.map((p) => p.id)).toEqual(["op-0-1", "op-0-2"]);
  });

  it.each<[string, string[], string]>([
    ["feed-0", [], "https://site.test/feed.xml"],
    ["op-0-0", [], "GET /orders · reads · needs a key (X-Shop-Key)"],
    ["op-0-1", ["op-0-1"], "POST /orders · suggested · changes things, asks first · needs a key (X-Shop-Key)"],
    ["op-0-3", [], "DELETE /orders/{orderId} · changes things, asks first · needs a sign-in Vantrel can’t do"],
    ["op-0-4", [], "GET /products · reads"],
  ])("%s with %j recommended reads “%s”", (id, recommended, line) => {
    expect(detailLine(byId(id), new Set(recommended))).toBe(line);
  });

  it("tags a deprecated operation and a key without a name", () => {
    const old = { ...operation(1), deprecated: true, credential: { kind: "bearer", name: "", origin: null } };
    expect(detailLine(old, new Set())).toBe("GET /things/1 · reads · needs a key · deprecated");
  });

  it("ticks the feed at once and the AI's recommendations after, never a row needing a sign-in", () => {
    const first = firstTicks(site.proposals);
    expect([...first]).toEqual(["feed-0"]);
    const after = withRecommended(first, site.proposals, ["op-0-4", "op-0-3", "no-such"]);
    expect([...after].sort()).toEqual(["feed-0", "op-0-4"]);
    // Clicking the sign-in row changes nothing; clicking a ticked one unticks it.
    expect([...toggleTick(after, byId("op-0-3"))].sort()).toEqual(["feed-0", "op-0-4"]);
    expect([...toggleTick(after, byId("feed-0"))]).toEqual(["op-0-4"]);
    expect([...toggleTick(new Set(), byId("op-0-0"))]).toEqual(["op-0-0"]);
  });

  it("reads a damaged answer as empty instead of failing", () => {
    const d = readDiscovery({ proposals: [{ id: 3 }, null, byId("feed-0")], requests: "many", summary: "  " });
    expect(d.proposals.map((p) => p.id)).toEqual(["feed-0"]);
    expect([d.requests, d.summary, d.checks, foundNothing(d)]).toEqual([0, null, [], true]);
  });
});

describe("the operations shown", () => {
  const many = Array.from({ length: 14 }, (_, i) => operation(i, i === 13 ? "Delete a thing" : `Operation ${i}`));
  it.each<[string, number, boolean, string, number, number | null, boolean]>([
    ["twelve, all shown and no filter", 12, false, "", 12, null, false],
    ["fourteen, cut at twelve", 14, false, "", 12, 14, true],
    ["fourteen, after Show all", 14, true, "", 14, null, true],
    ["fourteen filtered by label", 14, false, "delete", 1, null, true],
    ["fourteen filtered by detail", 14, false, "/things/1", 5, null, true],
    ["a filter with twelve or fewer is not offered, so not applied", 12, false, "delete", 12, null, false],
  ])("%s", (_case, count, all, filter, shown, showAll, filterable) => {
    const list = operationList(many.slice(0, count), all, filter);
    expect([list.shown.length, list.showAll, list.filterable]).toEqual([shown, showAll, filterable]);
  });
});

describe("keys and credentials", () => {
  const shop = { id: "c1", origin: "https://api.site.test" };
  it.each<[string, { id: string; origin: string }[], string[]]>([
    ["no credential: one line for the API's origin", [], ["https://api.site.test"]],
    ["a credential of that origin: nothing missing", [shop], []],
    ["one of another port only: still missing", [{ id: "c2", origin: "https://api.site.test:8443" }], ["https://api.site.test"]],
  ])("%s", (_case, credentials, origins) => {
    const ticked = ["feed-0", "op-0-0", "op-0-1", "op-0-4"].map(byId);
    const missing = missingKeys(ticked, credentials);
    expect(missing.map((k) => k.origin)).toEqual(origins);
    for (const k of missing) expect([k.kind, k.name]).toEqual(["header", "X-Shop-Key"]);
  });

  it.each<[string, string, { id: string; origin: string }[], string | null]>([
    ["the only credential of its origin", "op-0-4", [shop, { id: "c3", origin: "https://other.test" }], "c1"],
    ["two of its origin: none chosen", "op-0-4", [shop, { id: "c4", origin: "https://api.site.test/" }], null],
    ["none of its origin", "op-0-0", [{ id: "c3", origin: "https://other.test" }], null],
    ["a feed never gets one", "feed-0", [{ id: "c5", origin: "https://site.test" }], null],
  ])("%s", (_case, id, credentials, chosen) => {
    expect(credentialFor(byId(id), credentials)).toBe(chosen);
  });
});

describe("the report", () => {
  it("reads the site, its API and what was checked", () => {
    expect(headLine(site)).toBe("Example Shop · robots.txt: rules found");
    expect(specLine(site.specs[0])).toBe("Shop API");
    expect(specLine({ ...site.specs[0], spec: { title: "", servers: ["https://api.elsewhere.test"] }, otherHost: true })).toBe(
      "untitled · its address is on another host (https://api.elsewhere.test)",
    );
    expect(foundNothing(site)).toBe(false);
    expect(checksTitle(site)).toBe("What Vantrel looked at (6 requests)");
    expect(checksTitle({ ...site, requests: 20, stoppedEarly: true })).toBe("What Vantrel looked at (20 requests, stopped at the limit)");
    expect([addLabel(1), addLabel(2)]).toEqual(["Add 1 node", "Add 2 nodes"]);
  });

  it("places each ticked proposal clear of the nodes there and of each other", () => {
    const there = [{ id: "a", kind: "trigger" as const, typeId: "x", position: { x: 100, y: 100 }, config: null }];
    const places = placeProposals(3, { x: 100, y: 100 }, there);
    expect(places).toEqual([
      { x: 100, y: 220 },
      { x: 100, y: 340 },
      { x: 100, y: 460 },
    ]);
  });
});
