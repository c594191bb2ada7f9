// Makes the Outlook mail actions' requests with Microsoft's own Graph client,
// as Graph's reference documents them: sendMail, reply and replyAll,
// forward, a new draft, createReply and createReplyAll (each of those about
// the email after a lookup of it, as the actions look first), the folder
// lists, PATCH of isRead and of the follow-up flag, the attachments and each
// file's $value, and move, then the move tried again as after a lost answer:
// the old id is gone (404), and the email is looked for in the folder by its
// Internet message id. What to send comes from a scenario file written by
// the test. Graph's own address is sent to the loopback port. Prints the bytes
// of the files read (base64) as one JSON object.
//   node send_graph_mail.mjs PORT SCENARIO_FILE
import { readFileSync } from 'node:fs';
import { ResponseType } from '@microsoft/microsoft-graph-client';
import { loopbackGraphClient } from './graph_loopback.mjs';

const [port, scenarioFile] = process.argv.slice(2);
const s = JSON.parse(readFileSync(scenarioFile, 'utf8'));
const client = loopbackGraphClient(port);

const recipients = (addresses) => addresses.map((address) => ({ emailAddress: { address } }));
// Graph leaves out a recipient list nobody is on.
const someRecipients = (key, addresses) => (addresses.length ? { [key]: recipients(addresses) } : {});
const textBody = (content) => ({ contentType: 'text', content });
const messagePath = (id) => `/me/messages/${encodeURIComponent(id)}`;

function newMessage(m) {
  return {
    subject: m.subject,
    body: textBody(m.body),
    ...someRecipients('toRecipients', m.to),
    ...someRecipients('ccRecipients', m.cc ?? []),
    ...someRecipients('bccRecipients', m.bcc ?? []),
  };
}

function replyMessage(r) {
  return { subject: r.subject, toRecipients: recipients(r.to), ccRecipients: recipients(r.cc) };
}

await client.api('/me/sendMail').post({ message: newMessage(s.send), saveToSentItems: true });
const lookUp = () => client.api(messagePath(s.id)).select('id').get();
for (const r of s.replies) {
  await lookUp();
  await client
    .api(`${messagePath(s.id)}/${r.all ? 'replyAll' : 'reply'}`)
    .post({ comment: r.comment, message: replyMessage(r) });
}
await lookUp();
await client.api(`${messagePath(s.id)}/forward`).post({
  comment: s.forward.comment,
  toRecipients: recipients(s.forward.to),
  message: { subject: s.forward.subject },
});
await client.api('/me/messages').post(newMessage(s.draft));
for (const r of s.replyDrafts) {
  await lookUp();
  await client
    .api(`${messagePath(s.id)}/${r.all ? 'createReplyAll' : 'createReply'}`)
    .post({ comment: r.comment, message: replyMessage(r) });
}
await client.api(messagePath(s.id)).patch({ isRead: true });
await client.api(messagePath(s.id)).patch({ flag: { flagStatus: 'notFlagged' } });
const listed = await client
  .api(`${messagePath(s.id)}/attachments`)
  .select(['id', 'name', 'contentType', 'size', 'isInline'])
  .get();
const files = {};
for (const a of listed.value) {
  if (a['@odata.type'] !== '#microsoft.graph.fileAttachment') continue;
  const bytes = await client
    .api(`${messagePath(s.id)}/attachments/${encodeURIComponent(a.id)}/$value`)
    .responseType(ResponseType.ARRAYBUFFER)
    .get();
  files[a.name] = Buffer.from(bytes).toString('base64');
}
async function folderNamed(name) {
  for (const place of ['/me/mailFolders', '/me/mailFolders/inbox/childFolders']) {
    const folders = await client.api(place).top(100).select('id,displayName').get();
    const found = folders.value.find((f) => f.displayName.toLowerCase() === name.toLowerCase());
    if (found) return found.id;
  }
  throw new Error(`no folder ${name}`);
}
const moveTo = (folder) => client.api(`${messagePath(s.id)}/move`).post({ destinationId: folder });
await moveTo(await folderNamed(s.move.folder));
const again = await folderNamed(s.move.folder);
const gone = await moveTo(again).then(
  () => 200,
  (error) => error.statusCode,
);
if (gone !== 404) throw new Error(`the moved email's old id answered ${gone}`);
const there = await client
  .api(`/me/mailFolders/${encodeURIComponent(again)}/messages`)
  .filter(`internetMessageId eq '${s.move.messageId.replaceAll("'", "''")}'`)
  .select('id,parentFolderId,webLink')
  .get();
if (there.value.length !== 1) throw new Error('the moved email is not where it went');
console.log(JSON.stringify({ files }));
