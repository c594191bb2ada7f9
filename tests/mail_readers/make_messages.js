// Makes messages with a real mail library, reads each with a second reader,
// and writes N.eml and N.json (what that reader found) into the given folder.
'use strict';
const fs = require('fs');
const path = require('path');
const MailComposer = require('nodemailer/lib/mail-composer');
const { simpleParser } = require('mailparser');

const folder = process.argv[2];
const png = Buffer.from('89504e470d0a1a0a0000000d4948445200000001000000010806000000', 'hex');
const pdf = Buffer.from('%PDF-1.4\n' + 'x'.repeat(3000) + '\n%%EOF\n');
const old = 'From: Old <old@x.io>\r\nTo: me@x.io\r\nSubject: Earlier\r\nMessage-ID: <old@x.io>\r\n\r\nThe earlier words.\r\n';
const latin1 = (text) => Buffer.from(text, 'latin1');

// Messages nodemailer can't write (no From, Date or Message-ID; groups; other
// charsets) are written here by hand.
const handWritten = [
  ['no From, Date or Message-ID', 'To: a@x.io\r\nSubject: bare\r\n\r\nOnly a body.\r\n'],
  ['groups', 'From: a@x.io\r\nTo: Team: b@x.io, "Cee" <c@x.io>;, d@x.io\r\nCc: undisclosed-recipients:;\r\n' +
    'Subject: groups\r\nMessage-ID: <g@x.io>\r\n\r\nHi team.\r\n'],
  ['ISO-8859-1 quoted-printable', latin1('From: =?ISO-8859-1?Q?J=FCrgen_M=FCller?= <j@x.io>\r\nTo: a@x.io\r\n' +
    'Subject: =?ISO-8859-1?Q?Gr=FC=DFe_aus_K=F6ln?=\r\nMIME-Version: 1.0\r\n' +
    'Content-Type: text/plain; charset=ISO-8859-1\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n' +
    'Sch=F6ne Gr=FC=DFe,=\r\nvon J=FCrgen\r\n')],
  ['ISO-8859-1 8bit', Buffer.concat([latin1('From: a@x.io\r\nTo: b@x.io\r\nSubject: eight bit\r\nMIME-Version: 1.0\r\n' +
    'Content-Type: text/plain; charset="iso-8859-1"\r\nContent-Transfer-Encoding: 8bit\r\n\r\n'), latin1('Caf\xe9 cr\xe8me\r\n')])],
  ['attachment without name or type', 'From: a@x.io\r\nTo: b@x.io\r\nSubject: nameless\r\nMIME-Version: 1.0\r\n' +
    'Content-Type: multipart/mixed; boundary="zz"\r\n\r\n--zz\r\nContent-Type: text/plain\r\n\r\nSee attached.\r\n' +
    '--zz\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment\r\nContent-Transfer-Encoding: base64\r\n\r\n' +
    'AAECAwQFBgc=\r\n--zz--\r\n'],
];

const made = [
  ['plain', { from: 'Ana <ana@x.io>', to: 'b@x.io', subject: 'Hello', text: 'Plain words.\nSecond line.' }],
  ['alternative', { from: 'ana@x.io', to: 'b@x.io', subject: 'Alt', text: 'Text version', html: '<p>HTML <b>version</b></p>' }],
  ['html only', { from: 'ana@x.io', to: 'b@x.io', subject: 'Html', html: '<div>One</div><div>Two &amp; three</div>' }],
  ['whitespace text alternative', { from: 'ana@x.io', to: 'b@x.io', subject: 'Blank', text: '  \n ', html: '<p>Real words</p>' }],
  ['related', { from: 'ana@x.io', to: 'b@x.io', subject: 'Pic', text: 'See the picture', html: '<p>Pic: <img src="cid:pic1"></p>',
    attachments: [{ filename: 'dot.png', content: png, cid: 'pic1' }] }],
  ['mixed pdf', { from: 'ana@x.io', to: 'b@x.io', subject: 'Invoice', text: 'Invoice attached.',
    attachments: [{ filename: 'invoice.pdf', content: pdf }] }],
  ['mixed alternative two files', { from: 'ana@x.io', to: 'b@x.io', subject: 'Two', text: 'Two files', html: '<p>Two files</p>',
    attachments: [{ filename: 'a.txt', content: 'alpha\n' }, { filename: 'data.csv', content: 'a,b\n1,2\n', contentType: 'text/csv' }] }],
  ['attached message', { from: 'ana@x.io', to: 'b@x.io', subject: 'Fwd: Earlier', text: 'Forwarding.',
    attachments: [{ filename: 'earlier.eml', content: old, contentType: 'message/rfc822' }] }],
  ['attached message without name', { from: 'ana@x.io', to: 'b@x.io', subject: 'Fwd', text: 'Forwarding.',
    attachments: [{ content: old, contentType: 'message/rfc822' }] }],
  ['utf-8 subject', { from: 'ana@x.io', to: 'b@x.io', subject: 'Grüße 👋 aus Köln — 日本語の件名', text: 'Ünïcödé body ✓' }],
  ['comma name', { from: { name: 'Doe, Jane', address: 'jane@x.io' }, to: 'b@x.io', subject: 'Comma', text: 'x' }],
  ['quote name', { from: 'ana@x.io', to: [{ name: 'Bob "the" Builder', address: 'bob@x.io' }, 'c@x.io'], subject: 'Quote', text: 'x' }],
  ['encoded names', { from: { name: 'Jürgen Müller', address: 'j@x.io' }, to: { name: '山田 太郎', address: 't@x.io' },
    cc: [{ name: 'Zoë', address: 'z@x.io' }, 'plain@x.io'], subject: 'Names', text: 'x' }],
  ['reply-to and cc', { from: 'ana@x.io', to: 'b@x.io, c@x.io', cc: 'd@x.io', replyTo: 'list@x.io', subject: 'Cc', text: 'x' }],
  ['reply', { from: 'ana@x.io', to: 'b@x.io', subject: 'Re: Plan', text: 'Yes.', inReplyTo: '<m2@x.io>', references: ['<m1@x.io>', '<m2@x.io>'] }],
  ['long text', { from: 'ana@x.io', to: 'b@x.io', subject: 'Long', text: 'word '.repeat(5000) }],
  ['quoted-printable', { from: 'ana@x.io', to: 'b@x.io', subject: 'QP', text: 'Long line ' + 'é'.repeat(120) + ' end', textEncoding: 'quoted-printable' }],
  ['inline image only', { from: 'ana@x.io', to: 'b@x.io', subject: 'Img', text: 'Look',
    attachments: [{ filename: 'dot.png', content: png, contentDisposition: 'inline' }] }],
  ['everything', { from: 'ana@x.io', to: 'b@x.io', subject: 'All', text: 'All text', html: '<p>All <img src="cid:c1"></p>',
    attachments: [{ filename: 'dot.png', content: png, cid: 'c1' }, { filename: 'invoice.pdf', content: pdf },
      { filename: 'notes.txt', content: 'notes\n' }] }],
  ['html entities', { from: 'ana@x.io', to: 'b@x.io', subject: 'Ent', html: '<p>a &lt; b &amp;&amp; c</p><br>d&nbsp;e' }],
];

async function main() {
  const messages = [];
  for (const [what, options] of made) {
    messages.push([what, await new MailComposer(options).compile().build()]);
  }
  for (const [what, raw] of handWritten) messages.push([what, Buffer.from(raw)]);
  const flat = (value) => (value ? value.value : []).flatMap((a) => (a.group ? a.group : [a]));
  for (let i = 0; i < messages.length; ++i) {
    const [what, raw] = messages[i];
    const parsed = await simpleParser(raw, { skipImageLinks: true, skipTextToHtml: true });
    const read = {
      what,
      from: flat(parsed.from).map((a) => ({ name: a.name || '', address: a.address || '' })),
      to: flat(parsed.to).map((a) => ({ name: a.name || '', address: a.address || '' })),
      cc: flat(parsed.cc).map((a) => ({ name: a.name || '', address: a.address || '' })),
      subject: parsed.subject || '',
      messageId: parsed.messageId || '',
      text: parsed.text || '',
      attachments: parsed.attachments.map((a) => ({ name: a.filename || '', mimeType: a.contentType, size: a.size })),
    };
    fs.writeFileSync(path.join(folder, `${i}.eml`), raw);
    fs.writeFileSync(path.join(folder, `${i}.json`), JSON.stringify(read));
  }
  console.log(messages.length);
}
main().catch((e) => { console.error(e); process.exit(1); });
