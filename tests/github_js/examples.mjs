// Prints GitHub's own example records from its OpenAPI description, made
// whole where the examples leave out members their schemas require, as one
// JSON object: {"issue", "pull", "release", "activity", "branch",
// "comparison", "comment", "label", "user"}. The loopback GitHub lays its
// records over these, so its answers carry every member GitHub sends.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const description = JSON.parse(
  fs.readFileSync(path.join(here, 'node_modules/@octokit/openapi/generated/api.github.com.json'), 'utf8'),
);
const example = (name) => structuredClone(description.components.examples[name].value);
const first = (name) => example(name)[0];

const user = first('issue-items').user;
// The issues list marks pull requests with this member; an issue has none.
const issue = example('issue');
delete issue.pull_request;
const pull = first('pull-request-simple-items');
pull.labels = [];
pull.requested_teams = [];
const activity = { ...first('activity-items'), timestamp: '2026-10-27T11:30:00Z', activity_type: 'push', actor: user };

console.log(
  JSON.stringify({
    issue,
    pull,
    release: first('release-items'),
    activity,
    branch: example('branch-get'),
    comparison: example('commit-comparison'),
    comment: example('issue-comment'),
    label: first('label-items'),
    user,
  }),
);
