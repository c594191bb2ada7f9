import { localStorageOrNull } from "../storage";
import { POSITIONS_KEY, readPositions, type Point } from "./layout";

// Positions the user gave boxes: in storage and in memory.
let savedPositions: Record<string, Point> | null = null;
export function positions(): Record<string, Point> {
  savedPositions ??= readPositions(localStorageOrNull()?.getItem(POSITIONS_KEY) ?? null);
  return savedPositions;
}
export function savePositions(more: Record<string, Point> | null): void {
  savedPositions = more === null ? {} : { ...positions(), ...more };
  try {
    localStorageOrNull()?.setItem(POSITIONS_KEY, JSON.stringify(savedPositions));
  } catch {
    // kept in memory only
  }
}

