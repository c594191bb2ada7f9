// The reference answers the web fetch tests compare with. Reads a JSON
// request on standard input and writes the answers as JSON:
//   {"ranges": ["10.0.0.1", ...]}                    -> ["private", ...]
//   {"robots": [{"txt": "...", "path": "/a"}, ...]}  -> [true, false, ...]
const ipaddr = require('ipaddr.js');
const robotsParser = require('robots-parser');

let input = '';
process.stdin.setEncoding('utf8');
process.stdin.on('data', (chunk) => { input += chunk; });
process.stdin.on('end', () => {
  const request = JSON.parse(input);
  let answer;
  if (request.ranges) {
    answer = request.ranges.map((text) => ipaddr.parse(text).range());
  } else {
    answer = request.robots.map(({ txt, path }) => {
      const robots = robotsParser('https://example.com/robots.txt', txt);
      return robots.isAllowed('https://example.com' + path, 'Vantrel/0.1.1') !== false;
    });
  }
  process.stdout.write(JSON.stringify(answer));
});
