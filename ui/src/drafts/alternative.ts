// A gallery template's other form (another mail service, another task tool):
// what the user already chose in the sheet carries over to the slots of the
// new draft that ask for the same thing.
import type { Slot } from "./slot";

export interface TemplateOption {
  id: string;
  label: string;
}

export interface TemplateChoice {
  label: string;
  current: string;
  options: TemplateOption[];
}

// What makes two slots ask for the same thing: a setting by its key, an
// account by its provider, the others by what they were in the template.
export function sameAs(slot: Slot): string {
  switch (slot.kind) {
    case "setting":
      return `setting\n${slot.key}`;
    case "account":
      return `account\n${slot.provider}`;
    case "webCredential":
      return `webCredential\n${slot.origin}`;
    case "mcpServer":
      return `mcpServer\n${slot.serverName}`;
    case "emailList":
      return `emailList\n${slot.listName}`;
  }
}

// The choices made, by what their slots ask for (the first slot wins).
export function carried(slots: Slot[], chosen: Record<string, string>): Record<string, string> {
  const out: Record<string, string> = {};
  for (const slot of slots) {
    const key = sameAs(slot);
    if (Object.hasOwn(chosen, slot.id) && !Object.hasOwn(out, key)) out[key] = chosen[slot.id];
  }
  return out;
}

// The new draft's starting choices, by slot id.
export function choicesFor(slots: Slot[], kept: Record<string, string> | undefined): Record<string, string> {
  const out: Record<string, string> = {};
  if (!kept) return out;
  for (const slot of slots) {
    const key = sameAs(slot);
    if (Object.hasOwn(kept, key)) out[slot.id] = kept[key];
  }
  return out;
}

export const keptChoices = (before: Slot[], chosen: Record<string, string>, after: Slot[]) => choicesFor(after, carried(before, chosen));

// The draft's alternative as the back end answered it, or null when it has
// none or it doesn't read as one.
export function readChoice(value: unknown): TemplateChoice | null {
  if (typeof value !== "object" || value === null) return null;
  const v = value as Record<string, unknown>;
  if (typeof v.label !== "string" || typeof v.current !== "string" || !Array.isArray(v.options)) return null;
  const options = v.options.filter(
    (o): o is TemplateOption => typeof o === "object" && o !== null && typeof o.id === "string" && typeof o.label === "string",
  );
  if (options.length < 2 || !options.some((o) => o.id === v.current)) return null;
  return { label: v.label, current: v.current, options: options.map((o) => ({ id: o.id, label: o.label })) };
}
