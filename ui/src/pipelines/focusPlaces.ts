// The places of the Pipelines view that take the focus after an action.
import { focusables } from "../focus";

// A step's first setting in the settings column, else the column's first control.
export function settingsOf(nodeId: string): HTMLElement | null {
  const column = document.querySelector<HTMLElement>(`.st-column[data-node="${CSS.escape(nodeId)}"]`);
  if (!column) return null;
  const form = column.querySelector(".st-form");
  return (form && focusables(form)[0]) ?? focusables(column)[0] ?? null;
}

export const nodeOnCanvas = (nodeId: string): HTMLElement | null =>
  document.querySelector<HTMLElement>(`.react-flow__node[data-id="${CSS.escape(nodeId)}"]`);

export const addNodeButton = (): HTMLElement | null => document.querySelector<HTMLElement>(".pl-toolbar [data-add-node]");

// The picker's first choice once it asks what comes next.
export const nextChoice = (): HTMLElement | null =>
  document.querySelector<HTMLElement>(".pl-picker[data-stage='next'] button");
