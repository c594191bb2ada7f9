// Calls the loopback OneDrive with Microsoft's own Graph client the way the
// OneDrive steps do: the delta from its start to its delta link with
// PageIterator, an upload by path, and a file's /content through Graph's
// redirect. Graph and the download host are sent to their loopback ports.
// Prints what it read as one JSON line.
//   node walk_onedrive.mjs GRAPH_PORT FILES_PORT ITEM_ID
import { Client, PageIterator, ResponseType } from '@microsoft/microsoft-graph-client';

const [graphPort, filesPort, itemId] = process.argv.slice(2);
const realFetch = globalThis.fetch;
const local = (address) =>
  address
    .replace(/^https:\/\/graph\.microsoft\.com/, `https://127.0.0.1:${graphPort}`)
    .replace(/^https:\/\/acme-my\.sharepoint\.com/, `https://127.0.0.1:${filesPort}`);
// Redirects are followed here, so that where they lead is sent to its loopback port too.
globalThis.fetch = async (input, init) => {
  let address = typeof input === 'string' ? input : input.url;
  let options = typeof input === 'string' ? { ...init } : { method: input.method, headers: input.headers, body: input.body, ...init };
  for (let hops = 0; hops < 3; hops += 1) {
    const answer = await realFetch(local(address), { ...options, redirect: 'manual' });
    if (answer.status < 300 || answer.status > 399) return answer;
    address = answer.headers.get('location');
    options = { method: 'GET' };
  }
  throw new Error('too many redirects');
};
const client = Client.init({ authProvider: (done) => done(null, 'peer-token') });

const first = await client.api('/me/drive/root/delta?token=0').get();
const items = [];
const iterator = new PageIterator(client, first, (item) => {
  items.push(item.name);
  return true;
});
await iterator.iterate();
const put = await client.api('/me/drive/root:/Docs/peer.txt:/content').put('from the peer');
const content = await client.api(`/me/drive/items/${itemId}/content`).responseType(ResponseType.TEXT).get();
console.log(JSON.stringify({ items, deltaLink: iterator.getDeltaLink(), put: put.name, content }));
