// Calls the loopback Drive with Google's own Drive client the way the Drive
// steps do: the change list from its first token to its end, a file, its
// comments, a reply, and the signed-in user. Prints what it read as one JSON
// line; an answer the client can't read ends the script with an error.
//   node walk_drive.mjs https://127.0.0.1:PORT/ FILE_ID COMMENT_ID
import { drive } from '@googleapis/drive';

const [rootUrl, fileId, commentId] = process.argv.slice(2);
const api = drive({ version: 'v3', rootUrl, retry: false });

const start = await api.changes.getStartPageToken({});
const changed = [];
let pageToken = '1';
for (let pages = 0; pageToken && pages < 20; pages += 1) {
  const page = await api.changes.list({ pageToken, pageSize: 2, spaces: 'drive', includeRemoved: true });
  changed.push(...page.data.changes.map((c) => c.fileId));
  pageToken = page.data.nextPageToken;
}
const file = await api.files.get({ fileId, fields: 'id,name,mimeType,modifiedTime,webViewLink,trashed' });
const comments = await api.comments.list({ fileId, fields: '*', pageSize: 100 });
const reply = await api.replies.create({
  fileId,
  commentId,
  fields: 'id,content,createdTime,action',
  requestBody: { content: 'From the peer' },
});
const about = await api.about.get({ fields: 'user(emailAddress)' });

console.log(
  JSON.stringify({
    start: start.data.startPageToken,
    changed,
    file: file.data.name,
    comments: comments.data.comments.map((c) => [c.id, c.replies.length]),
    reply: reply.data.content,
    me: about.data.user.emailAddress,
  }),
);
