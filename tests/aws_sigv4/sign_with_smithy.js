// Reads a JSON array of requests on standard input, signs each with
// @smithy/signature-v4 (no checksum header) and prints the Authorization and
// x-amz-date of each as a JSON array.
"use strict";
const crypto = require("crypto");
const { SignatureV4 } = require("@smithy/signature-v4");

class Sha256 {
  constructor(secret) {
    this.hash = secret ? crypto.createHmac("sha256", Buffer.from(secret)) : crypto.createHash("sha256");
  }
  update(data) {
    this.hash.update(typeof data === "string" ? Buffer.from(data, "utf8") : Buffer.from(data));
  }
  async digest() {
    return new Uint8Array(this.hash.digest());
  }
}

// The query string as name/value pairs: empty pieces skipped, split at the
// first "=", percent escapes decoded ("+" stays "+").
function queryObject(text) {
  const query = {};
  for (const piece of text.split("&")) {
    if (!piece) continue;
    const eq = piece.indexOf("=");
    const decode = (s) => decodeURIComponent(s);
    const name = decode(eq < 0 ? piece : piece.slice(0, eq));
    const value = eq < 0 ? "" : decode(piece.slice(eq + 1));
    if (name in query) query[name] = [].concat(query[name], value);
    else query[name] = value;
  }
  return query;
}

async function sign(c) {
  const signer = new SignatureV4({
    service: c.service,
    region: c.region,
    sha256: Sha256,
    applyChecksum: false,
    credentials: {
      accessKeyId: c.accessKeyId,
      secretAccessKey: c.secretAccessKey,
      ...(c.sessionToken ? { sessionToken: c.sessionToken } : {}),
    },
  });
  const headers = { host: c.host };
  for (const [name, value] of c.headers) headers[name] = value;
  const signed = await signer.sign(
    {
      method: c.method,
      protocol: "https:",
      hostname: c.host,
      path: c.path,
      query: queryObject(c.query),
      headers,
      body: c.body,
    },
    { signingDate: new Date(c.timeMs) },
  );
  return { authorization: signed.headers["authorization"], amzDate: signed.headers["x-amz-date"] };
}

let input = "";
process.stdin.setEncoding("utf8");
process.stdin.on("data", (chunk) => (input += chunk));
process.stdin.on("end", async () => {
  const out = [];
  for (const c of JSON.parse(input)) out.push(await sign(c));
  process.stdout.write(JSON.stringify(out));
});
