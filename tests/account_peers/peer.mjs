// Two TLS servers for the account request tests, each a real implementation:
// npm oauth2-mock-server as a token endpoint, and an upload server that reads
// multipart bodies with npm busboy and answers what it read.
//   node peer.mjs KEY.pem CERT.pem
// Prints {"token_port", "upload_port"} once, then one {"token"} line per token
// request (the form it got and what it answered). Reads JSON lines:
//   {"token_answer": {"status", "body"}}  answer every token request so; null
//                                          goes back to the server's own answer
//   {"email": "..."}                      the email claim of later tokens
//   {"ping": n}                           answered {"pong": n} after all before
import https from 'node:https';
import fs from 'node:fs';
import readline from 'node:readline';
import busboy from 'busboy';
import { OAuth2Server } from 'oauth2-mock-server';

const [keyFile, certFile] = process.argv.slice(2);
const say = (event) => process.stdout.write(JSON.stringify(event) + '\n');

let tokenAnswer = null;
let email = 'new@example.com';

const tokens = new OAuth2Server(keyFile, certFile);
await tokens.issuer.keys.generate('RS256');
tokens.service.on('beforeTokenSigning', (token) => {
  token.payload.email = email;
});
tokens.service.on('beforeResponse', (response, req) => {
  if (tokenAnswer) {
    response.statusCode = tokenAnswer.status;
    response.body = tokenAnswer.body;
  }
  say({ token: { form: req.body, accept: req.headers.accept, status: response.statusCode, answer: response.body } });
});
await tokens.start(0, '127.0.0.1');

const uploads = https.createServer(
  { key: fs.readFileSync(keyFile), cert: fs.readFileSync(certFile) },
  (req, res) => {
    const parts = [];
    const answer = (status, body) => {
      res.writeHead(status, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify(body));
    };
    let reader;
    try {
      reader = busboy({ headers: req.headers, preservePath: true });
    } catch (error) {
      answer(400, { ok: false, description: String(error.message) });
      return;
    }
    reader.on('field', (name, value, info) => parts.push({ name, value, type: info.mimeType }));
    reader.on('file', (name, stream, info) => {
      const part = { name, filename: info.filename, type: info.mimeType, data: '' };
      parts.push(part);
      const chunks = [];
      stream.on('data', (chunk) => chunks.push(chunk));
      stream.on('end', () => { part.data = Buffer.concat(chunks).toString('base64'); });
    });
    reader.on('error', (error) => answer(400, { ok: false, description: String(error.message) }));
    reader.on('close', () => answer(200, { ok: true, result: { parts } }));
    req.pipe(reader);
  });
await new Promise((resolve) => uploads.listen(0, '127.0.0.1', resolve));

say({ token_port: tokens.address().port, upload_port: uploads.address().port });

const input = readline.createInterface({ input: process.stdin });
input.on('line', (line) => {
  const command = JSON.parse(line);
  if ('token_answer' in command) tokenAnswer = command.token_answer;
  if ('email' in command) email = command.email;
  if ('ping' in command) say({ pong: command.ping });
});
input.on('close', async () => {
  uploads.close();
  await tokens.stop();
  process.exit(0);
});
