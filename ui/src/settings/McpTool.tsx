// An MCP tool step: its server, its tool, whether the tool changed, and one
// field per argument of the tool's input schema. Text from the server is
// shown as text; pasted JSON is read by the back end when the step runs.
import { pipelineStore, usePipelines } from "../stores/pipelines";
import { editConfig, fieldId, Hint, onChoice, Row, text, Warn, type FieldProps } from "./common";
import { argumentFields, ARGUMENT_MOST, cut, TOOL_CHANGED, TOOL_GONE, toolState, withArgument, type McpServer } from "./mcpSchema";
import { RefText } from "./RefText";

const SERVER_SAYS_MOST = 600;

export function McpToolForm({ node, config }: FieldProps) {
  const servers = (usePipelines((s) => s.mcpServers) as McpServer[]).filter((s) => s.trusted);
  const serverId = text(config.server);
  const server = servers.find((s) => s.id === serverId);
  const tool = text(config.tool);
  const state = toolState(server, tool, text(config.toolHash));
  const args = (config.arguments && typeof config.arguments === "object" ? config.arguments : {}) as Record<string, unknown>;
  const setArg = (name: string, value: unknown) =>
    editConfig(node.id, `arguments.${name}`, (c) => ({ ...c, arguments: withArgument(args, name, value) }));
  const chooseServer = (id: string) =>
    editConfig(node.id, "server", (c) => ({ ...c, server: id, serverName: servers.find((s) => s.id === id)?.name ?? "", tool: "", toolHash: "", arguments: {} }));
  const chooseTool = (name: string) =>
    editConfig(node.id, "tool", (c) => ({ ...c, tool: name, toolHash: server?.tools?.find((t) => t.name === name)?.hash ?? "", arguments: {} }));
  const listed = server?.tools ?? [];
  const shown = state.state === "ok" || state.state === "changed" ? state.tool : null;
  const said = shown?.description ? cut(shown.description, SERVER_SAYS_MOST) : "";
  const fields = shown ? argumentFields(shown.inputSchema) : [];
  return (
    <div className="st-mcp" data-piece="mcp">
      <Row label="Server" htmlFor={fieldId(node.id, "server")}>
        <select id={fieldId(node.id, "server")} className="st-input" value={server ? serverId : ""} {...onChoice(chooseServer)}>
          <option value="">Choose a server</option>
          {servers.map((s) => (
            <option key={s.id} value={s.id}>
              {s.name}
            </option>
          ))}
        </select>
        {servers.length === 0 && <Hint>Add one in Accounts → MCP servers, and choose Run it.</Hint>}
      </Row>
      {server && (
        <Row label="Tool" htmlFor={fieldId(node.id, "tool")}>
          <select id={fieldId(node.id, "tool")} className="st-input" value={state.state === "missing" ? "" : tool} {...onChoice(chooseTool)}>
            <option value="">Choose a tool</option>
            {listed.map((t) => (
              <option key={t.name} value={t.name}>
                {t.title || t.name}
              </option>
            ))}
          </select>
          {listed.length === 0 && <Hint>No tools listed yet: choose List its tools in Accounts.</Hint>}
        </Row>
      )}
      {state.state === "missing" && <Warn>{TOOL_GONE}</Warn>}
      {state.state === "changed" && (
        <div className="st-note pl-warn" data-note="tool-changed">
          <p>{TOOL_CHANGED}</p>
          <button type="button" onClick={() => editConfig(node.id, "toolHash", (c) => ({ ...c, toolHash: state.tool.hash ?? "" }))}>
            I checked it: use this version
          </button>
        </div>
      )}
      {shown && (
        <>
          <p className="st-hint st-server-says">
            {said ? `From the server: “${said}”` : ""}
            {shown.readOnly ? " It says it only reads." : shown.destructive ? " It says it can change or delete things." : ""}
          </p>
          {fields.length === 0 && <Hint>This tool has no settings.</Hint>}
          {fields.map((f) => {
            const id = fieldId(node.id, `arg-${f.name}`);
            if (f.kind === "check")
              return (
                <div key={f.name} className="st-field st-check">
                  <label>
                    <input type="checkbox" id={id} checked={args[f.name] === true} onChange={(e) => setArg(f.name, e.target.checked)} /> {f.label}
                  </label>
                  <Hint>{f.description}</Hint>
                </div>
              );
            if (f.kind === "select")
              return (
                <Row key={f.name} label={f.label} htmlFor={id}>
                  <select id={id} className="st-input" value={text(args[f.name])} {...onChoice((v) => setArg(f.name, v))}>
                    <option value="">{f.first}</option>
                    {f.options.map((o) => (
                      <option key={o} value={o}>
                        {o}
                      </option>
                    ))}
                  </select>
                  <Hint>{f.description}</Hint>
                </Row>
              );
            return (
              <Row key={f.name} label={f.label} htmlFor={id}>
                <RefText
                  nodeId={node.id}
                  keyName={`arguments.${f.name}`}
                  config={config}
                  id={id}
                  multiline={f.kind === "box"}
                  rows={3}
                  maxLength={ARGUMENT_MOST}
                  placeholder={f.placeholder}
                  value={text(args[f.name])}
                  onText={(v) => setArg(f.name, v)}
                />
                <Hint>{f.description}</Hint>
              </Row>
            );
          })}
        </>
      )}
    </div>
  );
}

export const openAccounts = () => pipelineStore().getState().openSide("accounts");
