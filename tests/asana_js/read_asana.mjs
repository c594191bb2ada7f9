// Reads the loopback Asana with Asana's own Node.js client, making every call
// the Asana steps make, each on the steps' route with the steps' query names:
//   node read_asana.mjs https://127.0.0.1:PORT/api/1.0 PROJECT SECTION FIELD TASK
// Prints what the client read as one JSON line; a failed call ends the
// script with an error.
import Asana from 'asana';

const [basePath, project, section, field, task] = process.argv.slice(2);
const client = new Asana.ApiClient();
client.basePath = basePath;
client.authentications.token.accessToken = 'token';

const tasks = new Asana.TasksApi(client);
const stories = new Asana.StoriesApi(client);
const sections = new Asana.SectionsApi(client);
const fields = new Asana.CustomFieldSettingsApi(client);
const users = new Asana.UsersApi(client);
const workspaces = new Asana.WorkspacesApi(client);
const events = new Asana.EventsApi(client);
const attachments = new Asana.AttachmentsApi(client);
const projects = new Asana.ProjectsApi(client);
const taskFields =
  'name,notes,completed,completed_at,due_on,due_at,assignee.name,permalink_url,created_at,modified_at,' +
  'memberships.project.name,memberships.section.name,parent.name,workspace.name';

const me = await users.getUser('me', { opt_fields: 'gid' });
const spaces = await workspaces.getWorkspaces({ opt_fields: 'name' });

// Every page of the project's open tasks.
const listed = [];
let page = await tasks.getTasks({ limit: 100, opt_fields: taskFields, project, completed_since: 'now' });
let pages = 1;
for (;;) {
  listed.push(...page.data.map((t) => t.name));
  page = await page.nextPage();
  if (!page || !page.data) break;
  pages += 1;
}

// Without a token Asana answers 412 and the token to start from.
let token;
try {
  await events.getEvents(project, {});
} catch (error) {
  if (error.status !== 412) throw error;
  token = error.response.body.sync;
}
const created = await tasks.createTask({ data: { name: 'From the peer', projects: [project] } }, { opt_fields: taskFields });
const since = await events.getEvents(project, { sync: token });

const one = await tasks.getTask(task, { opt_fields: taskFields });
const sub = await tasks.createSubtaskForTask({ data: { name: 'Peer subtask' } }, task, { opt_fields: taskFields });
const changed = await tasks.updateTask({ data: { name: 'Renamed by the peer' } }, created.data.gid, { opt_fields: taskFields });
await sections.addTaskForSection(section, { body: { data: { task: created.data.gid } } });
const story = await stories.createStoryForTask({ data: { text: 'From the peer' } }, task, {});
const read = await stories.getStory(story.data.gid, {
  opt_fields: 'text,created_at,created_by.name,resource_subtype,target.name,target.permalink_url',
});
const listedStories = await stories.getStoriesForTask(task, {
  opt_fields: 'text,created_at,created_by.name,resource_subtype,target.name,target.permalink_url',
});
const projectList = await projects.getProjects({
  workspace: spaces.data[0].gid,
  archived: false,
  opt_fields: 'name',
  limit: 100,
});
const sectionList = await sections.getSectionsForProject(project, { opt_fields: 'name', limit: 100 });
const fieldList = await fields.getCustomFieldSettingsForProject(project, {
  opt_fields:
    'custom_field.name,custom_field.resource_subtype,custom_field.enum_options.name,custom_field.enum_options.enabled',
  limit: 100,
});
const attached = await attachments.createAttachmentForObject({
  parent: task,
  file: Buffer.from('peer bytes'),
  name: 'peer.txt',
});

console.log(
  JSON.stringify({
    me: me.data.gid,
    workspaces: spaces.data.map((w) => w.name),
    pages,
    listed: listed.length,
    first: listed[0],
    token: Boolean(token),
    events: since.data.map((e) => `${e.action} ${e.resource.resource_type}`),
    task: one.data.name,
    subtask: sub.data.parent ? sub.data.parent.gid : null,
    renamed: changed.data.name,
    story: read.data.text,
    stories: listedStories.data.length,
    projects: projectList.data.map((p) => p.name),
    sections: sectionList.data.map((s) => s.name),
    dropdowns: fieldList.data.map((s) => s.custom_field.gid).filter((g) => g === field).length,
    attachment: Boolean(attached.data.gid),
  }),
);
