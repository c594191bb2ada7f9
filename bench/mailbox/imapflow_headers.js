// imapflow fetching the headers the mailbox benchmark fetches: 1000
// messages' UID, flags, size, date and header, in 5 requests of 200 on one
// logged-in connection. Prints the milliseconds of the fetches alone.
//   node imapflow_headers.js PORT CA.pem USER PASSWORD FOLDER
'use strict';
const fs = require('fs');
const { ImapFlow } = require('imapflow');

const [port, caFile, user, pass, folder] = process.argv.slice(2);

async function main() {
  const client = new ImapFlow({
    host: '127.0.0.1',
    port: Number(port),
    secure: true,
    tls: { ca: [fs.readFileSync(caFile)], servername: 'imap.vantrel.test' },
    auth: { user, pass },
    logger: false,
  });
  await client.connect();
  const lock = await client.getMailboxLock(folder, { readOnly: true });
  let count = 0;
  const started = process.hrtime.bigint();
  for (let first = 1; first <= 1000; first += 200) {
    const range = `${first}:${first + 199}`;
    for await (const message of client.fetch(range, { uid: true, flags: true, size: true, internalDate: true, headers: true }, { uid: true })) {
      if (message.headers) count += 1;
    }
  }
  const elapsed = Number(process.hrtime.bigint() - started) / 1e6;
  lock.release();
  await client.logout();
  if (count !== 1000) throw new Error(`imapflow fetched ${count} headers`);
  process.stdout.write(`${elapsed.toFixed(1)}\n`);
}

main().catch((error) => {
  process.stderr.write(`${error.stack || error}\n`);
  process.exit(1);
});
