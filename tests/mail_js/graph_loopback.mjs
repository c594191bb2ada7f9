// Microsoft's Graph client with Graph's own address sent to the loopback
// port and a stand-in token.
import { Client } from '@microsoft/microsoft-graph-client';

export function loopbackGraphClient(port) {
  const realFetch = globalThis.fetch;
  globalThis.fetch = (input, init) => {
    const address = typeof input === 'string' ? input : input.url;
    const local = address.replace(/^https:\/\/graph\.microsoft\.com/, `https://127.0.0.1:${port}`);
    return realFetch(typeof input === 'string' ? local : new Request(local, input), init);
  };
  return Client.init({ authProvider: (done) => done(null, 'peer-token') });
}
