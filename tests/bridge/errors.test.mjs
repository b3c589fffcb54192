// Failures a user meets: a German message in the chat, in the order of an
// answer, the working state ends and the next message is taken.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { Bridge, names, sdk, text, toolUse } from './harness.mjs';

const cases = [
  {
    name: 'no login or API key',
    steps: [
      sdk.init('s-login'),
      sdk.assistant('m', [text('Not logged in · Please run /login')], { error: 'authentication_failed' }),
      sdk.result({ is_error: true, api_error: 'no_credential', result: 'Not logged in · Please run /login', session_id: 's-login' }),
      { throw: 'Claude Code returned an error result: Not logged in · Please run /login' }
    ],
    shows: /^🔑 Keine Anmeldung beim Claude-Dienst: .*ANTHROPIC_API_KEY/
  },
  {
    name: 'no network',
    steps: [
      { msg: { type: 'system', subtype: 'api_retry', attempt: 1, max_retries: 2, retry_delay_ms: 500, error_status: null, error: 'unknown' } },
      { msg: { type: 'system', subtype: 'api_retry', attempt: 2, max_retries: 2, retry_delay_ms: 900, error_status: null, error: 'unknown' } },
      sdk.result({ is_error: true, api_error: 'connection_failed', result: "API Error: Can't reach the API server (ENOTFOUND)" }),
      { throw: "Claude Code returned an error result: API Error: Can't reach the API server (ENOTFOUND)" }
    ],
    shows: /^🌐 Keine Verbindung zum Claude-Dienst/,
    retries: 2
  },
  {
    name: 'the service failing',
    steps: [
      sdk.assistant('m', [text('API Error: 529 Overloaded')], { error: 'overloaded' }),
      sdk.result({ is_error: true, api_error_status: 529, result: 'API Error: 529 Overloaded' })
    ],
    shows: /^⚠️ Der Claude-Dienst ist gerade gestört oder überlastet/
  },
  {
    name: 'a crash inside the SDK, with a tool call open',
    steps: [sdk.assistant('m', [text('Moment'), toolUse('t1', 'Read', { file_path: 'x' })]), { throw: 'TypeError: cannot read properties of undefined' }],
    shows: /^💥 Interner Fehler im Agent-SDK: TypeError: cannot read properties of undefined\./,
    before: 'Moment\n\n'
  },
  {
    name: 'the stream ending without a result',
    steps: [sdk.assistant('m', [text('Halb')])],
    shows: /^⚠️ Der Agent hat die Antwort ohne Ergebnis beendet/,
    before: 'Halb\n\n'
  }
];

for (const c of cases) {
  test(`${c.name}: a German message in the chat, then the next message is taken`, async () => {
    const b = await Bridge.start({ turns: [c.steps, [sdk.assistant('ok', [text('Wieder da')]), sdk.result({ session_id: 's' })]] });
    b.send({ command: 'message', id: 'req-1', message: 'Hallo' });
    const lines = await b.turns(1);
    const order = names(lines);
    assert.deepEqual(order.slice(0, 2), ['ready', 'agent-started']);
    assert.deepEqual(order.slice(-3), ['result', 'agent-stopped', 'all-stopped']);

    const chat = b.events('text').map((l) => l.payload.text).join('');
    const shown = chat.slice((c.before ?? '').length);
    assert.equal(chat.slice(0, (c.before ?? '').length), c.before ?? '');
    assert.match(shown, c.shows);
    assert.doesNotMatch(chat, /Not logged in|Overloaded|Can't reach/, 'the agent\'s English wording stays out of the chat');
    const result = b.events('result')[0].payload;
    assert.equal(result.text, chat, 'the result carries the message, so the page stores it');
    assert.equal(b.events('agent-stopped')[0].payload.success, false);
    for (const l of b.events('tool-start')) {
      assert.ok(b.events('tool-end').some((e) => e.payload.id === l.payload.id && e.payload.success === false), 'open tool calls are ended');
    }

    const errors = b.events('monitor').filter((l) => l.payload.type === 'error');
    assert.equal(errors.length, (c.retries ?? 0) + 1);
    assert.equal(errors.at(-1).payload.summary.slice(0, 20), shown.slice(0, 20));

    b.send({ command: 'message', id: 'req-2', message: 'Noch einmal' });
    await b.turns(2);
    assert.equal(b.events('result')[1].payload.text, 'Wieder da');
    assert.equal(await b.close(), 0, 'the bridge kept running');
  });
}

test('an SDK that cannot be loaded fails each turn with a message, and the bridge keeps running', async () => {
  const b = await Bridge.start({}, { broken: true });
  b.send({ command: 'message', id: 'req-1', message: 'Hallo' });
  await b.turns(1);
  b.send({ command: 'message', id: 'req-2', message: 'Hallo?' });
  const lines = await b.turns(2);
  assert.deepEqual(names(lines), [
    'ready',
    ...['agent-started', 'text', 'result', 'agent-stopped', 'all-stopped'],
    ...['agent-started', 'text', 'result', 'agent-stopped', 'all-stopped']
  ]);
  for (const l of b.events('text')) assert.match(l.payload.text, /^📦 Das Agent-SDK konnte nicht geladen werden \(.*kaputt installiert\)\. Bitte \.\/scripts\/run/);
  assert.equal(await b.close(), 0);
});
