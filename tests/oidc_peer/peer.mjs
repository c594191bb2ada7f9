// npm oidc-provider as a service's user-info, revocation and introspection
// endpoints over TLS, for the account check and removal tests. Its one client
// authenticates with a secret in the form, as the service's own clients do.
//   node peer.mjs KEY.pem CERT.pem ROUTES.json
// ROUTES.json names the paths: {"userinfo", "revocation", "introspection"}.
// Prints {"port"} once. Reads JSON lines, each answered by one line:
//   {"mint": {"sub": "..."}}  {"access_token", "refresh_token"} of a new grant
import https from 'node:https';
import fs from 'node:fs';
import readline from 'node:readline';
import Provider from 'oidc-provider';

const [keyFile, certFile, routesFile] = process.argv.slice(2);
const routes = JSON.parse(fs.readFileSync(routesFile, 'utf8'));
const say = (event) => process.stdout.write(JSON.stringify(event) + '\n');

const CLIENT = { client_id: 'vantrel-client', client_secret: 'vantrel-secret' };

const provider = new Provider('https://oidc.invalid', {
  clients: [{
    ...CLIENT,
    redirect_uris: ['https://127.0.0.1/callback'],
    grant_types: ['authorization_code', 'refresh_token'],
    response_types: ['code'],
    token_endpoint_auth_method: 'client_secret_post',
  }],
  findAccount: async (ctx, sub) => ({
    accountId: sub,
    claims: async () => ({ sub, email: `${sub}@example.com`, name: 'Ann Lee' }),
  }),
  claims: { openid: ['sub'], email: ['email'], profile: ['name'] },
  scopes: ['openid', 'email', 'profile', 'offline_access'],
  ttl: { Grant: 86400, AccessToken: 3600, RefreshToken: 86400 },
  features: {
    devInteractions: { enabled: false },
    revocation: { enabled: true },
    introspection: { enabled: true },
    userinfo: { enabled: true },
  },
  routes: {
    userinfo: routes.userinfo,
    revocation: routes.revocation,
    introspection: routes.introspection,
  },
});
provider.on('server_error', (ctx, error) => process.stderr.write(`oidc peer: ${error.stack}\n`));

async function mint(sub) {
  const client = await provider.Client.find(CLIENT.client_id);
  const grant = new provider.Grant({ accountId: sub, clientId: client.clientId });
  grant.addOIDCScope('openid email profile offline_access');
  const grantId = await grant.save();
  const scope = 'openid email profile offline_access';
  const access = new provider.AccessToken({ accountId: sub, client, grantId, scope });
  const refresh = new provider.RefreshToken({ accountId: sub, client, grantId, scope });
  return { access_token: await access.save(), refresh_token: await refresh.save() };
}

const server = https.createServer(
  { key: fs.readFileSync(keyFile), cert: fs.readFileSync(certFile) }, provider.callback());
await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
say({ port: server.address().port });

const input = readline.createInterface({ input: process.stdin });
let queue = Promise.resolve();
input.on('line', (line) => {
  queue = queue.then(async () => {
    const command = JSON.parse(line);
    if ('mint' in command) say(await mint(command.mint.sub));
  }).catch((error) => say({ error: String(error.message) }));
});
input.on('close', () => {
  server.close();
  process.exit(0);
});
