// A real SMTP server (npm smtp-server) for the mail layer's STARTTLS check.
// It hides STARTTLS from its EHLO answer but still accepts the command, and
// prints one JSON line per event: {"port"}, then {"command"} for each line the
// client sent and {"secure"} once TLS is up.
//   node starttls_peer.js KEY.pem CERT.pem
'use strict';
const fs = require('fs');
const { SMTPServer } = require('smtp-server');

const [keyFile, certFile] = process.argv.slice(2);
const say = (event) => process.stdout.write(JSON.stringify(event) + '\n');
const quiet = () => {};
const logger = {
  trace: quiet, info: quiet, warn: quiet, error: quiet, fatal: quiet,
  debug(meta, ...parts) {
    if (meta && meta.tnx === 'command') say({ command: parts[1] });
  },
};

const server = new SMTPServer({
  key: fs.readFileSync(keyFile),
  cert: fs.readFileSync(certFile),
  hideSTARTTLS: true,
  authOptional: true,
  logger,
  onSecure(socket, session, callback) {
    say({ secure: true });
    callback();
  },
});
server.listen(0, '127.0.0.1', () => say({ port: server.server.address().port }));
process.stdin.on('end', () => server.close(() => process.exit(0)));
process.stdin.resume();
