// Reads the loopback Google Cloud with Google's own Node.js client: one call
// of each method the Google Cloud nodes use, at the roots given as
// "name=https://127.0.0.1:port/" arguments. Prints what the client parsed as
// one JSON line; any answer it cannot read ends the script with an error.
import { google } from 'googleapis';

const roots = Object.fromEntries(process.argv.slice(2).map((arg) => arg.split(/=(.*)/s).slice(0, 2)));
const options = (name) => ({ rootUrl: roots[name], retry: false });

const logging = google.logging({ version: 'v2', ...options('logging') });
const entries = await logging.entries.list({
  requestBody: {
    resourceNames: ['projects/p1'],
    filter: 'severity>=ERROR AND timestamp>="2023-11-14T21:13:20.000Z"',
    orderBy: 'timestamp desc',
    pageSize: 50,
  },
});

const monitoring = google.monitoring({ version: 'v3', ...options('monitoring') });
const alerts = await monitoring.projects.alerts.list({ parent: 'projects/p1', orderBy: 'openTime desc', pageSize: 100 });
const alert = await monitoring.projects.alerts.get({ name: 'projects/p1/alerts/a1' });

const run = google.run({ version: 'v1', ...options('run') });
const services = await run.namespaces.services.list({ parent: 'namespaces/p1', limit: 500 });

const compute = google.compute({ version: 'v1', ...options('compute') });
const instances = await compute.instances.aggregatedList({
  project: 'p1',
  maxResults: 500,
  returnPartialSuccess: true,
  fields: 'nextPageToken,items/*/instances(id,name,zone,status,statusMessage)',
});

const container = google.container({ version: 'v1', ...options('container') });
const clusters = await container.projects.locations.clusters.list({ parent: 'projects/p1/locations/-' });

console.log(
  JSON.stringify({
    entries: (entries.data.entries ?? []).map((e) => e.insertId),
    alerts: (alerts.data.alerts ?? []).map((a) => a.name),
    alert: alert.data.state,
    services: (services.data.items ?? []).map((s) => s.metadata.name),
    instances: Object.values(instances.data.items ?? {}).flatMap((scope) => (scope.instances ?? []).map((i) => i.name)),
    clusters: (clusters.data.clusters ?? []).map((c) => c.name),
  }),
);
