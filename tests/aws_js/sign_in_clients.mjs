// AWS's own IAM Identity Center clients call the loopback OIDC endpoint and
// portal with the names of the real hosts (resolved to 127.0.0.1), and print
// what they read from the answers as one JSON line.
//   node sign_in_clients.mjs PORT CA.pem
import { readFileSync } from 'node:fs';
import https from 'node:https';
import {
  SSOOIDCClient, RegisterClientCommand, StartDeviceAuthorizationCommand, CreateTokenCommand,
} from '@aws-sdk/client-sso-oidc';
import {
  SSOClient, ListAccountsCommand, ListAccountRolesCommand, GetRoleCredentialsCommand,
} from '@aws-sdk/client-sso';
import { NodeHttpHandler } from '@smithy/node-http-handler';

const [port, caFile] = process.argv.slice(2);
const lookup = (hostname, options, callback) => {
  if (options && options.all) callback(null, [{ address: '127.0.0.1', family: 4 }]);
  else callback(null, '127.0.0.1', 4);
};
const agent = new https.Agent({ ca: readFileSync(caFile), lookup });
const region = 'eu-west-1';
const settings = (prefix) => ({
  region,
  endpoint: `https://${prefix}.${region}.amazonaws.com:${port}`,
  requestHandler: new NodeHttpHandler({ httpsAgent: agent }),
  maxAttempts: 1,
});
const oidc = new SSOOIDCClient(settings('oidc'));
const sso = new SSOClient(settings('portal.sso'));

const registered = await oidc.send(new RegisterClientCommand({
  clientName: 'Vantrel', clientType: 'public', scopes: ['sso:account:access'],
  grantTypes: ['urn:ietf:params:oauth:grant-type:device_code', 'refresh_token'],
}));
const device = await oidc.send(new StartDeviceAuthorizationCommand({
  clientId: registered.clientId, clientSecret: registered.clientSecret, startUrl: 'https://acme.awsapps.com/start',
}));
let pending = '';
try {
  await oidc.send(new CreateTokenCommand({
    clientId: registered.clientId, clientSecret: registered.clientSecret,
    grantType: 'urn:ietf:params:oauth:grant-type:device_code', deviceCode: device.deviceCode,
  }));
} catch (e) {
  pending = e.name;
}
const token = await oidc.send(new CreateTokenCommand({
  clientId: registered.clientId, clientSecret: registered.clientSecret,
  grantType: 'urn:ietf:params:oauth:grant-type:device_code', deviceCode: device.deviceCode,
}));
const renewed = await oidc.send(new CreateTokenCommand({
  clientId: registered.clientId, clientSecret: registered.clientSecret, grantType: 'refresh_token',
  refreshToken: token.refreshToken,
}));
const accounts = await sso.send(new ListAccountsCommand({ accessToken: token.accessToken, maxResults: 100 }));
const more = await sso.send(new ListAccountsCommand({
  accessToken: token.accessToken, maxResults: 100, nextToken: accounts.nextToken,
}));
const roles = await sso.send(new ListAccountRolesCommand({
  accessToken: token.accessToken, accountId: accounts.accountList[0].accountId, maxResults: 100,
}));
const keys = await sso.send(new GetRoleCredentialsCommand({
  accessToken: token.accessToken, accountId: accounts.accountList[0].accountId, roleName: roles.roleList[0].roleName,
}));
process.stdout.write(JSON.stringify({
  clientId: registered.clientId,
  clientSecretExpiresAt: registered.clientSecretExpiresAt,
  userCode: device.userCode,
  verificationUriComplete: device.verificationUriComplete,
  interval: device.interval,
  expiresIn: device.expiresIn,
  pending,
  accessToken: token.accessToken,
  tokenExpiresIn: token.expiresIn,
  renewedToken: renewed.accessToken,
  accountIds: [...accounts.accountList, ...more.accountList].map((a) => a.accountId),
  accountName: accounts.accountList[0].accountName,
  nextToken: accounts.nextToken,
  roleNames: roles.roleList.map((r) => r.roleName),
  keyId: keys.roleCredentials.accessKeyId,
  expiration: keys.roleCredentials.expiration,
}) + '\n');
