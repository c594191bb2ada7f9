// @ts-check
// Calls the loopback X with X's own TypeScript SDK, the counterpart of every
// call the X kinds make, with the same query names and bodies:
//   node call_sdk.mjs https://127.0.0.1:port TOKEN '{"username": …}'
// The JSON names the account to watch, the first check's start time, a
// since_id and the post to reply to. Prints one JSON line of what the SDK
// read; an answer it can't read ends the script with an error.
import { Client } from 'twitter-api-sdk';

const [base_url, token, named] = process.argv.slice(2);
/** @type {{username: string, startTime: string, sinceId: string, replyTo: string}} */
const ids = JSON.parse(named);
const client = new Client(token, { base_url });

/** @type {{max_results: number, 'tweet.fields': ('created_at' | 'author_id' | 'conversation_id')[], expansions: 'author_id'[], 'user.fields': ('username' | 'name')[]}} */
const listed = {
  max_results: 100,
  'tweet.fields': ['created_at', 'author_id', 'conversation_id'],
  expansions: ['author_id'],
  'user.fields': ['username', 'name'],
};

/**
 * Every page of a listing, with the authors X named beside them.
 * @param {AsyncIterable<{data?: {id: string, author_id?: string}[], includes?: {users?: {id: string, username: string}[]}, meta?: {result_count?: number}}>} pages
 */
async function read_pages(pages) {
  const sizes = [];
  const ids = [];
  const authors = new Set();
  for await (const page of pages) {
    sizes.push(page.meta?.result_count ?? 0);
    for (const post of page.data ?? []) {
      ids.push(post.id);
      const author = page.includes?.users?.find((user) => user.id === post.author_id);
      if (!author) throw new Error(`post ${post.id} came without its author`);
      authors.add(author.username);
    }
  }
  return { sizes, first: ids[0] ?? null, last: ids.at(-1) ?? null, authors: [...authors].sort() };
}

const me = await client.users.findMyUser();
if (!me.data) throw new Error('X named no signed-in user');
const user = await client.users.findUserByUsername(ids.username);
if (!user.data) throw new Error(`X has no user ${ids.username}`);
const missing = await client.users.findUserByUsername('nobody_here');

const mentions = await read_pages(client.tweets.usersIdMentions(me.data.id, { ...listed, start_time: ids.startTime }));
const newer = await read_pages(client.tweets.usersIdMentions(me.data.id, { ...listed, since_id: ids.sinceId }));
const posts = await read_pages(
  client.tweets.usersIdTweets(user.data.id, { ...listed, exclude: ['replies', 'retweets'], start_time: ids.startTime }),
);

const post = await client.tweets.createTweet({ text: 'From the SDK' });
const reply = await client.tweets.createTweet({ text: 'Thanks!', reply: { in_reply_to_tweet_id: ids.replyTo } });

/** @type {unknown} */
let refused = null;
try {
  // Typed out of the SDK's reach on purpose: the fake refuses it as X does.
  await client.tweets.usersIdMentions(me.data.id, /** @type {any} */ ({ max_results: 500 }));
} catch (error) {
  refused = /** @type {{status: number}} */ (error).status;
}

console.log(
  JSON.stringify({
    me: me.data.username,
    user: user.data.id,
    missing: missing.errors?.[0]?.title ?? null,
    mentions,
    newer,
    posts,
    post: post.data?.text ?? null,
    reply: reply.data?.id ?? null,
    refused,
  }),
);
