// Reads a loopback Microsoft Graph calendar and To Do with Microsoft's own
// Graph client: a calendar view through its PageIterator, the calendar-view
// delta to its delta link, the To Do lists, a list's task delta, and then an
// event created and a task created and completed. Graph's own address is sent to
// the loopback port. Prints what it read as one JSON object.
//   node read_graph_calendar.mjs PORT START END LIST_ID
import { PageIterator } from '@microsoft/microsoft-graph-client';
import { loopbackGraphClient } from './graph_loopback.mjs';

const [port, start, end, list] = process.argv.slice(2);
const client = loopbackGraphClient(port);
const utc = 'outlook.timezone="UTC"';

async function walk(first, headers) {
  const ids = [];
  const iterator = new PageIterator(
    client,
    first,
    (item) => {
      ids.push(item['@removed'] ? `-${item.id}` : item.id);
      return true;
    },
    { headers },
  );
  await iterator.iterate();
  return { ids, deltaLink: iterator.getDeltaLink() ?? null };
}

const view = await walk(
  await client
    .api('/me/calendarView')
    .query({ startDateTime: start, endDateTime: end })
    .top(2)
    .header('Prefer', utc)
    .get(),
  { Prefer: utc },
);
const deltaPrefer = `odata.maxpagesize=2, ${utc}`;
const delta = await walk(
  await client
    .api(`/me/calendarView/delta?startDateTime=${start}&endDateTime=${end}`)
    .header('Prefer', deltaPrefer)
    .get(),
  { Prefer: deltaPrefer },
);
const lists = await client.api('/me/todo/lists').select('id,displayName,wellknownListName').get();
const tasks = await walk(
  await client.api(`/me/todo/lists/${encodeURIComponent(list)}/tasks/delta`).header('Prefer', 'odata.maxpagesize=2').get(),
  { Prefer: 'odata.maxpagesize=2' },
);
const event = await client
  .api('/me/events')
  .header('Prefer', utc)
  .post({
    subject: 'From the peer',
    start: { dateTime: '2026-10-20T12:30:00', timeZone: 'UTC' },
    end: { dateTime: '2026-10-20T13:00:00', timeZone: 'UTC' },
  });
const task = await client.api(`/me/todo/lists/${encodeURIComponent(list)}/tasks`).post({ title: 'Peer task' });
const done = await client
  .api(`/me/todo/lists/${encodeURIComponent(list)}/tasks/${encodeURIComponent(task.id)}`)
  .patch({ status: 'completed' });
console.log(
  JSON.stringify({
    view: view.ids,
    delta,
    event: { id: event.id, start: event.start },
    lists: lists.value.map((l) => l.displayName),
    tasks,
    done: { id: done.id, status: done.status },
  }),
);
