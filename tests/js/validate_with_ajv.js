// Reads a JSON array of {"schema", "settings"} cases on standard input and
// prints a JSON array of verdicts: true when ajv finds the settings valid.
"use strict";
const Ajv = require("ajv");

const ajv = new Ajv({ strict: false, allErrors: true, validateFormats: false, logger: false });
let input = "";
process.stdin.setEncoding("utf8");
process.stdin.on("data", (chunk) => (input += chunk));
process.stdin.on("end", () => {
  const verdicts = JSON.parse(input).map(({ schema, settings }) => ajv.validate(schema, settings) === true);
  process.stdout.write(JSON.stringify(verdicts));
});
