// The account a step with scopes uses: the one the steps before it bring, a
// linked account node, or its own choice.
import { clientSuits } from "../graph/accounts";
import { familyOf, kindOf } from "../graph/catalogue";
import { providerName } from "../pipelines/access";
import { pipelineStore, usePipelines, useRegistry } from "../stores/pipelines";
import type { Account, Node, NodeType, WorkflowSummary } from "../types/pipelines";
import { editNode, fieldId, Hint, onChoice, Row, Warn } from "./common";

const store = () => pipelineStore().getState();
const GMAIL_SENDS = ["gmail.send", "gmail.compose"];

function fieldName(k: NodeType): string {
  const gmail = (k.scopes ?? []).some((s) => s.includes("/gmail."));
  if (!gmail) return "Account";
  return (k.scopes ?? []).some((s) => GMAIL_SENDS.some((g) => s.endsWith(g))) ? "Send from" : "Mailbox";
}

// The account node linked to this step through its `via` or account input.
function linkedAccountNode(w: WorkflowSummary, node: Node) {
  const into = w.edges.find((e) => e.toNode === node.id && (e.toPort === "via" || e.toPort === "account"));
  if (!into) return null;
  let at = w.nodes.find((n) => n.id === into.fromNode);
  // A service hangs under the account node.
  if (at && at.kind === "service") {
    const up = w.edges.find((e) => e.toNode === at!.id);
    at = up ? w.nodes.find((n) => n.id === up.fromNode) : at;
  }
  return at?.kind === "account" ? at : null;
}

export function AccountField({ w, node, k }: { w: WorkflowSummary; node: Node; k: NodeType }) {
  const accounts = usePipelines((s) => s.accounts);
  const providers = usePipelines((s) => s.providers);
  const registry = useRegistry();
  const family = familyOf(k);
  const provider = providerName(family, providers);
  const id = fieldId(node.id, "account");
  const linked = linkedAccountNode(w, node);
  const resolvedId = w.nodeAccounts?.[node.id] ?? null;
  const resolved = accounts.find((a) => a.id === resolvedId);
  const own = node.accountRef ?? null;
  const ownGone = own !== null && !accounts.some((a) => a.id === own);
  const suiting = accounts.filter((a) => a.provider === family && clientSuits(k, a, accounts));
  // One option per address.
  const byAddress = new Map<string, Account>();
  for (const a of suiting) if (!byAddress.has(a.addressKey ?? a.id)) byAddress.set(a.addressKey ?? a.id, a);
  const isMail = family === "google" && (k.scopes ?? []).some((s) => s.includes("/gmail."));
  const same = isMail ? "Same account as the email" : "Same account as the steps before";
  const choose = (accountId: string) => {
    const onCanvas = w.nodes.find((n) => n.kind === "account" && n.accountRef === accountId && kindOf(registry!, n.typeId) && familyOf(kindOf(registry!, n.typeId)!) === family);
    const sid = store().currentId;
    if (onCanvas && sid && accountId !== "") {
      const port = k.inputs.some((p) => p.id === "account") ? "account" : null;
      if (port) {
        store().edit(sid, (g) => ({
          ...g,
          nodes: g.nodes.map((n) => (n.id === node.id ? { ...n, accountRef: null } : n)),
          edges: [
            ...g.edges.filter((e) => !(e.toNode === node.id && e.toPort === port)),
            { id: crypto.randomUUID(), fromNode: onCanvas.id, fromPort: kindOf(registry!, onCanvas.typeId)?.outputs[0]?.id ?? "account", toNode: node.id, toPort: port },
          ],
        }));
        return;
      }
    }
    editNode(node.id, "account", (n) => ({ ...n, accountRef: accountId === "" ? null : accountId }));
  };
  return (
    <Row label={fieldName(k)} htmlFor={id}>
      {linked ? (
        <p className="st-hint">
          {`Linked on the canvas from its ${provider} account node (the dashed line on top).`}
          {linked.accountRef ? "" : " Choose the account on that node."}
        </p>
      ) : (
        <select id={id} className="st-input" value={ownGone ? "" : (own ?? "")} {...onChoice(choose)}>
          <option value="">{`${same}${resolved && !own ? `: ${resolved.email}` : " (none yet)"}`}</option>
          {[...byAddress.values()].map((a) => (
            <option key={a.id} value={a.id}>
              {`${a.email || a.displayName}${a.status === "needsRelogin" ? ": sign in again" : ""}`}
            </option>
          ))}
        </select>
      )}
      {ownGone && <Warn>The account picked here was signed out. Choose another.</Warn>}
      {!resolvedId && !linked && (
        <Hint>{isMail ? "Put this after a Gmail trigger, or pick an account here." : `Put this after a ${provider} trigger, or pick an account here.`}</Hint>
      )}
      {!resolvedId && !linked && !accounts.some((a) => a.provider === family) && (
        <button type="button" onClick={() => void store().addAccount(family)}>
          {`Add a ${provider} account`}
        </button>
      )}
    </Row>
  );
}
