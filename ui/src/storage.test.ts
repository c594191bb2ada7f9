import { describe, expect, it } from "vitest";

import { migrateStorage } from "./storage";

class MemoryStorage {
  items = new Map<string, string>();
  constructor(entries: Record<string, string>) {
    for (const [k, v] of Object.entries(entries)) this.items.set(k, v);
  }
  get length() {
    return this.items.size;
  }
  key(i: number) {
    return [...this.items.keys()][i] ?? null;
  }
  getItem(k: string) {
    return this.items.get(k) ?? null;
  }
  setItem(k: string, v: string) {
    this.items.set(k, v);
  }
  removeItem(k: string) {
    this.items.delete(k);
  }
}

describe("migrateStorage", () => {
  it("moves keys of the former name and keeps what is already there", () => {
    const storage = new MemoryStorage({
      "tessik.view.v1": '{"view":"processes"}',
      "tessik.panes.v1": '{"ask":500}',
      "vantrel.panes.v1": '{"ask":420}',
      "unrelated": "x",
    });
    migrateStorage(storage);
    expect(Object.fromEntries(storage.items)).toEqual({
      "vantrel.view.v1": '{"view":"processes"}',
      "vantrel.panes.v1": '{"ask":420}',
      "unrelated": "x",
    });
  });

  it("survives a storage that fails", () => {
    const storage = new MemoryStorage({ "tessik.view.v1": "a", "tessik.pinned.v1": "b" });
    storage.setItem = () => {
      throw new Error("quota");
    };
    expect(() => migrateStorage(storage)).not.toThrow();
    expect(storage.getItem("vantrel.view.v1")).toBeNull();
  });
});
