// Reads [query, …] as JSON on standard input and answers, per query, the
// diagnostics of Microsoft's Kusto parser and the values of its string
// literals as the syntax tree holds them.
const path = require('path');
const dir = path.join(__dirname, 'node_modules', '@kusto', 'language-service-next');
require(path.join(dir, 'bridge.min.js'));
require(path.join(dir, 'Kusto.Language.Bridge.min.js'));

let input = '';
process.stdin.on('data', (chunk) => { input += chunk; });
process.stdin.on('end', () => {
  const answers = JSON.parse(input).map((query) => {
    const code = Kusto.Language.KustoCode.Parse(query);
    const diagnostics = [];
    const found = code.GetDiagnostics();
    for (let i = 0; i < found.Count; i++) diagnostics.push(found.getItem(i).Message);
    const literals = [];
    code.Syntax.WalkElements((element) => {
      if (element.Kind === Kusto.Language.Syntax.SyntaxKind.StringLiteralExpression) literals.push(element.LiteralValue);
    });
    return { diagnostics, literals };
  });
  process.stdout.write(JSON.stringify(answers));
});
