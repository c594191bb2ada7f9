// Reads the loopback Jira's lists behind the Jira drop-downs with jira.js,
// which checks every answer with its Zod schemas (a mismatch ends the script):
//   node read_choices.mjs https://127.0.0.1:PORT PROJECT
// Pages the project search to its end, then the project's scrum boards and
// their running and coming sprints. Prints what it read as one JSON line.
import { strictClient } from './strict_client.mjs';
import { createAgileClient, createCloudClient } from 'jira.js';

const [host, project] = process.argv.slice(2);
const client = strictClient(host);
const jira = createCloudClient(client);
const agile = createAgileClient(client);

const projects = [];
for (let startAt = 0, pages = 0; pages < 10; pages += 1) {
  const page = await jira.projects.searchProjects({ startAt, maxResults: 50 });
  projects.push(...page.values.map((p) => p.key));
  if (page.isLast) break;
  startAt += page.values.length;
}
const boards = await agile.board.getAllBoards({ projectKeyOrId: project, type: 'scrum', maxResults: 50 });
const sprints = [];
for (const board of boards.values) {
  const page = await agile.board.getAllSprints({ boardId: board.id, state: 'active,future', maxResults: 50 });
  sprints.push(...page.values.map((s) => ({ id: s.id, name: s.name, state: s.state })));
}
console.log(JSON.stringify({ projects, boards: boards.values.map((b) => b.id), sprints }));
