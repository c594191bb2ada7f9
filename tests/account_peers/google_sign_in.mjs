// npm oauth2-mock-server on Google's sign-in paths, for a browser sign-in
// driven by a real browser:
//   node google_sign_in.mjs KEY.pem CERT.pem
// Prints {"port"} once, then {"authorize": {...}} when a browser asks for the
// sign-in page and {"token": {...}} for each token request. Reads JSON lines:
//   {"forge_state": true}  later redirects carry another state than asked
//   {"ping": n}            answered {"pong": n} after all before
import readline from 'node:readline';
import { OAuth2Server } from 'oauth2-mock-server';

const [keyFile, certFile] = process.argv.slice(2);
const say = (event) => process.stdout.write(JSON.stringify(event) + '\n');

let forgeState = false;

const server = new OAuth2Server(keyFile, certFile, {
  endpoints: { authorize: '/o/oauth2/v2/auth', token: '/token' },
});
await server.issuer.keys.generate('RS256');
server.service.on('beforeAuthorizeRedirect', (redirect, req) => {
  const asked = new URL(req.url, 'https://accounts.google.com');
  say({ authorize: Object.fromEntries(asked.searchParams) });
  if (forgeState) redirect.url.searchParams.set('state', 'forged-by-the-page');
});
server.service.on('beforeTokenSigning', (token) => {
  token.payload.email = 'lee@example.com';
});
server.service.on('beforeResponse', (response, req) => {
  say({ token: { form: req.body, status: response.statusCode } });
});
await server.start(0, '127.0.0.1');
say({ port: server.address().port });

const input = readline.createInterface({ input: process.stdin });
input.on('line', (line) => {
  const command = JSON.parse(line);
  if ('forge_state' in command) forgeState = command.forge_state;
  if ('ping' in command) say({ pong: command.ping });
});
input.on('close', async () => {
  await server.stop();
  process.exit(0);
});
