// Reads an attachment upload the loopback Asana captured with busboy:
//   node read_upload.mjs 'CONTENT-TYPE' < BODY
// Prints its fields and files (bytes in base64) as one JSON line.
import busboy from 'busboy';

const [contentType] = process.argv.slice(2);
const parts = { fields: [], files: [] };
const reader = busboy({ headers: { 'content-type': contentType } });
reader.on('field', (name, value) => parts.fields.push({ name, value }));
reader.on('file', (name, stream, info) => {
  const chunks = [];
  stream.on('data', (chunk) => chunks.push(chunk));
  stream.on('end', () =>
    parts.files.push({
      name,
      filename: info.filename,
      mimeType: info.mimeType,
      bytes: Buffer.concat(chunks).toString('base64'),
    }),
  );
});
reader.on('close', () => console.log(JSON.stringify(parts)));
reader.on('error', (error) => {
  console.error(String(error));
  process.exit(1);
});
process.stdin.pipe(reader);
