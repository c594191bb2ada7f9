// Reads the loopback Azure Resource Manager with Azure's own Container Apps
// client, on the two calls the Container Apps deploy watcher makes: the app
// and one of its revisions, at the root given as "arm=https://127.0.0.1:port",
// with a stub credential and the watcher's api-version. Prints what the client
// parsed as one JSON line.
import { ContainerAppsAPIClient } from '@azure/arm-appcontainers';

const roots = Object.fromEntries(process.argv.slice(2).map((arg) => arg.split(/=(.*)/s).slice(0, 2)));
const credential = { getToken: async () => ({ token: 'stub', expiresOnTimestamp: Date.now() + 3_600_000 }) };
const client = new ContainerAppsAPIClient(credential, process.env.SUBSCRIPTION, {
  endpoint: roots.arm,
  apiVersion: '2025-01-01',
  retryOptions: { maxRetries: 0 },
});

const app = await client.containerApps.get(process.env.GROUP, process.env.APP);
const revision = await client.containerAppsRevisions.getRevision(process.env.GROUP, process.env.APP, process.env.REVISION);
const props = (value) => value.properties ?? value;

console.log(
  JSON.stringify({
    ready: props(app).latestReadyRevisionName,
    newest: props(app).latestRevisionName,
    traffic: (props(app).configuration?.ingress?.traffic ?? []).map((t) => [t.revisionName ?? 'latest', t.weight]),
    created: new Date(props(revision).createdTime).toISOString(),
    state: props(revision).provisioningState,
    images: (props(revision).template?.containers ?? []).map((c) => c.image),
  }),
);
