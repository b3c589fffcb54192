// What the agent service does to a turn: the cost the agent reports as a
// running total, requests it retries, responses cut off half-way.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { Bridge, names, sdk, text, toolUse } from './harness.mjs';

// A streamed response as the agent passes it on. One the service cut off
// still ends with a block stop and a message stop, which the agent makes up,
// but has no closing delta and no assistant message.
const streamed = (id, pieces, { cut = false } = {}) => [
  sdk.stream({ type: 'message_start', message: { id } }),
  sdk.stream({ type: 'content_block_start', index: 0, content_block: { type: 'text', text: '' } }),
  ...pieces.map((t) => sdk.stream({ type: 'content_block_delta', index: 0, delta: { type: 'text_delta', text: t } })),
  sdk.stream({ type: 'content_block_stop', index: 0 }),
  ...(cut ? [] : [sdk.assistant(id, [text(pieces.join(''))]), sdk.stream({ type: 'message_delta', delta: { stop_reason: 'end_turn' } })]),
  sdk.stream({ type: 'message_stop' })
];

const retry = (attempt, status, delay, extra = {}) => ({
  msg: { type: 'system', subtype: 'api_retry', attempt, max_retries: 10, retry_delay_ms: delay, error_status: status, error: 'server_error', session_id: 's', ...extra }
});

const answered = (total, usage = { input_tokens: 10, output_tokens: 5 }) => [
  sdk.assistant(`m-${total}`, [text('ok')]),
  sdk.result({ session_id: 'konv', total_cost_usd: total, usage })
];

test('cost: each turn books its own step of the running total, also after the bridge was started anew', async () => {
  const first = await Bridge.start({
    sessions: ['konv'],
    turns: [
      answered(0.0053),
      answered(0.0106),
      // only service errors: the running total did not move
      [sdk.result({ subtype: 'success', is_error: true, result: 'API Error: 529 overloaded', api_error_status: 529, session_id: 'konv', total_cost_usd: 0.0106 })]
    ]
  });
  first.send({ command: 'message', id: 'req-1', message: 'eins' });
  await first.turns(1);
  const r1 = first.events('result')[0].payload;
  first.send({ command: 'message', id: 'req-2', message: 'zwei', resumeSessionId: 'konv', costBaseline: r1.costTotal });
  await first.turns(2);
  const r2 = first.events('result')[1].payload;
  first.send({ command: 'message', id: 'req-3', message: 'drei', resumeSessionId: 'konv', costBaseline: r2.costTotal });
  await first.turns(3);
  const r3 = first.events('result')[2].payload;
  await first.close();

  // A new bridge knows nothing but what the request brings.
  const second = await Bridge.start({
    sessions: ['konv'],
    turns: [
      answered(0.02, { input_tokens: 7, output_tokens: 3 }),
      // a failed result may carry a zeroed total
      [sdk.result({ subtype: 'error_during_execution', is_error: true, errors: ['boom'], session_id: 'konv', total_cost_usd: 0 })],
      answered(0.025)
    ]
  });
  second.send({ command: 'message', id: 'req-1', message: 'vier', resumeSessionId: 'konv', costBaseline: r3.costTotal });
  await second.turns(1);
  const r4 = second.events('result')[0].payload;
  second.send({ command: 'message', id: 'req-2', message: 'fünf', resumeSessionId: 'konv', costBaseline: r4.costTotal });
  await second.turns(2);
  const r5 = second.events('result')[1].payload;
  second.send({ command: 'message', id: 'req-3', message: 'sechs', resumeSessionId: 'konv', costBaseline: r5.costTotal });
  await second.turns(3);
  const r6 = second.events('result')[2].payload;
  await second.close();

  const booked = [r1, r2, r3, r4, r5, r6].map(({ cost, costTotal }) => [cost, costTotal]);
  assert.deepEqual(booked, [
    [0.0053, 0.0053],
    [0.0053, 0.0106],
    [0, 0.0106],
    [0.0094, 0.02],
    [0, 0.02],
    [0.005, 0.025]
  ]);
  assert.equal(booked.reduce((sum, [cost]) => sum + cost, 0).toFixed(6), '0.025000', 'the turns add up to the running total');
  assert.deepEqual(r4.tokens, { input: 7, output: 3 }, 'usage is the turn\'s own');
  assert.deepEqual([r3.tokens, r5.tokens], [{ input: 0, output: 0 }, { input: 0, output: 0 }], 'a failed turn books no tokens');
});

test('cost: a baseline counts only with the conversation it belongs to', async () => {
  const b = await Bridge.start({ sessions: ['alt'], turns: [answered(0.004), answered(0.003), answered(0.9), [sdk.result({ is_error: true, subtype: 'error_during_execution', errors: ['x'] })], answered(0.95)] });
  // the agent no longer knows the conversation: the new one starts at nothing
  b.send({ command: 'message', id: 'req-1', message: 'eins', resumeSessionId: 'weg', costBaseline: 0.5 });
  await b.turns(1);
  // a baseline without a conversation to resume means nothing
  b.send({ command: 'message', id: 'req-2', message: 'zwei', costBaseline: 0.5 });
  await b.turns(2);
  assert.equal(b.events('session-reset').length, 1);
  assert.deepEqual(b.events('result').map((l) => [l.payload.cost, l.payload.costTotal]), [[0.004, 0.004], [0.003, 0.003]]);
  // Not a sum of money: the request is refused, the bridge goes on.
  b.send({ command: 'message', id: 'req-3', message: 'drei', resumeSessionId: 'konv', costBaseline: '0.1' });
  assert.match((await b.response('req-3')).error, /costBaseline/);
  b.send({ command: 'message', id: 'req-4', message: 'vier', resumeSessionId: 'konv', costBaseline: -1 });
  assert.match((await b.response('req-4')).error, /costBaseline/);
  assert.equal(b.queries().length, 2);

  // Resumed without a baseline: the running total includes the earlier
  // turns, which must not be booked again; from then on it is known.
  for (const [i, baseline] of [[5, undefined], [6, undefined], [7, 0.9]]) {
    b.send({ command: 'message', id: `req-${i}`, message: String(i), resumeSessionId: 'alt', costBaseline: baseline });
    await b.turns(i - 2);
  }
  assert.deepEqual(b.events('result').slice(2).map((l) => [l.payload.cost, l.payload.costTotal]), [[0, 0.9], [0, null], [0.05, 0.95]]);
  assert.deepEqual(b.events('result')[2].payload.tokens, { input: 10, output: 5 }, 'its tokens are its own and count');
  await b.close();
});

test('retries: one status line each, the cut-off text taken back, the finished attempt is the answer', async () => {
  const b = await Bridge.start({
    turns: [
      [
        sdk.init('s'),
        ...streamed('a1', ['Dies ', 'ist eine'], { cut: true }),
        retry(1, null, 500),
        // cut off after a tool call was announced, which then never runs
        ...streamed('a2', ['Dies ist'], { cut: true }).toSpliced(4, 0, sdk.assistant('a2', [toolUse('t9', 'Bash', { command: 'ls' })])),
        // a response that begins while the last is open: that one was cut off
        ...streamed('a3', ['Dies ist eine ', 'Antwort.']),
        sdk.result({ result: 'Dies ist eine Antwort.', session_id: 's', total_cost_usd: 0.01 })
      ],
      [
        ...streamed('b1', ['Zuerst das.']),
        retry(1, 529, 1000),
        retry(2, 529, 8000),
        retry(3, 429, 30000),
        retry(4, 503, 130000),
        retry(5, null, 2000, { no_response: { waited_ms: 1, retry_wait_ms: 1 } }),
        ...streamed('b2', ['Halb'], { cut: true }),
        // retries used up: the agent gives up with an error message
        { msg: { type: 'assistant', parent_tool_use_id: null, error: 'server_error', message: { id: 'x', model: '<synthetic>', content: [text('API Error')] } } },
        sdk.result({ is_error: true, result: 'API Error: 529', api_error_status: 529, session_id: 's' })
      ]
    ]
  });
  b.send({ command: 'message', id: 'req-1', message: 'eins' });
  const first = await b.turns(1);
  const main = b.events('agent-started')[0].payload.id;
  assert.deepEqual(names(first).slice(1), [
    'agent-started', 'text', 'text', 'text-reset', 'retry', 'text', 'tool-start', 'tool-end', 'text-reset', 'text', 'text', 'result', 'agent-stopped', 'all-stopped'
  ]);
  assert.deepEqual(b.events('tool-end')[0].payload, { id: 't9', tool: 'Bash', success: false });
  assert.deepEqual(b.events('text-reset').map((l) => l.payload), [{ agentId: main, text: '' }, { agentId: main, text: '' }]);
  assert.equal(b.events('result')[0].payload.text, 'Dies ist eine Antwort.');

  b.send({ command: 'message', id: 'req-2', message: 'zwei' });
  const lines = await b.turns(2);
  const second = lines.slice(lines.findIndex((l) => l.id === 'req-2'));
  const retries = b.events('retry').slice(1).map((l) => l.payload);
  assert.deepEqual(retries.map((p) => p.text), [
    'Dienst überlastet (529) – neuer Versuch 1 von 10 in 1 s',
    'Dienst überlastet (529) – neuer Versuch 2 von 10 in 8 s',
    'Zu viele Anfragen (429) – neuer Versuch 3 von 10 in 30 s',
    'Dienst gestört (503) – neuer Versuch 4 von 10 in 3 min',
    'Dienst antwortet nicht – neuer Versuch 5 von 10 in 2 s'
  ]);
  const turn2 = b.events('agent-started')[1].payload.id;
  assert.deepEqual(retries[1], { agentId: turn2, attempt: 2, maxRetries: 10, delayMs: 8000, status: 529, text: retries[1].text });
  assert.equal(b.events('retry')[0].payload.text, 'Verbindung zum Dienst unterbrochen – neuer Versuch 1 von 10 in 1 s');
  // the finished response stays; the cut-off one and nothing else goes
  assert.deepEqual(b.events('text-reset').slice(2).map((l) => l.payload.text), ['Zuerst das.']);
  const result = b.events('result')[1].payload;
  assert.match(result.text, /^Zuerst das\.\n\n⚠️ Der Claude-Dienst ist gerade gestört/);
  assert.equal(result.cost, 0);
  assert.ok(names(second).indexOf('retry') < names(second).indexOf('result'));
  await b.close();
});

test('refused credentials end the turn at the first failure, and stop ends a retry wait at once', async () => {
  for (const status of [401, 403]) {
    const b = await Bridge.start({ turns: [[...streamed('m', ['Hallo']), retry(1, status, 60000), { hang: true }]] });
    b.send({ command: 'message', id: 'req-1', message: 'eins' });
    const lines = await b.turns(1);
    assert.deepEqual(names(lines).slice(-4), ['text', 'result', 'agent-stopped', 'all-stopped'], String(status));
    assert.equal(b.events('retry').length, 0, 'no retry is announced');
    const result = b.events('result')[0].payload;
    assert.match(result.text, /Hallo\n\n🔑 Keine Anmeldung beim Claude-Dienst/);
    assert.equal(result.cost, 0);
    assert.equal(b.events('agent-stopped')[0].payload.success, false);
    assert.ok(b.sdkLog().some((e) => e.call === 'signal-aborted'), 'the agent is told to stop retrying');
    await b.close();
  }

  const b = await Bridge.start({ turns: [[retry(1, 529, 600000), { hang: true }], answered(0.001)] });
  b.send({ command: 'message', id: 'req-1', message: 'eins' });
  await b.waitFor((l) => l.event === 'retry');
  b.send({ command: 'stop', id: 'req-2' });
  assert.deepEqual((await b.response('req-2')).result, { stopped: true });
  await b.turns(1);
  assert.deepEqual(names(b.lines).slice(-3), ['retry', 'agent-stopped', 'all-stopped']);
  assert.ok(b.sdkLog().some((e) => e.call === 'signal-aborted'));
  b.send({ command: 'message', id: 'req-3', message: 'zwei' });
  await b.turns(2);
  assert.equal(b.events('result')[0].payload.text, 'ok');
  await b.close();
});
