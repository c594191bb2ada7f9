// The settings column of the selected step: its kind, notes on cost, access
// and health, the form made from its settings schema, and its actions.
// Loaded on the first selection.
import { lazy, Suspense, useEffect, useMemo, useRef, useState } from "react";

import "./settings.css";

import { displayName, kindOf } from "../graph/catalogue";
import { deleteNodes } from "../graph/remove";
import { ungroup } from "../pipelines/frames";
import { ICONS } from "../pipelines/icons";
import { pipelineStore, usePipelines, useRegistry } from "../stores/pipelines";
import type { Node, NodeType, WorkflowSummary } from "../types/pipelines";
import { AccountField } from "./AccountField";
import { AsanaField, ChannelField, ChoiceField } from "./Choices";
import type { FieldProps } from "./common";
import { fieldCase, propertiesOf } from "./dispatch";
import { FeedField, TagsField } from "./Feed";
import { FieldFinder } from "./FieldFinder";
import { FieldsFeed } from "./fieldsFeed";
import { FieldsPanel } from "./FieldsPanel";
import { McpToolForm } from "./McpTool";
import { AccessBanners, OwnClientNote, PollCostNote, PriceBox, TriggerHealthNote } from "./Notes";
import { PlainField } from "./PlainField";
import { Refs, type RefsContext, type Typing } from "./RefText";
import type { FieldsIn } from "./refs";
import { RoutesEditor } from "./Routes";
import { ScriptReview } from "./ScriptReview";
import { SoundField } from "./SoundField";
import { DriveFilesField, EmailListField, LanguageField, VoiceField, WebCredentialField } from "./Special";
import { propertyOrder } from "../graph/summary";
import { giveFocusBack } from "../focus";
import { addNodeButton, nodeOnCanvas } from "../pipelines/focusPlaces";
import { NodeTestPlace } from "../runs/TestButton";

const AccountChooser = lazy(() => import("../accounts/AccountChooser"));

const store = () => pipelineStore().getState();
const NO_TEST = new Set(["note", "provider", "account", "group"]);
const HTTP_STEP = "web.http.request";

function Field(p: FieldProps & { feedIds: string[] }) {
  const which = fieldCase(p.k, p.config, p.name, { feedIds: p.feedIds });
  const body = (() => {
    switch (which) {
      case null:
        return null;
      case "routes":
        return <RoutesEditor {...p} />;
      case "checklist":
        return <ChoiceField {...p} checklist />;
      case "choice":
        return <ChoiceField {...p} />;
      case "drive":
        return <DriveFilesField {...p} />;
      case "asana":
        return <AsanaField {...p} />;
      case "emailList":
        return <EmailListField {...p} />;
      case "feedName":
        return <FeedField {...p} />;
      case "feedTags":
        return <TagsField {...p} />;
      case "unused": {
        const note = (propertiesOf(p.k)[p.name]["x-unused-with"] as { note?: string }).note ?? "";
        return <PlainField {...p} disabled hint={note} />;
      }
      case "webCredential":
        return <WebCredentialField {...p} />;
      case "voice":
        return <VoiceField {...p} />;
      case "sound":
        return <SoundField {...p} />;
      case "language":
        return <LanguageField {...p} />;
      case "slackChannel":
        return <ChannelField {...p} service="slack" />;
      case "discordChannel":
        return <ChannelField {...p} service="discord" />;
      case "plain":
        return <PlainField {...p} />;
    }
  })();
  if (body === null) return null;
  return (
    <div data-setting={p.name} data-field={which}>
      {body}
      {p.name === "url" && p.k.typeId === HTTP_STEP && <FieldFinder {...p} />}
    </div>
  );
}

function useFields(w: WorkflowSummary, nodeId: string): FieldsIn | null {
  const [held, setHeld] = useState<{ nodeId: string; fields: FieldsIn | null } | null>(null);
  const feed = useMemo(
    () =>
      new FieldsFeed(
        (id) => store().fieldsIn(id) as Promise<FieldsIn | null>,
        (id, fields) => setHeld({ nodeId: id, fields }),
      ),
    [],
  );
  useEffect(() => () => feed.stop(), [feed]);
  // The graph's arrays change with every edit: asked again 250 ms after the last.
  useEffect(() => feed.changed(nodeId), [feed, nodeId, w.nodes, w.edges]);
  return held?.nodeId === nodeId ? held.fields : null;
}

function Actions({ w, node }: { w: WorkflowSummary; node: Node }) {
  const edit = (change: (g: WorkflowSummary) => WorkflowSummary) => {
    store().edit(w.id, change);
    store().selectNode(null);
  };
  return (
    <div className="st-actions st-foot">
      {node.kind === "group" && (
        <button type="button" onClick={() => edit((g) => ungroup(g, node.id))}>
          Ungroup (keep the steps)
        </button>
      )}
      <button
        type="button"
        className="pl-danger"
        onClick={() => edit((g) => (node.kind === "group" ? ungroup(g, node.id) : deleteNodes(g, [node.id])))}
      >
        {node.kind === "group" ? "Remove frame (keep the steps)" : "Remove node"}
      </button>
    </div>
  );
}

export default function SettingsColumn({ w, node }: { w: WorkflowSummary; node: Node }) {
  const registry = useRegistry();
  const feedIds = usePipelines((s) => (s.feedLabels.feeds as { id: string }[]).map((f) => f.id).join("\n"));
  const k: NodeType | undefined = registry ? kindOf(registry, node.typeId) : undefined;
  const fields = useFields(w, node.id);
  const typing = useRef<Typing | null>(null);
  const refs = useMemo<RefsContext>(() => ({ fields, typing }), [fields]);
  // Closed, or its step removed: the keyboard goes to the step on the canvas.
  useEffect(() => () => giveFocusBack(nodeOnCanvas(node.id), addNodeButton), [node.id]);
  if (!registry) return null;
  if (!k)
    return (
      <div className="st-column" data-node={node.id}>
        <Head name={`Unknown type ${node.typeId}`} icon="▸" description="" />
        <Actions w={w} node={node} />
      </div>
    );
  const config = node.config ?? {};
  const ids = feedIds === "" ? [] : feedIds.split("\n");
  const props: Omit<FieldProps, "name"> = { w, node, k, config };
  const settings = propertyOrder(k);
  return (
    <Refs.Provider value={refs}>
      <div className="st-column" data-kind={k.typeId} data-node={node.id}>
        <Head name={displayName(registry, k)} icon={ICONS[k.icon ?? ""] ?? "▸"} description={k.description} />
        <PriceBox k={k} />
        <OwnClientNote w={w} node={node} k={k} />
        <FieldsPanel nodeId={node.id} />
        {k.kind === "trigger" && <TriggerHealthNote w={w} node={node} />}
        {k.typeId === "mcp.tool" && <McpToolForm {...props} name="arguments" />}
        <div className="st-form">
          {settings.map((name) => (
            <Field key={name} {...props} name={name} feedIds={ids} />
          ))}
        </div>
        {k.typeId === "custom.script" && <ScriptReview {...props} name="source" />}
        <PollCostNote k={k} config={config} />
        <AccessBanners w={w} node={node} />
        {k.kind === "account" && (
          <Suspense fallback={<p className="pl-muted">Loading…</p>}>
            <AccountChooser w={w} node={node} k={k} />
          </Suspense>
        )}
        {(k.scopes ?? []).length > 0 && k.kind !== "trigger" && !NO_TEST.has(k.kind) && k.kind !== "service" && (
          <AccountField w={w} node={node} k={k} />
        )}
        {!NO_TEST.has(k.kind) && <NodeTestPlace node={node} k={k} />}
        <Actions w={w} node={node} />
      </div>
    </Refs.Provider>
  );
}

function Head({ name, icon, description }: { name: string; icon: string; description: string }) {
  return (
    <header className="st-head">
      <div className="st-head-row">
        <span className="pl-icon" aria-hidden>
          {icon}
        </span>
        <h2 className="pl-settings-kind">{name}</h2>
        <button type="button" className="st-close" aria-label="Close" title="Close" onClick={() => store().selectNode(null)}>
          ×
        </button>
      </div>
      {description && <p className="st-hint st-description">{description}</p>}
    </header>
  );
}
