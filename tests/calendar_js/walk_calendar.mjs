// Walks the loopback Calendar with Google's own Calendar client, the way the
// calendar nodes use it: events.list page by page from timeMin up to the
// sync token, events.list with that token, events.list with an expired token
// (given as the second argument), freebusy.query and events.insert. Prints
// what the client read as one JSON line; an answer it can't read ends the
// script with an error.
//   node walk_calendar.mjs https://127.0.0.1:PORT/ EXPIRED_TOKEN
import { calendar } from '@googleapis/calendar';

const [rootUrl, expired] = process.argv.slice(2);
const api = calendar({ version: 'v3', rootUrl, retry: false });
const fields =
  'nextPageToken,nextSyncToken,items(id,status,summary,description,location,start,end,htmlLink,hangoutLink,' +
  'created,updated,creator(email,self),organizer(email,displayName,self),attendees(email,displayName,self,' +
  'responseStatus))';

const walked = [];
let pageToken;
let syncToken;
let pages = 0;
do {
  const page = await api.events.list({
    calendarId: 'primary',
    maxResults: 2500,
    fields,
    timeMin: '2026-10-14T17:46:40.000Z',
    pageToken,
  });
  pages += 1;
  walked.push(...(page.data.items ?? []).map((e) => e.id));
  pageToken = page.data.nextPageToken ?? undefined;
  syncToken = page.data.nextSyncToken ?? undefined;
} while (pageToken && !syncToken);

const changes = await api.events.list({ calendarId: 'primary', maxResults: 2500, fields, syncToken });

let expiredStatus = 0;
try {
  await api.events.list({ calendarId: 'primary', maxResults: 2500, fields, syncToken: expired });
} catch (error) {
  expiredStatus = error.status ?? error.code;
}

const busy = await api.freebusy.query({
  requestBody: {
    timeMin: '2026-10-14T17:46:40.000Z',
    timeMax: '2026-10-21T17:46:40.000Z',
    items: [{ id: 'primary' }],
  },
});

const made = await api.events.insert({
  calendarId: 'primary',
  sendUpdates: 'all',
  requestBody: {
    summary: 'From the peer',
    start: { dateTime: '2026-10-20T14:30:00', timeZone: 'Europe/Berlin' },
    end: { dateTime: '2026-10-20T15:00:00', timeZone: 'Europe/Berlin' },
    attendees: [{ email: 'ann@example.com' }],
  },
});

console.log(
  JSON.stringify({
    pages,
    walked,
    changes: (changes.data.items ?? []).map((e) => `${e.id}:${e.status}`),
    expiredStatus,
    busy: (busy.data.calendars?.primary?.busy ?? []).length,
    made: made.data.id,
  }),
);
