import { describe, expect, it, vi } from "vitest";

import { subscription, type Unlisten } from "./bridge";

describe("subscription", () => {
  it("unsubscribes at once when the view went away before the subscription stood", async () => {
    const off = vi.fn<Unlisten>(() => Promise.resolve());
    let stand!: (unlisten: Unlisten) => void;
    const stop = subscription(new Promise<Unlisten>((resolve) => (stand = resolve)));
    stop();
    expect(off).not.toHaveBeenCalled();
    stand(off);
    await Promise.resolve();
    await Promise.resolve();
    expect(off).toHaveBeenCalledOnce();
  });

  it("unsubscribes when the view goes away later", async () => {
    const off = vi.fn<Unlisten>(() => Promise.resolve());
    const stop = subscription(Promise.resolve(off));
    await Promise.resolve();
    await Promise.resolve();
    expect(off).not.toHaveBeenCalled();
    stop();
    expect(off).toHaveBeenCalledOnce();
  });
});
