// Commands through a running program's dev.sock, as the page's would go: one
// JSON line in, one line out per connection. `command` answers the parsed
// answer line; `ok` its "ok" value, throwing with the answer otherwise.
import { createConnection } from "node:net";

export function devCommands(devSocket) {
  const command = (cmd, args = {}) =>
    new Promise((resolve, reject) => {
      const socket = createConnection(devSocket);
      let text = "";
      socket.setEncoding("utf8");
      socket.on("data", (chunk) => {
        text += chunk;
        if (text.includes("\n")) socket.end();
      });
      socket.on("close", () => {
        try {
          resolve(JSON.parse(text));
        } catch {
          reject(new Error(`${cmd}: ${text}`));
        }
      });
      socket.on("error", reject);
      socket.write(`${JSON.stringify({ cmd, args })}\n`);
    });
  const ok = async (cmd, args) => {
    const answer = await command(cmd, args);
    if (!("ok" in answer)) throw new Error(`${cmd}: ${JSON.stringify(answer)}`);
    return answer.ok;
  };
  return { command, ok };
}
