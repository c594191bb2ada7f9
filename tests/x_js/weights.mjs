// Reads a JSON list of texts on standard input and prints, for each, the
// weighted length and whether a link was found, as X's own library sees them.
import twitter from "twitter-text";

let input = "";
process.stdin.setEncoding("utf8");
for await (const chunk of process.stdin) input += chunk;
const texts = JSON.parse(input);
const out = texts.map((text) => {
  const parsed = twitter.parseTweet(text);
  return [parsed.weightedLength, twitter.extractUrls(text).length > 0];
});
process.stdout.write(JSON.stringify(out));
