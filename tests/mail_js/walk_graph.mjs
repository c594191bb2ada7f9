// Walks a loopback Microsoft Graph delta with Microsoft's own Graph client:
// the first page from the path given, then its PageIterator through every
// next link to the delta link. Graph's own address is sent to the loopback
// port. Prints the items' ids (removed ones as "-id") and the delta link.
//   node walk_graph.mjs PORT START_PATH
import { PageIterator } from '@microsoft/microsoft-graph-client';
import { loopbackGraphClient } from './graph_loopback.mjs';

const [port, start] = process.argv.slice(2);
const client = loopbackGraphClient(port);
const prefer = 'odata.maxpagesize=50, outlook.timezone="UTC"';
const first = await client.api(start).header('Prefer', prefer).get();
const items = [];
const iterator = new PageIterator(
  client,
  first,
  (item) => {
    items.push(item['@removed'] ? `-${item.id}` : item.id);
    return true;
  },
  { headers: { Prefer: prefer } },
);
await iterator.iterate();
console.log(JSON.stringify({ items, deltaLink: iterator.getDeltaLink() }));
