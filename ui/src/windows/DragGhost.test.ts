import { describe, expect, it } from "vitest";

import { ghostRow } from "./DragGhost";

describe("ghostRow", () => {
  it("reads the row from the form-encoded address the back end made", () => {
    expect(ghostRow("?ghost=1&name=Mail+%26+news+%3D+2&meta=Every+day+%C2%B7+ran&on=1&current=0")).toEqual({
      name: "Mail & news = 2",
      meta: "Every day · ran",
      on: true,
      current: false,
    });
  });

  it("draws an empty row switched off when the address says nothing", () => {
    expect(ghostRow("?ghost=1")).toEqual({ name: "", meta: "", on: false, current: false });
  });
});
