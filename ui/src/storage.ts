// Local storage keys begin with "vantrel."; keys of the former name are moved over once.
const FORMER_PREFIX = "tessik.";
const PREFIX = "vantrel.";

// The window's local storage, or null where it can't be had (outside a
// browser, or refused).
export function localStorageOrNull(): Storage | null {
  try {
    return typeof window === "undefined" ? null : window.localStorage;
  } catch {
    return null;
  }
}

type KeyedStorage = Pick<Storage, "length" | "key" | "getItem" | "setItem" | "removeItem">;

export function migrateStorage(storage: KeyedStorage): void {
  try {
    const former: string[] = [];
    for (let i = 0; i < storage.length; i++) {
      const key = storage.key(i);
      if (key?.startsWith(FORMER_PREFIX)) former.push(key);
    }
    for (const key of former) {
      try {
        const target = PREFIX + key.slice(FORMER_PREFIX.length);
        const value = storage.getItem(key);
        if (value !== null && storage.getItem(target) === null) storage.setItem(target, value);
        storage.removeItem(key);
      } catch {
        // A storage failure leaves that key as it was.
      }
    }
  } catch {
    // Without storage there is nothing to move.
  }
}
