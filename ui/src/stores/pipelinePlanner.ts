// The pipeline store's planner: a sentence becomes a plan on the local AI,
// shown as ghosts until it is accepted, then placed in one undoable edit.
// Every answer carries the generation it was asked in; one that comes after
// a newer request, a Cancel or a Discard is dropped.
import type { Node } from "../types/pipelines";
import type { Plan, PlannerModel, PlanState } from "../planner/stages";
import { errorText } from "../bridge";
import type { StoreContext } from "./pipelineContext";

// The plan's rules and the catalogue load with the first plan, not with the store.
const rules = () => import("../planner/stages");
const kinds = () => import("../graph/catalogue");

export const HTTP_KIND = "web.http.request";
export const ADDRESS_REQUIRED = "Address is required";

export interface PlanOptions {
  again?: boolean;
  guided?: boolean;
  // "Try anyway" after the model was found too small.
  anyway?: boolean;
  // The pipeline to plan into; the one on show when left out.
  workflowId?: string | null;
}

export interface PlannerActions {
  planRequest(request: string, options?: PlanOptions): Promise<void>;
  // Cancel, Discard and Close: the plan goes and any answer still coming is dropped.
  closePlan(): void;
  // Answers whether the plan was placed.
  acceptPlan(): Promise<boolean>;
  undoPlacing(): Promise<void>;
  // A ready plan changed before it is placed (an answer of the guided builder).
  setReadyPlan(plan: Plan): void;
  // Swaps a step of the ready plan for an HTTP request step.
  useHttpInstead(nodeId: string): Promise<void>;
}

export function plannerActions(ctx: StoreContext): PlannerActions {
  const { get, set, call, keep } = ctx;
  const find = (id: string | null) => get().workflows.find((w) => w.id === id);
  const live = (generation: number) => keep.planGeneration === generation && get().plan?.generation === generation;
  const held = (): PlanState | null => get().plan;
  const put = (generation: number, stage: Partial<PlanState> & { stage: PlanState["stage"] }) => {
    const p = held();
    if (!p || p.generation !== generation) return;
    set({ plan: { workflowId: p.workflowId, request: p.request, guided: p.guided, generation, ...stage } as PlanState });
  };

  return {
    planRequest: async (request, options = {}) => {
      const generation = ++keep.planGeneration;
      const workflowId = options.workflowId !== undefined ? options.workflowId : get().currentId;
      set({ picker: null, plan: { stage: "checking", workflowId, request, guided: options.guided === true, generation } });
      // Read with the plan's answer: asked for meanwhile.
      const asked = ctx.needRegistry().catch(() => null);
      const { fillOnlyAccounts, joinExisting, readModel, readPlan, shiftRight } = await rules();
      let model: PlannerModel | null = null;
      try {
        model = readModel(await call("pipelines_planner_model"));
      } catch {
        // The fit stays unknown: planning itself says what is wrong.
      }
      if (!live(generation)) return;
      if (model?.fit === "tooSmall" && !options.anyway) {
        put(generation, { stage: "tooSmall", model: model.model, suggestion: model.suggestion });
        return;
      }
      put(generation, { stage: "planning" });
      await get().flushSave();
      if (!live(generation)) return;
      const existing = find(workflowId)?.nodes ?? [];
      try {
        const answer = await call("pipelines_plan", { request, existing, again: options.again === true });
        if (!live(generation)) return;
        const registry = await asked;
        if (!live(generation)) return;
        const held = find(workflowId)?.nodes ?? [];
        let plan = joinExisting(readPlan(answer), held);
        if (registry) plan = fillOnlyAccounts(registry, plan, get().accounts);
        plan = shiftRight(plan, held);
        put(generation, { stage: "ready", plan, model });
      } catch (error) {
        if (live(generation)) put(generation, { stage: "error", message: errorText(error) });
      }
    },

    closePlan: () => {
      keep.planGeneration++;
      set({ plan: null });
    },

    acceptPlan: async () => {
      const p = held();
      if (!p || p.stage !== "ready" || !p.workflowId) return false;
      const id = p.workflowId;
      const generation = p.generation;
      let paused = false;
      if (find(id)?.enabled) {
        await get().setEnabled(id, false);
        // Nothing goes into a pipeline that is still on.
        if (find(id)?.enabled !== false || !live(generation)) return false;
        paused = true;
      }
      const { firstToSelect, placePlan } = await rules();
      const w = find(id);
      if (!w || !live(generation)) return false;
      const placed = placePlan(w, p.plan, get().workflows);
      get().edit(id, () => placed.workflow);
      set({
        plan: {
          stage: "placed",
          ids: placed.ids,
          paused,
          renamed: placed.renamed,
          placeholders: placed.placeholders,
          workflowId: id,
          request: p.request,
          guided: p.guided,
          generation,
        },
      });
      if (!p.guided) {
        const first = firstToSelect(p.plan);
        if (first && get().currentId === id) get().selectNode(first);
      }
      return true;
    },

    undoPlacing: async () => {
      const { unplace } = await rules();
      const p = held();
      if (!p || p.stage !== "placed" || !p.workflowId) return;
      const { ids, renamed, placeholders } = p;
      get().edit(p.workflowId, (w) => unplace(w, ids, renamed, placeholders));
      keep.planGeneration++;
      set({ plan: null, selection: [], selectedNodeId: null });
    },

    setReadyPlan: (plan) => {
      const p = held();
      if (p?.stage === "ready") put(p.generation, { stage: "ready", plan, model: p.model });
    },

    useHttpInstead: async (nodeId) => {
      const { kindOf, newNode } = await kinds();
      const p = held();
      const registry = get().registry;
      const http = registry ? kindOf(registry, HTTP_KIND) : undefined;
      if (p?.stage !== "ready" || !http) return;
      const old = p.plan.nodes.find((n) => n.id === nodeId);
      if (!old) return;
      const step: Node = { ...newNode(http, old.position, old.parent ?? null), id: old.id };
      const nodes = p.plan.nodes.map((n) => (n.id === nodeId ? step : n));
      const needed = [
        ...p.plan.needed.filter((x) => x.nodeId !== nodeId),
        { nodeId, name: http.name, items: [ADDRESS_REQUIRED] },
      ];
      // Edges into and out of the note kept their ports; the new step's own take their place.
      const inPort = http.inputs[0]?.id;
      const outPort = http.outputs[0]?.id;
      const edges = p.plan.edges.flatMap((e) => {
        if (e.toNode === nodeId) return inPort ? [{ ...e, toPort: inPort }] : [];
        if (e.fromNode === nodeId) return outPort ? [{ ...e, fromPort: outPort }] : [];
        return [e];
      });
      put(p.generation, { stage: "ready", plan: { ...p.plan, nodes, edges, needed }, model: p.model });
    },
  };
}
