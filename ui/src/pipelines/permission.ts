// The notification permission, read when a notification step is drawn and
// again whenever the window gains focus, one read at a time.
import { useEffect, useState } from "react";

import * as bridge from "../bridge";

let current: string | null = null;
let reading: Promise<void> | null = null;
let asked = false;
const listeners = new Set<(p: string | null) => void>();

function read(): Promise<void> {
  reading ??= bridge
    .invoke<string>("notifications_permission")
    .then(
      (p) => {
        current = p;
        if (p === "notAsked" && !asked) {
          asked = true;
          void bridge.invoke("notifications_request").catch(() => {});
        }
      },
      () => {},
    )
    .finally(() => {
      reading = null;
      for (const l of listeners) l(current);
    });
  return reading;
}

export function useNotificationPermission(): string | null {
  const [p, setP] = useState(current);
  useEffect(() => {
    listeners.add(setP);
    void read();
    const focus = () => void read();
    window.addEventListener("focus", focus);
    return () => {
      listeners.delete(setP);
      window.removeEventListener("focus", focus);
    };
  }, []);
  return p;
}
