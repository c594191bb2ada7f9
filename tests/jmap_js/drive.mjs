// Drives the loopback Fastmail with jmap-jam through what the Fastmail steps
// ask of it: the session, Mailbox/get, Email/query, Email/get, a download, an
// upload, and Email/import with EmailSubmission/set in one request:
//   node drive.mjs SESSION_URL TOKEN
// Prints what the client got as one JSON line; any answer it can't take
// ends the script with an error.
import JamClient from 'jmap-jam';

const [sessionUrl, bearerToken] = process.argv.slice(2);
const jam = new JamClient({ sessionUrl, bearerToken });
const accountId = await jam.getPrimaryAccount();

const [boxes] = await jam.api.Mailbox.get({ accountId, ids: null, properties: ['id', 'name', 'role', 'parentId'] });
const inbox = boxes.list.find((b) => b.role === 'inbox');
const drafts = boxes.list.find((b) => b.role === 'drafts');
const sent = boxes.list.find((b) => b.role === 'sent');
const [query] = await jam.api.Email.query({
  accountId,
  filter: { inMailbox: inbox.id },
  sort: [{ property: 'receivedAt', isAscending: false }],
  limit: 10,
});
const [got] = await jam.api.Email.get({
  accountId,
  ids: query.ids,
  properties: ['id', 'blobId', 'threadId', 'mailboxIds', 'keywords', 'receivedAt', 'size', 'headers'],
});
const first = got.list[0];
const download = await jam.downloadBlob({ accountId, blobId: first.blobId, mimeType: 'message/rfc822', fileName: 'message.eml' });
const text = await download.text();

const message = 'From: ann@fastmail.example\r\nTo: cy@example.com\r\nSubject: From jam\r\n\r\nHi\r\n';
const uploaded = await jam.uploadBlob(accountId, new Blob([message], { type: 'message/rfc822' }));
const [identities] = await jam.api.Identity.get({ accountId, ids: null });
const [answers] = await jam.requestMany((t) => ({
  i: t.Email.import({
    accountId,
    emails: { draft: { blobId: uploaded.blobId, mailboxIds: { [drafts.id]: true }, keywords: { $draft: true, $seen: true } } },
  }),
  s: t.EmailSubmission.set({
    accountId,
    create: {
      send: {
        identityId: identities.list[0].id,
        emailId: '#draft',
        envelope: { mailFrom: { email: 'ann@fastmail.example' }, rcptTo: [{ email: 'cy@example.com' }] },
      },
    },
    onSuccessUpdateEmail: { '#send': { 'keywords/$draft': null, [`mailboxIds/${drafts.id}`]: null, [`mailboxIds/${sent.id}`]: true } },
  }),
}));

console.log(
  JSON.stringify({
    account: accountId,
    mailboxes: boxes.list.map((b) => b.name),
    ids: query.ids,
    subject: first.headers.find((h) => h.name === 'Subject').value.trim(),
    downloaded: text.split('\r\n')[2],
    uploaded: uploaded.size,
    imported: answers.i.created.draft.id,
    moved: Object.keys(answers.s.updated ?? {}),
  }),
);
