import { describe, expect, it } from "vitest";

import { AUTOMATION_KEY, exposeForAutomation } from "./pipelineLife";

describe("stores for automation", () => {
  it.each([
    ["under automation", { webdriver: true }, true],
    ["in the shipped page", { webdriver: false }, false],
    ["without the flag", {}, false],
    ["without a navigator", undefined, false],
  ])("%s", (_what, navigator, exposed) => {
    const host: Record<string, unknown> = navigator === undefined ? {} : { navigator };
    expect(exposeForAutomation(host, { pipelines: 1 })).toBe(exposed);
    expect(AUTOMATION_KEY in host).toBe(exposed);
    if (exposed) expect(host[AUTOMATION_KEY]).toEqual({ pipelines: 1 });
  });
});
