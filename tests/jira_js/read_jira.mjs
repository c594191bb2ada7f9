// Reads the loopback Jira with jira.js, a Jira Cloud client whose every
// answer is checked against its Zod schemas; a mismatch ends the script:
//   node read_jira.mjs https://127.0.0.1:PORT PROJECT < DOCUMENT
// DOCUMENT is the ADF body of the comment it posts. Prints what the client
// read as one JSON line.
import { strictClient } from './strict_client.mjs';
import { createCloudClient, createServiceDeskClient } from 'jira.js';

const [host, project] = process.argv.slice(2);
let input = '';
for await (const chunk of process.stdin) input += chunk;
const document = JSON.parse(input);

const client = strictClient(host);
const jira = createCloudClient(client);
const desk = createServiceDeskClient(client);

const me = await jira.myself.getCurrentUser();
const issue = await jira.issues.getIssue({ issueIdOrKey: 'KAN-1', fields: ['summary', 'project', 'assignee'] });
const found = [];
let pages = 0;
let nextPageToken;
do {
  const page = await jira.issueSearch.searchAndReconsileIssuesUsingJql({
    jql: `project = "${project}" ORDER BY created ASC`,
    fields: ['summary', 'status'],
    maxResults: 1,
    nextPageToken,
  });
  pages += 1;
  found.push(...page.issues.map((i) => i.key));
  nextPageToken = page.nextPageToken;
} while (nextPageToken && pages < 5);
const comments = await jira.issueComments.getComments({ issueIdOrKey: 'KAN-1', orderBy: '-created', maxResults: 10, startAt: 0 });
const transitions = await jira.issues.getTransitions({ issueIdOrKey: 'KAN-1' });
const statuses = await jira.projects.getAllStatuses({ projectIdOrKey: project });
const commented = await jira.issueComments.addComment({ issueIdOrKey: 'KAN-1', body: document });
const internal = await desk.request.createRequestComment({ issueIdOrKey: 'KAN-2', body: 'Internal note', public: false });
await jira.issues.doTransition({ issueIdOrKey: 'KAN-1', transition: { id: transitions.transitions[0].id } });

console.log(
  JSON.stringify({
    myself: me.accountId,
    issue: issue.fields.summary,
    assignee: issue.fields.assignee.displayName,
    search: found,
    pages,
    comments: comments.comments.map((c) => c.id),
    transitions: transitions.transitions.map((t) => t.to.name),
    statuses: statuses.flatMap((t) => t.statuses.map((s) => s.name)),
    commented: commented.id,
    internal: internal.id,
    moved: true,
  }),
);
