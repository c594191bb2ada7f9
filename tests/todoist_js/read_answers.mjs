// Reads the loopback Todoist with Doist's own client of the Todoist API,
// which checks every answer with its Zod schemas, and sends the writes the
// Todoist steps send:
//   node read_answers.mjs https://127.0.0.1:port
// The fake holds project P1 with section s1, task t1 and comment c0 on it.
// Prints what the client read as one JSON line; any answer it cannot read
// ends the script with an error.
import { TodoistApi } from '@doist/todoist-api-typescript';

const [baseUrl] = process.argv.slice(2);
const api = new TodoistApi('token', { baseUrl });

const user = await api.getUser();
const projects = await api.getProjects();
const project = await api.getProject('P1');
const collaborators = await api.getProjectCollaborators('P1');
const sections = await api.getSections({ projectId: 'P1' });
const tasks = await api.getTasks({ projectId: 'P1' });
const task = await api.getTask('t1');
const completed = await api.getCompletedTasksByCompletionDate({
  since: '2026-10-20T00:00:00Z',
  until: '2026-10-30T00:00:00Z',
});
const comments = await api.getComments({ taskId: 't1' });
const sync = await api.sync({ syncToken: '*', resourceTypes: ['items'] });
const added = await api.addTask({ content: 'Call the bank', priority: 4 });
const moved = await api.moveTask('t1', { sectionId: 's1' });
const comment = await api.addComment({ taskId: 't1', content: 'Thanks' });
const closed = await api.closeTask('t1');

console.log(
  JSON.stringify({
    user: user.fullName,
    projects: projects.results.map((p) => p.name),
    project: project.name,
    collaborators: collaborators.results.map((c) => c.name),
    sections: sections.results.map((s) => s.name),
    tasks: tasks.results.map((t) => t.content),
    task: task.due.date,
    completed: completed.items.map((t) => t.content),
    comments: comments.results.map((c) => c.id),
    sync: [sync.syncToken, ...sync.items.map((t) => t.content)],
    added: added.content,
    closed,
    moved: moved.sectionId,
    commented: comment.content,
  }),
);
