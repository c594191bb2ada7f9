// What a draft asks the user to supply on this computer, one slot each: an
// account, a web credential, an MCP server, an e-mail list or a setting.
export type Slot =
  | SlotBase<"account"> & { provider: string }
  | SlotBase<"webCredential"> & { origin: string }
  | SlotBase<"mcpServer"> & { serverName: string; tools: string[] }
  | SlotBase<"emailList"> & { listName: string }
  | SlotBase<"setting"> & { key: string; title: string; hint: string; placeholder: string; optional: boolean };

interface SlotBase<K extends string> {
  id: string;
  kind: K;
  nodes?: string[];
  steps?: number;
  desktop?: boolean;
}
