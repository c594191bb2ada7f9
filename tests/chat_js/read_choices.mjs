// Reads the loopback Slack or Discord with the service's own Node.js client:
//   node read_choices.mjs slack https://127.0.0.1:PORT/api/ TOKEN
//   node read_choices.mjs discord https://127.0.0.1:PORT/api TOKEN
// Prints the channels the client paged through as one JSON line, in the
// shape of the program's choices; an answer the client can't read ends the
// script with an error.
import { WebClient } from '@slack/web-api';
import { REST } from '@discordjs/rest';

const [service, base, token] = process.argv.slice(2);

if (service === 'slack') {
  const client = new WebClient(token, { slackApiUrl: base, retryConfig: { retries: 0 } });
  const channels = [];
  const pages = client.paginate('conversations.list', {
    types: 'public_channel,private_channel',
    exclude_archived: true,
    limit: 200,
  });
  for await (const page of pages) channels.push(...page.channels);
  const shown = channels.map((c) => ({ id: c.id, name: c.name, isMember: c.is_member === true, isPrivate: c.is_private === true }));
  console.log(JSON.stringify(shown));
} else {
  const rest = new REST({ version: '10', api: base, retries: 0 }).setToken(token);
  const shown = [];
  const guilds = await rest.get('/users/@me/guilds');
  for (const guild of guilds.slice(0, 25)) {
    const channels = await rest.get(`/guilds/${guild.id}/channels`);
    channels
      .filter((c) => c.type === 0 || c.type === 5)
      .sort((a, b) => a.position - b.position)
      .forEach((c) => shown.push({ guild: guild.name, guildId: guild.id, id: c.id, name: c.name }));
  }
  console.log(JSON.stringify(shown));
}
