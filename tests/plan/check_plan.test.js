'use strict';
const test = require('node:test');
const assert = require('node:assert');
const { problems } = require('./check_plan.js');

const prop = (name, value) => ({ name, value });
const plan = (...tests) => ({ tests });

test('a sound plan passes, placeholders of unbuilt targets are ignored', () => {
  assert.deepStrictEqual(
    problems(
      plan(
        { name: 'A.b', command: ['/x/tests/lib/test_lib'], properties: [prop('TIMEOUT', 240), prop('LABELS', ['headless'])] },
        {
          name: 'E.b',
          command: ['/x/tests/e2e/test_e2e_shell'],
          properties: [prop('TIMEOUT', 240), prop('LABELS', ['e2e']), prop('RESOURCE_LOCK', ['xdisplay'])]
        },
        { name: 'test_x_NOT_BUILT', command: [], properties: [] }
      )
    ),
    []
  );
});

test('lost properties are named, as a list property given to a discovered test leaves them', () => {
  const found = problems(
    plan(
      // What `LABELS "e2e;mysql" TIMEOUT 240 RESOURCE_LOCK "xdisplay;knowledge_table"` became.
      { name: 'M.search', command: ['/x/tests/e2e/test_e2e_management_panels'], properties: [prop('LABELS', ['e2e'])] },
      { name: 'K.save', command: ['/x/tests/knowledge/test_knowledge_mysql'], properties: [prop('TIMEOUT', 240), prop('LABELS', ['mysql'])] }
    )
  );
  assert.deepStrictEqual(found, [
    'M.search: keine Zeitgrenze (TIMEOUT)',
    'M.search: ohne die Sperre xdisplay',
    'K.save: ohne die Sperre xdisplay'
  ]);
});
