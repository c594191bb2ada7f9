// Reads the loopback Cloud Run with Google's own Node.js client, on the two
// calls the Cloud Run deploy watcher makes: the service (Admin API v2) and one
// revision (the regional v1 address), at the roots given as
// "admin=https://127.0.0.1:port/" and "region=https://127.0.0.1:port/".
// Prints what the client parsed as one JSON line.
import { google } from 'googleapis';

const roots = Object.fromEntries(process.argv.slice(2).map((arg) => arg.split(/=(.*)/s).slice(0, 2)));
const [serviceName, revisionName] = [process.env.SERVICE_NAME, process.env.REVISION_NAME];

const v2 = google.run({ version: 'v2', rootUrl: roots.admin, retry: false });
const service = await v2.projects.locations.services.get({ name: serviceName });
const v1 = google.run({ version: 'v1', rootUrl: roots.region, retry: false });
const revision = await v1.namespaces.revisions.get({ name: revisionName });

console.log(
  JSON.stringify({
    ready: service.data.latestReadyRevision,
    traffic: (service.data.trafficStatuses ?? []).map((t) => [t.revision ?? t.type, t.percent ?? 0]),
    revision: revision.data.metadata?.name,
    containers: (revision.data.spec?.containers ?? []).map((c) => c.image),
    digest: revision.data.status?.imageDigest,
  }),
);
