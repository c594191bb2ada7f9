// Calls the loopback Docs, Drive and Sheets with Google's own clients, the
// way the Docs and Sheets steps do: first it reads back what the steps
// wrote (the tab, the filled copy), then makes each of the steps' calls
// itself on the same files. Prints what it read as one JSON line; an answer
// a client can't read ends the script with an error.
//   node walk_files.mjs https://127.0.0.1:PORT/ SPREADSHEET_ID TAB TEMPLATE_ID COPY_ID
import { docs } from '@googleapis/docs';
import { drive } from '@googleapis/drive';
import { sheets } from '@googleapis/sheets';

const [rootUrl, spreadsheetId, tab, templateId, copyId] = process.argv.slice(2);
const options = { rootUrl, retry: false };
const docsApi = docs({ version: 'v1', ...options });
const driveApi = drive({ version: 'v3', ...options });
const sheetsApi = sheets({ version: 'v4', ...options });
const inTab = (cells) => `'${tab.replaceAll("'", "''")}'!${cells}`;

const text = (content) =>
  (content ?? [])
    .flatMap((element) => element.paragraph?.elements ?? [])
    .map((part) => part.textRun?.content ?? '')
    .join('');

// What the steps left behind.
const written = await sheetsApi.spreadsheets.values.get({ spreadsheetId, range: inTab('A1:ZZ'), majorDimension: 'ROWS' });
const filled = await docsApi.documents.get({ documentId: copyId });

// The steps' own calls.
await sheetsApi.spreadsheets.values.get({ spreadsheetId, range: inTab('1:1'), majorDimension: 'ROWS' });
const appended = await sheetsApi.spreadsheets.values.append({
  spreadsheetId,
  range: inTab('A1'),
  valueInputOption: 'RAW',
  insertDataOption: 'INSERT_ROWS',
  requestBody: { majorDimension: 'ROWS', range: inTab('A1'), values: [['Peer', '', '=1+1']] },
});
const updated = await sheetsApi.spreadsheets.values.update({
  spreadsheetId,
  range: inTab('A2:C2'),
  valueInputOption: 'RAW',
  requestBody: { majorDimension: 'ROWS', range: inTab('A2:C2'), values: [['Ann', 'ann@example.com', '81']] },
});
const copied = await driveApi.files.copy({
  fileId: templateId,
  fields: 'id,name,mimeType,webViewLink',
  requestBody: { name: 'From the peer' },
});
await docsApi.documents.get({ documentId: copyId });
const batch = await docsApi.documents.batchUpdate({
  documentId: copyId,
  requestBody: {
    requests: [
      { replaceAllText: { containsText: { text: 'Ada', matchCase: true }, replaceText: 'Ada L.' } },
      { insertText: { endOfSegmentLocation: {}, text: '\nFrom the peer' } },
    ],
  },
});
const after = await docsApi.documents.get({ documentId: copyId });

console.log(
  JSON.stringify({
    rows: written.data.values ?? [],
    filled: text(filled.data.body?.content),
    title: filled.data.title,
    appended: appended.data.updates?.updatedRange,
    updated: updated.data.updatedRange,
    copied: [copied.data.id, copied.data.name, copied.data.mimeType],
    replaced: batch.data.replies?.[0]?.replaceAllText?.occurrencesChanged ?? 0,
    after: text(after.data.body?.content),
  }),
);
