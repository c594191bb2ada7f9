// Makes the Gmail actions' requests with Google's own Gmail client against the
// loopback Gmail: a message looked up, read raw and in full with one of its
// attachments, the labels listed and one made, labels changed, a send in a
// thread and a draft in it. Prints what the client read as one JSON line; an
// answer it can't read ends the script with an error.
//   node walk_gmail_actions.mjs https://127.0.0.1:PORT/ '{"id":…,"attachmentId":…,"label":…,"raw":…}'
import { gmail } from '@googleapis/gmail';

const [rootUrl, given] = process.argv.slice(2);
const { id, attachmentId, label, raw, threadId } = JSON.parse(given);
const api = gmail({ version: 'v1', rootUrl, retry: false });
const userId = 'me';

const minimal = (await api.users.messages.get({ userId, id, format: 'minimal' })).data;
const whole = (await api.users.messages.get({ userId, id, format: 'raw' })).data;
const full = (await api.users.messages.get({ userId, id, format: 'full' })).data;
const file = (await api.users.messages.attachments.get({ userId, messageId: id, id: attachmentId })).data;
const labels = (await api.users.labels.list({ userId })).data.labels ?? [];
const made = (await api.users.labels.create({ userId, requestBody: { name: label } })).data;
const changed = (
  await api.users.messages.modify({ userId, id, requestBody: { addLabelIds: [made.id], removeLabelIds: ['INBOX'] } })
).data;
await api.users.messages.modify({ userId, id, requestBody: { addLabelIds: ['STARRED'] } });
const sent = (await api.users.messages.send({ userId, requestBody: { raw, threadId } })).data;
const fresh = (await api.users.messages.send({ userId, requestBody: { raw } })).data;
const draft = (await api.users.drafts.create({ userId, requestBody: { message: { raw, threadId } } })).data;

console.log(
  JSON.stringify({
    labelIds: minimal.labelIds,
    raw: Buffer.from(whole.raw, 'base64url').toString('latin1').length,
    parts: full.payload.parts.map((part) => part.filename),
    file: Buffer.from(file.data, 'base64url').toString('latin1'),
    labels: labels.map((l) => l.name),
    made: made.name,
    changed: changed.labelIds,
    sent: [sent.threadId, fresh.threadId],
    draft: draft.message.threadId,
  }),
);
