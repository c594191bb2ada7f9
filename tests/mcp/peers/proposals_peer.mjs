// The official SDK's v1 client as a paired AI app of the running program,
// suggesting what the user then decides on through dev.sock, as the page's
// commands would: a change read with get_pipeline (accepted, then undone), a
// new pipeline (opened and added), quitting an idle app, and a suggestion
// that is withdrawn when AI apps are switched off. Prints "ok: …" or
// "FAIL: …" per check; exits 1 when any failed.
// Arguments: the program, the data folder, dev.sock, the idle app's name.
import { devCommands } from '../../support/dev_socket.mjs';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const [program, dataHome, devSocket, idleApp] = process.argv.slice(2);
let failures = 0;
const check = (what, good, seen) => {
  if (good) {
    console.log(`ok: ${what}`);
  } else {
    failures += 1;
    console.log(`FAIL: ${what}: ${JSON.stringify(seen)}`);
  }
};
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
// Requests wait as long as the program takes: the session script's time-out bounds the peer.
const unbounded = { timeout: 2 ** 31 - 1 };

const { command, ok } = devCommands(devSocket);

const connect = async () => {
  const client = new Client({ name: 'proposals-peer', title: 'Proposals peer', version: '1.0.0' });
  await client.connect(new StdioClientTransport({ command: program, args: ['--mcp'], env: { XDG_DATA_HOME: dataHome } }), unbounded);
  return client;
};
const call = async (client, name, args) => {
  const result = await client.callTool({ name, arguments: args }, undefined, unbounded);
  const text = result.content?.[0]?.text ?? '';
  if (result.isError) return { error: text };
  try {
    return JSON.parse(text);
  } catch {
    return { text };
  }
};
// What the stored pipeline is made of, as its fingerprint reads it.
const graphOf = (workflow) => ({
  name: workflow.name,
  nodes: workflow.nodes
    .map((n) => JSON.stringify([n.id, n.typeId, n.config, n.accountRef ?? null, n.parent ?? null]))
    .sort(),
  edges: workflow.edges.map((e) => `${e.fromNode}:${e.fromPort}>${e.toNode}:${e.toPort}`).sort(),
});
const stored = async (id) => (await ok('pipelines_list')).find((w) => w.id === id);

// A pipeline in the store: every five minutes, a notice.
const created = await ok('pipelines_create', { name: 'Morning' });
const workflowId = created.id;
await ok('pipelines_save', {
  workflow: {
    id: workflowId,
    name: 'Morning',
    enabled: true,
    createdAt: created.createdAt ?? 0,
    updatedAt: created.updatedAt ?? 0,
    nodes: [
      { id: 's-when', kind: 'trigger', typeId: 'local.schedule.every', position: { x: 0, y: 0 }, config: { every: 5, unit: 'minutes' } },
      { id: 's-note', kind: 'action', typeId: 'local.notify.desktop', position: { x: 300, y: 0 }, config: { title: 'Morning', body: 'Coffee' } },
    ],
    edges: [{ id: 'e1', fromNode: 's-when', fromPort: 'out', toNode: 's-note', toPort: 'in' }],
  },
});
const before = graphOf(await stored(workflowId));

let client = await connect();

// get_pipeline waits for the user, who allows it in the panel.
const reading = call(client, 'get_pipeline', { name: 'Morning' });
let asked;
while (!asked) {
  asked = (await ok('ai_apps_status')).pending.find((p) => p.type === 'call' && p.tool === 'get_pipeline');
  if (!asked) await sleep(50);
}
check('get_pipeline waits for the user in the panel', asked?.client === 'Proposals peer', asked);
await ok('ai_apps_decide', { id: asked.id, allow: true });
const read = await reading;
check('get_pipeline answers the pipeline and a handle', read.name === 'Morning' && read.pipeline?.startsWith('h'), read);

// A setting changed and a step added.
const change = { name: read.name, nodes: read.nodes, edges: read.edges };
change.nodes.find((n) => n.id === 'n2').config.title = 'Good morning';
change.nodes.push({ id: 'speak', typeId: 'local.notify.speak', config: { text: 'Time for coffee' } });
change.edges.push({ fromNode: 'n2', fromPort: 'out', toNode: 'speak', toPort: 'in' });
const proposed = await call(client, 'propose_change', { pipeline: read.pipeline, change });
check('propose_change shows a card', proposed.status === 'waiting_for_user' &&
  JSON.stringify(proposed.changes) === JSON.stringify(['Adds Talk', 'Changes Desktop notification: Title']), proposed);

const card = (await ok('ai_apps_status')).proposals.find((p) => p.id === proposed.id);
check('the panel lists the change', card?.change?.pipeline === 'Morning' && card.opened === false, card);
const review = await ok('ai_apps_open_change', { id: proposed.id });
const states = Object.fromEntries(review.nodes.map((n) => [n.id, n.state]));
check('the review marks the changed and the added step', states['s-note'] === 'changed' && states['s-when'] === 'same' &&
  review.nodes.some((n) => n.typeId === 'local.notify.speak' && n.state === 'added'), review.nodes);
const accepted = await ok('ai_apps_accept_change', { id: proposed.id });
const after = await stored(workflowId);
check('accepting stores the change switched off', accepted.id === workflowId && after.enabled === false &&
  after.nodes.length === 3 && after.nodes.find((n) => n.id === 's-note').config.title === 'Good morning', after);
check('pipeline_status answers accepted', (await call(client, 'pipeline_status', { id: proposed.id })).status === 'accepted');
await ok('ai_apps_undo_change', { id: proposed.id });
const undone = await stored(workflowId);
check('undo puts back the pipeline as it was read', JSON.stringify(graphOf(undone)) === JSON.stringify(before) &&
  undone.enabled === false, graphOf(undone));
check('pipeline_status answers undone', (await call(client, 'pipeline_status', { id: proposed.id })).status === 'undone');

// A new pipeline, opened as a draft and added.
const draft = {
  name: 'Tea time',
  nodes: [
    { id: 'when', typeId: 'local.schedule.every', config: { every: 2, unit: 'hours' } },
    { id: 'say', typeId: 'local.notify.desktop', config: { title: 'Tea' } },
  ],
  edges: [{ fromNode: 'when', fromPort: 'out', toNode: 'say', toPort: 'in' }],
};
const suggested = await call(client, 'propose_pipeline', { pipeline: draft });
check('propose_pipeline shows a card', suggested.status === 'waiting_for_user' &&
  JSON.stringify(suggested.steps) === JSON.stringify(['Schedule', 'Desktop notification']), suggested);
const opened = await ok('ai_apps_open_proposal', { id: suggested.id });
check('opening it gives a draft from the app', opened.fromApp === 'Proposals peer' && opened.name === 'Tea time', opened);
const added = await ok('pipelines_draft_finish', { draftId: opened.id, bindings: {} });
check('finishing the draft adds the pipeline switched off', added.name === 'Tea time' && added.enabled === false, added);
const status = await call(client, 'pipeline_status', { id: suggested.id });
check('pipeline_status answers added with its name', status.status === 'added' && status.pipeline === 'Tea time', status);

// Quitting an idle app the app names exactly.
let action;
for (;;) {
  action = await call(client, 'propose_action', { kind: 'quit_app', target: idleApp, reason: 'It has been idle all day.' });
  if (!action.error) break;
  await sleep(500);
}
check('propose_action shows a card for the idle app', action.status === 'waiting_for_user' &&
  action.title === `Quit ${idleApp}` && action.refused_because === null, action);
const waiting = await call(client, 'action_status', { id: action.id });
check('action_status answers waiting_for_user', waiting.status === 'waiting_for_user', waiting);
await ok('actions_dismiss', { id: action.id });
const dismissed = await call(client, 'action_status', { id: action.id });
check('the card was the actions service\'s own: dismissing it there answers dismissed', dismissed.status === 'dismissed', dismissed);

// Switched off, what waits is withdrawn; switched on again, the app hears so.
const last = await call(client, 'propose_pipeline', { pipeline: { ...draft, name: 'Later' } });
check('another suggestion waits', last.status === 'waiting_for_user', last);
const off = await ok('ai_apps_set_enabled', { enabled: false });
check('switching off answers the status', off.enabled === false && off.listening === false && off.proposals.length === 0, off);
await client.close().catch(() => {});
const log = await ok('ai_apps_log');
check('the activity log says it was withdrawn', log.some((e) => e.outcome === 'withdrawn' && e.args.includes(last.id)), log.slice(0, 3));
await ok('ai_apps_set_enabled', { enabled: true });
while (!(await ok('ai_apps_status')).listening) await sleep(50);
client = await connect();
const withdrawn = await call(client, 'pipeline_status', { id: last.id });
check('pipeline_status answers withdrawn', withdrawn.status === 'withdrawn' &&
  withdrawn.note === 'The user turned AI apps off or removed this app.', withdrawn);
await client.close();
process.exit(failures ? 1 : 0);
