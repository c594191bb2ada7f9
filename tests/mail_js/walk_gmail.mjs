// Walks the loopback Gmail with Google's own Gmail client, the way the Gmail
// trigger and the auto reply use it: the profile, the labels, the history of
// added messages page by page from the id given, a search, each added message
// in full, a message that is gone, and one send. Prints what the client read
// as one JSON line; an answer it can't read ends the script with an error.
//   node walk_gmail.mjs https://127.0.0.1:PORT/ START_HISTORY_ID
import { gmail } from '@googleapis/gmail';

const [rootUrl, startHistoryId] = process.argv.slice(2);
const api = gmail({ version: 'v1', rootUrl, retry: false });
const userId = 'me';

const profile = (await api.users.getProfile({ userId })).data;
const labels = (await api.users.labels.list({ userId })).data.labels ?? [];

const added = [];
let pageToken;
let historyId;
let pages = 0;
do {
  const page = (
    await api.users.history.list({
      userId,
      startHistoryId,
      historyTypes: ['messageAdded'],
      maxResults: 500,
      labelId: 'INBOX',
      pageToken,
    })
  ).data;
  pages += 1;
  for (const record of page.history ?? []) {
    for (const item of record.messagesAdded ?? []) added.push(item.message.id);
  }
  historyId = page.historyId;
  pageToken = page.nextPageToken ?? undefined;
} while (pageToken && pages < 5);

const searched = (await api.users.messages.list({ userId, q: 'larger:5M', maxResults: 100 })).data.messages ?? [];

// A message deleted since the history was written answers an error.
const read = [];
let goneStatus = 0;
for (const id of added) {
  try {
    const message = (await api.users.messages.get({ userId, id, format: 'full' })).data;
    const subject = message.payload.headers.find((header) => header.name === 'Subject');
    read.push({ id: message.id, subject: subject?.value ?? '', labels: message.labelIds });
  } catch (error) {
    goneStatus = error.status ?? error.code;
  }
}

const sent = (await api.users.messages.send({ userId, requestBody: { raw: 'VG86IGFAYi5jDQoNCmhp', threadId: 't-m1' } }))
  .data;

console.log(
  JSON.stringify({
    address: profile.emailAddress,
    historyId,
    pages,
    labels: labels.map((label) => label.name),
    added,
    searched: searched.map((message) => message.id),
    read,
    goneStatus,
    sent: [sent.id, sent.threadId],
  }),
);
