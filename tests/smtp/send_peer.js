// A real SMTP server (npm smtp-server) for the mail layer's sending checks,
// over TLS from the first byte. Its behaviour comes from a JSON argument:
//   {"auth": ["PLAIN", "LOGIN"] or ["LOGIN"] or ["XOAUTH2"],
//    "authCode": 535 | 454 | 504 | 534 (refuse every login with it),
//    "smtputf8": false (leave SMTPUTF8 out of EHLO),
//    "silentAfterData": true (never answer the final ".")}
// It prints one JSON line per event: {"port"}, then {"command"} for each line
// the client sent (AUTH arguments left out), {"auth": method},
// {"from", "params"}, {"to"}, {"data": base64} for each message, and
// {"closed": true} once the client's connection is gone.
//   node send_peer.js KEY.pem CERT.pem CONFIG-JSON
'use strict';
const fs = require('fs');
const { SMTPServer } = require('smtp-server');

const [keyFile, certFile, configText] = process.argv.slice(2);
const config = JSON.parse(configText || '{}');
const say = (event) => process.stdout.write(JSON.stringify(event) + '\n');
const quiet = () => {};
const logger = {
  trace: quiet, info: quiet, warn: quiet, error: quiet, fatal: quiet,
  debug(meta, ...parts) {
    if (meta && meta.tnx === 'command') {
      const line = String(parts[1]);
      say({ command: /^AUTH /i.test(line) ? line.split(' ').slice(0, 2).join(' ') : line });
    }
  },
};

const server = new SMTPServer({
  key: fs.readFileSync(keyFile),
  cert: fs.readFileSync(certFile),
  secure: true,
  authMethods: config.auth || ['PLAIN', 'LOGIN'],
  hideSMTPUTF8: config.smtputf8 === false,
  size: 0,
  logger,
  onAuth(auth, session, callback) {
    say({ auth: auth.method, user: auth.username, password: auth.password });
    if (config.authCode) {
      const error = new Error('Not today');
      error.responseCode = config.authCode;
      return callback(error);
    }
    callback(null, { user: auth.username });
  },
  onMailFrom(address, session, callback) {
    say({ from: address.address, params: address.args || {} });
    callback();
  },
  onRcptTo(address, session, callback) {
    say({ to: address.address });
    callback();
  },
  onData(stream, session, callback) {
    const chunks = [];
    stream.on('data', (chunk) => chunks.push(chunk));
    stream.on('end', () => {
      say({ data: Buffer.concat(chunks).toString('base64') });
      if (!config.silentAfterData) callback();
    });
  },
  onClose() {
    say({ closed: true });
  },
});
server.listen(0, '127.0.0.1', () => say({ port: server.server.address().port }));
process.stdin.on('end', () => server.close(() => process.exit(0)));
process.stdin.resume();
