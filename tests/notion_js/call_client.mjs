// Calls the loopback Notion with Notion's official client, the counterpart
// of every call the Notion steps make:
//   node call_client.mjs https://127.0.0.1:port TOKEN '{"database": …}'
// The JSON names the ids to use. Prints one JSON line of what the client
// read; an answer its guards don't accept ends the script with an error.
import {
  Client,
  extractNotionId,
  isFullBlock,
  isFullComment,
  isFullDataSource,
  isFullDatabase,
  isFullPage,
  isFullUser,
} from '@notionhq/client';

const [baseUrl, auth, named] = process.argv.slice(2);
const ids = JSON.parse(named);
const notion = new Client({ auth, baseUrl });

function full(guard, value, what) {
  if (!guard(value)) throw new Error(`the client didn't take ${what} as a full object`);
  return value;
}
const paragraph = (content) => ({
  object: 'block',
  type: 'paragraph',
  paragraph: { rich_text: [{ type: 'text', text: { content } }] },
});

const database = full(isFullDatabase, await notion.databases.retrieve({ database_id: ids.database }), 'the database');
const source = full(isFullDataSource, await notion.dataSources.retrieve({ data_source_id: ids.dataSource }), 'the data source');
const query = await notion.dataSources.query({
  data_source_id: ids.dataSource,
  page_size: 100,
  filter: { timestamp: 'last_edited_time', last_edited_time: { on_or_after: '2026-01-01T00:00:00.000Z' } },
  sorts: [{ timestamp: 'last_edited_time', direction: 'ascending' }],
});
for (const result of query.results) full(isFullPage, result, 'a query result');
const page = full(isFullPage, await notion.pages.retrieve({ page_id: ids.page }), 'the page');
const updated = full(
  isFullPage,
  await notion.pages.update({ page_id: ids.page, properties: { Status: { status: { id: ids.option } } } }),
  'the updated page',
);
const created = full(
  isFullPage,
  await notion.pages.create({
    parent: { type: 'data_source_id', data_source_id: ids.dataSource },
    properties: { Name: { title: [{ type: 'text', text: { content: 'From the client' } }] } },
    children: [paragraph('Hello')],
  }),
  'the new page',
);
const appended = await notion.blocks.children.append({ block_id: ids.page, children: [paragraph('One'), paragraph('')] });
for (const block of appended.results) full(isFullBlock, block, 'an added block');
const comments = await notion.comments.list({ block_id: ids.page, page_size: 100 });
for (const comment of comments.results) full(isFullComment, comment, 'a comment');
const comment = full(
  isFullComment,
  await notion.comments.create({
    parent: { page_id: ids.page },
    rich_text: [
      { type: 'mention', mention: { type: 'user', user: { object: 'user', id: ids.user } } },
      { type: 'text', text: { content: ' Hello' } },
    ],
  }),
  'the new comment',
);
const me = full(isFullUser, await notion.users.me({}), 'the account');
const user = full(isFullUser, await notion.users.retrieve({ user_id: ids.user }), 'the user');

console.log(
  JSON.stringify({
    database: database.data_sources.map((s) => s.id),
    dataSource: Object.keys(source.properties).sort(),
    query: query.results.length,
    page: page.id,
    updated: updated.properties.Status.status.name,
    created: created.properties.Name.title.map((t) => t.plain_text).join(''),
    appended: appended.results.length,
    comments: comments.results.length,
    comment: comment.rich_text.map((t) => t.type),
    me: me.type === 'bot' ? me.bot.owner.user.id : me.id,
    user: user.name,
    ids: ids.links.map((link) => extractNotionId(link)),
  }),
);
