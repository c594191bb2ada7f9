import { describe, expect, it } from "vitest";

import {
  formatCalendar,
  formatPercent,
  formatRate,
  formatRelative,
  formatSize,
  formatStamp,
  indefiniteArticle,
  perFrame,
} from "./format";

const GIB = 1024 ** 3;

describe("formatting helpers", () => {
  it.each([
    [512, "1 KB"],
    [1536, "2 KB"],
    [5 * 1024 ** 2, "5 MB"],
    [1.5 * GIB, "1.50 GB"],
    [12.34 * GIB, "12.3 GB"],
  ])("size %d is %s", (bytes, text) => expect(formatSize(bytes)).toBe(text));

  it.each([
    [5.25, "5.3%"],
    [9.94, "9.9%"],
    [12.6, "13%"],
  ])("percent %d is %s", (value, text) => expect(formatPercent(value)).toBe(text));

  it.each([
    [1000, "1000 B/s"],
    [2048, "2 KB/s"],
    [3.25 * 1024 ** 2, "3.3 MB/s"],
  ])("rate %d is %s", (value, text) => expect(formatRate(value)).toBe(text));

  const now = new Date(2026, 11, 16, 14, 5, 30).getTime();
  it.each([
    [now - 4000, "just now"],
    [now - 30_000, "30 s ago"],
    [now - 5 * 60_000, "5 min ago"],
    [now - 3 * 3_600_000, "3 h ago"],
    [now - 86_400_000, "1 day ago"],
    [now - 3 * 86_400_000, "3 days ago"],
  ])("relative %d", (ms, text) => expect(formatRelative(ms, now)).toBe(text));

  it("stamps and calendar labels", () => {
    expect(formatStamp(new Date(2026, 11, 16, 9, 3, 7).getTime(), now)).toBe("09:03:07");
    expect(formatStamp(new Date(2026, 11, 14, 9, 3, 7).getTime(), now)).toBe("Mon 09:03");
    expect(formatCalendar(new Date(2026, 11, 16, 9, 3).getTime(), now)).toBe("Today 09:03");
    expect(formatCalendar(new Date(2026, 11, 15, 23, 59).getTime(), now)).toBe("Yesterday 23:59");
    expect(formatCalendar(new Date(2026, 11, 3, 7, 0).getTime(), now)).toBe("3 Dec 07:00");
  });

  it.each([
    ["SMS alert", "an"],
    ["HTTP request", "an"],
    ["URL", "a"],
    ["email", "an"],
    ["Ollama model", "an"],
    ["trigger", "a"],
    ["", "a"],
  ])("%s takes %s", (word, article) => expect(indefiniteArticle(word)).toBe(article));

  it("coalesces calls within one frame into the latest", () => {
    const frames: (() => void)[] = [];
    const seen: number[] = [];
    const call = perFrame<number>((v) => seen.push(v), (cb) => frames.push(cb));
    call(1);
    call(2);
    call(3);
    expect(frames).toHaveLength(1);
    frames.shift()!();
    call(4);
    frames.shift()!();
    expect(seen).toEqual([3, 4]);
  });
});
