// A loopback web server for the HTTP request step tests, built on npm
// mockttp. Prints its port on the first line, then serves:
//   /echo...      the request as received: {method, path, headers, body}
//   /seen         how many /echo requests came in
//   /html404      a 404 page           /busy       503 with Retry-After: 30
//   /json-charset, /html, /png (2048 bytes), /untyped-json, /untyped-text
//   /big          11 MiB of text
"use strict";
const mockttp = require("mockttp");

const kBig = 11 * 1024 * 1024;

function answer(request, state) {
  const path = new URL(request.url).pathname;
  if (path.startsWith("/echo")) {
    state.echoes += 1;
    return request.body.getText().then((body) => ({
      statusCode: 200,
      headers: { "content-type": "application/json" },
      body: JSON.stringify({ method: request.method, path: request.path, headers: request.rawHeaders, body }),
    }));
  }
  switch (path) {
    case "/seen":
      return { statusCode: 200, headers: { "content-type": "application/json" }, body: JSON.stringify(state.echoes) };
    case "/html404":
      return {
        statusCode: 404,
        headers: { "content-type": "text/html" },
        body: "<html><body><h1>Not here</h1><p>" + "z".repeat(400) + "</p></body></html>",
      };
    case "/busy":
      return { statusCode: 503, headers: { "retry-after": "30" }, body: "" };
    case "/json-charset":
      return { statusCode: 200, headers: { "content-type": "application/json; charset=utf-8" }, body: '{"a":[1,"é"]}' };
    case "/html":
      return { statusCode: 200, headers: { "content-type": "text/html" }, body: "<p>Hello</p>" };
    case "/png":
      return { statusCode: 200, headers: { "content-type": "image/png" }, body: Buffer.alloc(2048, 0x89) };
    case "/untyped-json":
      return { statusCode: 200, headers: {}, body: '{"n":5}' };
    case "/untyped-text":
      return { statusCode: 200, headers: {}, body: "just words" };
    case "/big":
      return { statusCode: 200, headers: { "content-type": "text/plain" }, body: Buffer.alloc(kBig, 0x61) };
    default:
      return { statusCode: 404, body: "" };
  }
}

async function main() {
  const server = mockttp.getLocal();
  await server.start();
  const state = { echoes: 0 };
  await server.forAnyRequest().always().thenCallback((request) => answer(request, state));
  process.stdout.write(server.port + "\n");
  process.on("SIGTERM", () => server.stop().then(() => process.exit(0)));
}

main().catch((error) => {
  process.stderr.write(String(error && error.stack) + "\n");
  process.exit(1);
});
