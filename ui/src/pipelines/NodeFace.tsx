// What a node shows on the canvas: step faces, account faces, notes and
// group frames.
import { Handle, Position, type NodeProps } from "@xyflow/react";
import { createContext, lazy, Suspense, useContext, useEffect, useMemo, useState, type MouseEvent } from "react";

import type { Account, Node, NodeType, Port, Registry } from "../types/pipelines";
import * as bridge from "../bridge";
import { kindOf, typeName } from "../graph/catalogue";
import { outputsShown, portLabel, stepSummary } from "../graph/summary";
import { frameSize } from "../graph/groups";
import { usePageClock } from "../pageClock";
import { pipelineStore, usePipelines } from "../stores/pipelines";
import { accessBanner } from "./access";
import { timingLine } from "./countdown";
import { wiredPorts, type CanvasNode, type FaceData } from "./canvasModel";
import type { Sizes } from "./frames";
import { minHeightFor, PROVIDER_HANDLES, spread } from "./handles";
import { ollamaNote } from "./ollama";
import { ICONS } from "./icons";
import { Prices } from "./Prices";
import { useNotificationPermission } from "./permission";

export const SizesContext = createContext<Sizes>({});
// What every face reads alike, given by the canvas once for all of them.
export const FaceContext = createContext<{ cat: Registry | null; providers: unknown[] }>({ cat: null, providers: [] });
const FrameResizer = lazy(() => import("./FrameResizer"));

const KIND_WORD: Record<string, string> = {
  trigger: "Trigger",
  action: "Action",
  provider: "Provider",
  account: "Account",
  service: "Service",
  ai: "AI",
  logic: "Logic",
  approval: "Approval",
};
const MESSAGE_TONE = /^(local\.notify\.|telegram\.|slack\.|discord\.|whatsapp\.)|\.send|\.notify|speak|sound/;

function toneOf(k: NodeType | undefined): string {
  if (!k) return "";
  if (k.typeId === "custom.script") return " tone-ai";
  if (MESSAGE_TONE.test(k.typeId) || ["telegram", "slack", "discord", "whatsapp"].includes(k.category)) return " tone-message";
  return "";
}

const pick = (e: MouseEvent, open: () => void) => {
  e.stopPropagation();
  open();
};

export function StepFace({ data, id }: NodeProps<CanvasNode>) {
  const node = data.node;
  // Everything else it shows comes with its data: the face reads nothing of
  // the store, so only a change of its own data redraws it.
  const { cat } = useContext(FaceContext);
  const { step, health } = data;
  const k = cat ? kindOf(cat, node.typeId) : undefined;
  const store = () => pipelineStore().getState();
  if (!cat) return null;
  const inputs = (k?.inputs ?? []).filter((p) => p.id !== "via");
  const via = k?.inputs.some((p) => p.id === "via") && k.linksFrom;
  const wired = wiredPorts(data);
  const outputs = k ? outputsShown(k, node, wired) : [];
  const provider = k?.kind === "provider";

  const input = (p: Port, i: number) => (
    <Handle
      key={p.id}
      id={p.id}
      type="target"
      position={Position.Left}
      style={{ top: `${spread(i, inputs.length) * 100}%` }}
      title={`${p.label} (${typeName(p.dataType)}): click to add what feeds this, or drag`}
      onClick={(e) => pick(e, () => store().openPicker({ stage: "pick", at: null, to: { nodeId: id, port: p.id } }))}
    />
  );
  const output = (p: Port, i: number) => (
    <Handle
      key={p.id}
      id={p.id}
      type="source"
      position={Position.Right}
      className={wired.has(p.id) ? "wired" : undefined}
      style={{ top: `${spread(i, outputs.length) * 100}%` }}
      title={`${portLabel(k, node, p)}: click to add the next step, or drag to connect`}
      onClick={(e) => pick(e, () => store().openPicker({ stage: "pick", at: null, from: { nodeId: id, port: p.id } }))}
    >
      {outputs.length >= 2 && <span className="pl-port-label">{portLabel(k, node, p)}</span>}
    </Handle>
  );

  return (
    <div
      className={`pl-node kind-${node.kind}${toneOf(k)}`}
      style={{ minHeight: minHeightFor(outputs.length) }}
      data-node={id}
      data-type={node.typeId}
    >
      {inputs.map(input)}
      {via && (
        <Handle
          id="via"
          type="target"
          position={Position.Top}
          className="pl-via"
          title="Sends as: click to choose the service and account it sends through, or drag"
          onClick={(e) => pick(e, () => store().openPicker({ stage: "link", nodeId: id, at: null }))}
        />
      )}
      <div className="pl-node-head">
        <span className="pl-icon" aria-hidden>
          {ICONS[k?.icon ?? ""] ?? "▸"}
        </span>
        <span className="pl-kind-word">{KIND_WORD[node.kind] ?? ""}</span>
        {k?.sendsOut && (
          <span className="pl-badge" title="Sends data off this computer. Vantrel shows you the exact text before every send.">
            Sends data out
          </span>
        )}
        {step && <span className={`pl-status s-${step.status}`} title={`Latest run: ${step.status}${step.error ? ` ${step.error}` : ""}`} />}
      </div>
      {node.kind === "account" ? <AccountBody node={node} a={data.account} /> : <StepBody data={data} k={k} />}
      <Timing step={step ?? undefined} health={health ?? undefined} />
      <Tags node={node} k={k} noted={data.ollama} />
      {provider
        ? PROVIDER_HANDLES.map((h) => (
            <Handle
              key={h.id}
              id={h.id}
              type="source"
              position={{ top: Position.Top, right: Position.Right, bottom: Position.Bottom, left: Position.Left }[h.side]}
              style={h.side === "top" || h.side === "bottom" ? { left: `${h.at * 100}%` } : { top: `${h.at * 100}%` }}
              title={`${outputs[0] ? portLabel(k, node, outputs[0]) : "Accounts"}: click to add an account, or drag to connect`}
              onClick={(e) =>
                pick(e, () => store().openPicker({ stage: "pick", at: null, from: { nodeId: id, port: outputs[0]?.id ?? "" } }))
              }
            />
          ))
        : outputs.map(output)}
    </div>
  );
}

function StepBody({ data, k }: { data: FaceData; k: NodeType | undefined }) {
  const { node, account, lacks } = data;
  const { providers } = useContext(FaceContext);
  const summary = stepSummary(k, node);
  // Names the button the header's access line really offers for this account.
  const button = lacks ? (accessBanner(lacks, account?.email ?? "", providers).allow ?? "Open Accounts") : "";
  return (
    <div className="pl-node-body">
      <div className="pl-node-name">{k ? k.name : `Unknown type ${node.typeId}`}</div>
      {summary && <div className="pl-node-summary">{summary}</div>}
      {account && <div className="pl-node-as">{node.kind === "trigger" ? `In ${account.email}` : `As ${account.email}`}</div>}
      {lacks && <div className="pl-warn">Needs access: click “{button}”</div>}
      {node.typeId === "local.notify.desktop" && <NotificationNote />}
    </div>
  );
}

function NotificationNote() {
  const permission = useNotificationPermission();
  if (permission !== "denied") return null;
  return (
    <div className="pl-warn">
      Notifications are off.{" "}
      <button type="button" className="pl-link nodrag" onClick={() => void bridge.invoke("notifications_open_settings").catch(() => {})}>
        Open notification settings
      </button>
    </div>
  );
}

function AccountBody({ node, a }: { node: Node; a: Account | null }) {
  const [asking, setAsking] = useState(false);
  if (!node.accountRef) return <div className="pl-node-body pl-muted">Click to choose or add an account.</div>;
  if (!a) return <div className="pl-node-body pl-muted">Signed out. Choose an account.</div>;
  const initials = (a.displayName || a.email).split(/\s+/).map((p) => p[0] ?? "").join("").slice(0, 2).toUpperCase();
  return (
    <div className="pl-node-body pl-account">
      <span className="pl-avatar">{initials}</span>
      <div>
        <div className="pl-node-name">
          {a.displayName} <span className={`pl-dot s-${a.status ?? "ok"}`} />
        </div>
        <div className="pl-node-summary">{a.email}</div>
        <div className="pl-muted">{a.scopes.length} {a.scopes.length === 1 ? "permission" : "permissions"}</div>
        {asking ? (
          <span className="nodrag">
            <button type="button" title="Revokes the sign-in and deletes it from the keyring, for every pipeline" onClick={() => void pipelineStore().getState().removeAccount(a.id)}>
              Sign out everywhere
            </button>
            <button type="button" onClick={() => setAsking(false)}>
              Cancel
            </button>
          </span>
        ) : (
          <button type="button" className="nodrag" onClick={() => setAsking(true)}>
            Sign out
          </button>
        )}
      </div>
    </div>
  );
}

function Timing({ step, health }: { step: Parameters<typeof timingLine>[0]; health: Parameters<typeof timingLine>[1] }) {
  // A countdown has no title; whether one shows doesn't depend on the time.
  const counting = timingLine(step, health, 0)?.title === null;
  const now = usePageClock(1000, counting);
  const line = timingLine(step, health, now);
  if (!line) return null;
  return (
    <div className="pl-timing" title={line.title ?? undefined}>
      {line.text}
    </div>
  );
}

interface LocalModel {
  model: string | null;
  keepAliveMinutes: number | null;
}
let localModelKnown: LocalModel = { model: null, keepAliveMinutes: null };

// The local AI's model and keep-alive, asked when a note opens (the answer
// waits on Ollama, so not for every node drawn); the last answer shows meanwhile.
function useLocalModel(asking: boolean): LocalModel {
  const [known, setKnown] = useState(localModelKnown);
  useEffect(() => {
    if (!asking) return;
    let live = true;
    bridge.invoke<{ model?: unknown; keepAliveMinutes?: unknown }>("ai_status").then(
      (s) => {
        localModelKnown = {
          model: typeof s?.model === "string" && s.model ? s.model : null,
          keepAliveMinutes: typeof s?.keepAliveMinutes === "number" ? s.keepAliveMinutes : null,
        };
        if (live) setKnown(localModelKnown);
      },
      () => {},
    );
    return () => {
      live = false;
    };
  }, [asking]);
  return known;
}

// The note's text needs the whole graph and the local model: read while it is open.
function OllamaPopover({ nodeId }: { nodeId: string }) {
  const w = usePipelines((s) => s.workflows.find((x) => x.id === s.currentId));
  const { cat } = useContext(FaceContext);
  const local = useLocalModel(true);
  const note = useMemo(() => (w && cat ? ollamaNote(cat, w, nodeId, local.model, local.keepAliveMinutes) : null), [w, cat, nodeId, local]);
  if (!note) return null;
  return (
    <div className="pl-popover">
      {note.lines.map((l) => (
        <p key={l}>{l}</p>
      ))}
      <p className="pl-muted">{note.foot}</p>
    </div>
  );
}

function Tags({ node, k, noted }: { node: Node; k: NodeType | undefined; noted: boolean }) {
  const [open, setOpen] = useState<"ollama" | "cost" | null>(null);
  const cost = k?.cost;
  if (!noted && !cost) return null;
  return (
    <div className="pl-tags nodrag" onMouseLeave={() => setOpen(null)}>
      {noted && (
        <button type="button" className="pl-tag" title="Why this step uses Ollama: click to see" onClick={(e) => pick(e, () => setOpen("ollama"))}>
          Uses Ollama
        </button>
      )}
      {Boolean(cost) && (
        <button type="button" className="pl-tag pl-cost" onClick={(e) => pick(e, () => setOpen("cost"))}>
          $
        </button>
      )}
      {open === "ollama" && noted && <OllamaPopover nodeId={node.id} />}
      {open === "cost" && cost && (
        <div className="pl-popover">
          <p>This step costs money</p>
          <Prices cost={cost} className="pl-prices" />
          <p className="pl-muted">Billed by {cost.billedBy}. Vantrel itself charges nothing for it.</p>
          {cost.note && <p className="pl-muted">{cost.note}</p>}
        </div>
      )}
    </div>
  );
}

export function NoteFace({ data }: NodeProps<CanvasNode>) {
  const text = typeof data.node.config?.text === "string" ? data.node.config.text : "";
  return <div className="pl-note">{text || "Empty note. Click to write."}</div>;
}

export function GroupFrame({ data, selected, id }: NodeProps<CanvasNode>) {
  const title = typeof data.node.config?.title === "string" && data.node.config.title ? data.node.config.title : "Group";
  const { width, height } = frameSize(data.node);
  return (
    <div className="pl-frame" style={{ width, height }} data-group={id}>
      {selected && (
        <Suspense fallback={null}>
          <FrameResizer id={id} />
        </Suspense>
      )}
      <div className="pl-frame-title">{title}</div>
    </div>
  );
}

