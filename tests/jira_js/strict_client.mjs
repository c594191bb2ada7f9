// A jira.js client of the loopback Jira whose every answer must match
// jira.js's Zod schemas: a mismatch throws and ends the script.
import { createClient } from 'jira.js/core';

export function strictClient(host) {
  return createClient({
    host,
    auth: { type: 'basic', email: 'ann@example.com', apiToken: 'token' },
    onSchemaMismatch: (report) => {
      throw new Error(`schema mismatch: ${JSON.stringify(report)}`);
    },
  });
}
