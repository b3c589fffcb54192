// Reads `ctest --show-only=json-v1` on stdin and fails when a test lost the
// properties that keep the run sound: every test needs a time limit, and
// every end-to-end test (and every test of the shared knowledge table) the
// display's lock. A property given as a list to a discovered test keeps only
// its first value, and the rest is dropped without a word; that once let the
// knowledge end-to-end test run beside the tests that empty its table.
'use strict';

function problems(plan) {
  const found = [];
  for (const test of plan.tests ?? []) {
    if (test.name.endsWith('_NOT_BUILT')) continue;
    const props = Object.fromEntries((test.properties ?? []).map((p) => [p.name, p.value]));
    const labels = props.LABELS ?? [];
    const locks = props.RESOURCE_LOCK ?? [];
    const command = (test.command ?? []).join(' ');
    if (!(props.TIMEOUT > 0)) found.push(`${test.name}: keine Zeitgrenze (TIMEOUT)`);
    const needsDisplay = labels.includes('e2e') || labels.includes('mysql') || /\/tests\/e2e\//.test(command);
    if (needsDisplay && !locks.includes('xdisplay')) found.push(`${test.name}: ohne die Sperre xdisplay`);
  }
  return found;
}

module.exports = { problems };

if (require.main === module) {
  let text = '';
  process.stdin.setEncoding('utf8');
  process.stdin.on('data', (chunk) => (text += chunk));
  process.stdin.on('end', () => {
    const found = problems(JSON.parse(text));
    for (const line of found) console.error(line);
    process.exit(found.length > 0 ? 1 : 0);
  });
}
