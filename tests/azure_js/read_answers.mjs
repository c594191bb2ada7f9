// Reads the loopback Azure with Azure's own Node.js clients: one call of each
// operation the Azure nodes use, at the roots given as
// "arm=https://127.0.0.1:port" and "logs=https://127.0.0.1:port/v1"
// arguments, with a stub credential. Prints what the clients parsed as one
// JSON line; any answer a client cannot read ends the script with an error.
import { MicrosoftResourceHealth } from '@azure/arm-resourcehealth';
import { MonitorClient } from '@azure/arm-monitor';
import { OperationalInsightsManagementClient } from '@azure/arm-operationalinsights';
import { LogsQueryClient } from '@azure/monitor-query-logs';

const roots = Object.fromEntries(process.argv.slice(2).map((arg) => arg.split(/=(.*)/s).slice(0, 2)));
const credential = { getToken: async () => ({ token: 'stub', expiresOnTimestamp: Date.now() + 3_600_000 }) };
const armOptions = { endpoint: roots.arm, retryOptions: { maxRetries: 0 } };
const all = async (iterator) => {
  const items = [];
  for await (const item of iterator) items.push(item);
  return items;
};

const health = new MicrosoftResourceHealth(credential, 'sub-1', armOptions);
const bySubscription = await all(health.availabilityStatuses.listBySubscriptionId());
const byGroup = await all(health.availabilityStatuses.listByResourceGroup('rg1'));
const single = await health.availabilityStatuses.getByResource(
  'subscriptions/sub-1/resourceGroups/rg1/providers/Microsoft.Compute/virtualMachines/web01',
);

const monitor = new MonitorClient(credential, 'sub-1', armOptions);
const events = await all(
  monitor.activityLogs.list("eventTimestamp ge '2023-11-14T21:00:00.000Z' and eventTimestamp le '2023-11-14T22:00:00.000Z'"),
);

const insights = new OperationalInsightsManagementClient(credential, 'sub-1', armOptions);
const workspace = await insights.workspaces.get('rg1', 'prod-logs');
const table = await insights.tables.get('rg1', 'prod-logs', 'AppTraces');

const logs = new LogsQueryClient(credential, { endpoint: roots.logs, retryOptions: { maxRetries: 0 } });
const query = await logs.queryWorkspace('cust-1', 'AppTraces | take 5', { duration: 'PT1H' });

console.log(
  JSON.stringify({
    statuses: bySubscription.map((s) => s.properties?.availabilityState),
    group: byGroup.length,
    single: single.properties?.availabilityState,
    events: events.map((e) => e.eventDataId),
    customerId: workspace.properties?.customerId ?? workspace.customerId,
    plan: table.properties?.plan ?? table.plan,
    rows: query.status === 'Success' ? query.tables[0].rows.length : -1,
    columns: query.status === 'Success' ? query.tables[0].columnDescriptors.map((c) => c.name) : [],
  }),
);
