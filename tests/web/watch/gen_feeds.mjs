// Writes one feed in RSS 2.0, Atom 1.0 and JSON Feed 1 with the npm feed
// writer: HTML summaries, relative links, items without ids, several authors.
// The writer takes only absolute links, so the relative ones are made after it.
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { Feed } from "feed";

const out = process.argv[2];
const feed = new Feed({
  title: "Example & Co. Blog",
  description: "Notes from the team",
  id: "https://blog.example/",
  link: "https://blog.example/",
  copyright: "All rights reserved",
  updated: new Date(Date.UTC(2026, 9, 27, 12, 0, 0)),
  author: { name: "The Team", email: "team@example.com" },
});
const people = [
  [{ name: "Ada Lovelace", email: "ada@example.com" }],
  [{ name: "Bo", email: "bo@example.com" }, { name: "Cy", email: "cy@example.com" }],
  [],
];
for (let i = 1; i <= 12; i++) {
  feed.addItem({
    title: `Post ${i}: caf\u00e9 & more`,
    id: i % 3 === 0 ? undefined : `https://blog.example/posts/${i}`,
    link: i % 2 === 0 ? `https://relative.invalid/posts/${i}` : `https://blog.example/posts/${i}`,
    description: `<p>Summary of <b>post ${i}</b> &amp; friends</p><ul><li>one</li><li>two</li></ul>`,
    content: `<p>The whole of post ${i}.</p>`,
    ...(people[i % 3].length ? { author: people[i % 3] } : {}),
    category: i % 4 === 0 ? [] : [{ name: "news" }, { name: `topic-${i}` }],
    date: new Date(Date.UTC(2026, 9, i, 8, 30, i)),
    published: new Date(Date.UTC(2026, 9, i, 7, 15, 0)),
  });
}
const relative = (text) => text.replaceAll("https://relative.invalid", "");
writeFileSync(join(out, "feed.rss"), relative(feed.rss2()));
writeFileSync(join(out, "feed.atom"), relative(feed.atom1()));
writeFileSync(join(out, "feed.json"), relative(feed.json1()));
