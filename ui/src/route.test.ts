import { describe, expect, it } from "vitest";

import { route } from "./route";

describe("route", () => {
  it.each([
    ["", "main"],
    ["?ghost=1&feed=1", "ghost"],
    ["?ghost&name=a&meta=b&on=1&current=1", "ghost"],
    ["?feed=abc&approvals=1", "feed"],
    ["?approvals", "approvals"],
    ["?approvals=1", "approvals"],
    ["?pipeline=0123abcd", "pipeline"],
    ["?pipeline=", "main"],
    ["?pipeline", "main"],
    ["?other=1", "main"],
  ])("%s is the %s window", (search, kind) => {
    expect(route(search)).toBe(kind);
  });
});
