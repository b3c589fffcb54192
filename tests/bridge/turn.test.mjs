// A turn as the page sees it: the agent's stream mapped to the program's
// events, in the order the page depends on.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { Bridge, names, sdk, text, toolUse } from './harness.mjs';

const fullTurn = [
  sdk.init('sess-1'),
  { stdout: 'Rauschen einer Bibliothek\n' },
  sdk.stream({ type: 'message_start', message: { id: 'm1' } }),
  sdk.stream({ type: 'content_block_start', index: 0, content_block: { type: 'text', text: '' } }),
  sdk.stream({ type: 'content_block_delta', index: 0, delta: { type: 'text_delta', text: 'Ich schaue ' } }),
  sdk.stream({ type: 'content_block_delta', index: 0, delta: { type: 'text_delta', text: 'nach.' } }),
  sdk.assistant('m1', [text('Ich schaue nach.'), toolUse('t1', 'Read', { file_path: 'a.txt' }), toolUse('t2', 'Bash', { command: 'ls' })]),
  sdk.toolResult('t1', 'Inhalt von a'),
  sdk.toolResult('t2', [text('ls: kaputt')], { is_error: true }),
  sdk.assistant('m2', [toolUse('s1', 'Task', { description: 'Tests suchen', prompt: 'Finde die Tests', subagent_type: 'Explore' })]),
  { msg: { type: 'assistant', parent_tool_use_id: 's1', message: { id: 'm3', model: 'claude-test-1', content: [toolUse('t3', 'Grep', { pattern: 'test' })] } } },
  sdk.toolResult('t3', 'treffer.txt', {}, 's1'),
  { msg: { type: 'assistant', parent_tool_use_id: 's1', message: { id: 'm4', model: 'claude-test-1', content: [text('Text des Sub-Agents')] } } },
  sdk.toolResult('s1', [text('Bericht: zwei Tests')]),
  sdk.assistant('m5', [text('Fertig.')]),
  sdk.result({
    result: 'Fertig.',
    session_id: 'sess-1',
    total_cost_usd: 0.0123,
    usage: { input_tokens: 100, cache_creation_input_tokens: 20, cache_read_input_tokens: 300, output_tokens: 50 }
  })
];

test('a turn with streamed text, two tool calls and a sub-agent keeps the order the page needs', async () => {
  const b = await Bridge.start({ turns: [fullTurn] });
  b.send({ command: 'message', id: 'req-1', message: 'Wo sind die Tests?' });
  const lines = await b.turns(1);

  assert.deepEqual(lines.filter((l) => l.unparsed !== undefined), [], 'only protocol lines on standard output');
  assert.deepEqual(names(lines), [
    'ready', 'agent-started', 'text', 'text', 'tool-start', 'tool-start', 'tool-end', 'tool-end',
    'subagent-started', 'tool-start', 'tool-end', 'subagent-stopped', 'text', 'result', 'agent-stopped', 'all-stopped'
  ]);
  const ev = (name) => b.events(name).map((l) => l.payload);
  const [main] = ev('agent-started');
  assert.equal(main.type, 'main');
  assert.equal(main.task, 'Wo sind die Tests?');
  assert.equal(main.model, 'opus', 'the bridge starts on the model the page shows by default');

  assert.deepEqual(ev('text').map((p) => p.text), ['Ich schaue ', 'nach.', '\n\nFertig.'], 'the sub-agent\'s own text stays out of the answer');
  assert.deepEqual(ev('tool-start').map(({ id, tool, input, agentId }) => ({ id, tool, input, agentId })), [
    { id: 't1', tool: 'Read', input: { file_path: 'a.txt' }, agentId: main.id },
    { id: 't2', tool: 'Bash', input: { command: 'ls' }, agentId: main.id },
    { id: 't3', tool: 'Grep', input: { pattern: 'test' }, agentId: 's1' }
  ]);
  assert.deepEqual(ev('tool-end'), [
    { id: 't1', tool: 'Read', output: 'Inhalt von a', success: true },
    { id: 't2', tool: 'Bash', output: 'ls: kaputt', success: false },
    { id: 't3', tool: 'Grep', output: 'treffer.txt', success: true }
  ]);
  assert.deepEqual(ev('subagent-started'), [{ id: 's1', parentAgentId: main.id, type: 'Explore', task: 'Tests suchen', model: 'opus' }]);
  assert.deepEqual(ev('subagent-stopped'), [{ id: 's1', success: true }]);

  const [result] = ev('result');
  assert.deepEqual(result, {
    session_id: 'sess-1',
    cost: 0.0123,
    costTotal: 0.0123,
    tokens: { input: 420, output: 50 },
    model: 'opus',
    text: 'Ich schaue nach.\n\nFertig.'
  });
  assert.deepEqual(ev('agent-stopped'), [{ id: main.id, success: true }]);

  const api = ev('monitor').filter((p) => p.type === 'api');
  assert.deepEqual(api.map((p) => p.details.messageId), ['m1', 'm2', 'm3', 'm4', 'm5'], 'one event per API call');
  assert.deepEqual(api.map((p) => p.agentId), [main.id, main.id, 's1', 's1', main.id]);
  for (const p of api) assert.ok(Number.isInteger(p.durationMs) && p.durationMs >= 0, JSON.stringify(p));
  // Standard error is a pipe of its own: the line may come after the rest.
  await b.waitForStderr('Rauschen einer Bibliothek');
  assert.equal(await b.close(), 0);
});

test('resume: a known id resumes, an unknown one resets the session before the turn begins', async () => {
  const answer = [sdk.assistant('m', [text('ok')]), sdk.result({ session_id: 'neu' })];
  const b = await Bridge.start({
    sessions: ['bekannt', 'verworfen', 'kaputt'],
    turns: [
      answer,
      answer,
      // known to the session list, yet the agent cannot resume it
      [sdk.result({ is_error: true, subtype: 'error_during_execution', errors: ['No conversation found with session ID: verworfen'] }), { throw: 'Claude Code returned an error result: No conversation found with session ID: verworfen' }],
      answer,
      // no id of the agent's form
      [
        sdk.result({ is_error: true, subtype: 'error_during_execution', errors: ['Error: --resume requires a valid session ID or session title when used with --print. Usage: claude -p --resume <session-id|title>. Provided value "kaputt" is not a UUID and does not match any session title.'] }),
        { throw: 'Claude Code returned an error result: Error: --resume requires a valid session ID or session title when used with --print.' }
      ],
      answer
    ]
  });
  b.send({ command: 'message', id: 'req-1', message: 'eins', resumeSessionId: 'bekannt' });
  await b.turns(1);
  b.send({ command: 'message', id: 'req-2', message: 'zwei', resumeSessionId: 'unbekannt' });
  await b.turns(2);
  b.send({ command: 'message', id: 'req-3', message: 'drei', resumeSessionId: 'verworfen' });
  const lines = await b.turns(3);

  const resumes = b.queries().map((q) => q.options.resume ?? null);
  assert.deepEqual(resumes, ['bekannt', null, 'verworfen', null]);
  assert.deepEqual(b.events('session-reset').map((l) => l.payload.sessionId), ['unbekannt', 'verworfen']);

  const second = names(lines.slice(lines.findIndex((l) => l.id === 'req-2')));
  assert.ok(second.indexOf('session-reset') < second.indexOf('agent-started'), second.join());
  const third = lines.slice(lines.findIndex((l) => l.id === 'req-3'));
  assert.deepEqual(names(third).filter((n) => n !== 'session-reset'), ['agent-started', 'text', 'result', 'agent-stopped', 'all-stopped']);
  assert.equal(third.find((l) => l.event === 'result').payload.text, 'ok', 'the failed resume leaves no error in the chat');

  b.send({ command: 'message', id: 'req-4', message: 'vier', resumeSessionId: 'kaputt' });
  await b.turns(4);
  assert.deepEqual(b.queries().map((q) => q.options.resume ?? null).slice(4), ['kaputt', null]);
  assert.deepEqual(b.events('session-reset').map((l) => l.payload.sessionId), ['unbekannt', 'verworfen', 'kaputt']);
  assert.equal(b.events('result')[3].payload.text, 'ok');
  await b.close();
});

test('stop aborts the running turn at once, drops waiting messages and the bridge takes the next one', async () => {
  const b = await Bridge.start({
    turns: [
      [sdk.assistant('m1', [text('Ich beginne'), toolUse('t1', 'Bash', { command: 'sleep 100' })]), { hang: true }],
      [sdk.assistant('m2', [text('Neu')]), sdk.result({ session_id: 's2' })]
    ]
  });
  b.send({ command: 'message', id: 'req-1', message: 'lange Arbeit' });
  await b.waitFor((l) => l.event === 'tool-start');
  b.send({ command: 'message', id: 'req-2', message: 'wartet' });
  assert.deepEqual((await b.response('req-2')).result, { queued: true });
  b.send({ command: 'stop', id: 'req-3', message: '' });
  assert.deepEqual((await b.response('req-3')).result, { stopped: true });
  await b.turns(1);
  const main = b.events('agent-started')[0].payload.id;
  assert.deepEqual(names(b.lines).slice(-4), ['tool-start', 'tool-end', 'agent-stopped', 'all-stopped']);
  assert.deepEqual(b.events('tool-end')[0].payload, { id: 't1', tool: 'Bash', success: false });
  assert.equal(b.events('agent-stopped')[0].payload.id, main);
  assert.equal(b.events('result').length, 0, 'a stopped turn reports no result');

  b.send({ command: 'message', id: 'req-4', message: 'danach' });
  await b.turns(2);
  assert.deepEqual(b.queries().map((q) => q.prompt), ['lange Arbeit', 'danach'], 'the waiting message was dropped');
  assert.ok(b.sdkLog().some((e) => e.call === 'aborted'));
  assert.equal(b.events('result')[0].payload.text, 'Neu');

  // A stop with nothing running still ends the working state.
  b.send({ command: 'stop', id: 'req-5', message: '' });
  assert.deepEqual((await b.response('req-5')).result, { stopped: false });
  assert.equal(b.events('all-stopped').length, 3);
  await b.close();
});

test('a message that arrives during a turn gets its own turn afterwards', async () => {
  const reply = (t) => [sdk.assistant(`m-${t}`, [text(t)]), sdk.result({ session_id: 's' })];
  const b = await Bridge.start({ turns: [reply('erste'), reply('zweite')] });
  b.sendRaw(`${JSON.stringify({ command: 'message', id: 'req-1', message: 'a' })}\n${JSON.stringify({ command: 'message', id: 'req-2', message: 'b' })}\n`);
  const lines = await b.turns(2);
  assert.deepEqual((await b.response('req-2')).result, { queued: true });
  assert.deepEqual(names(lines).slice(1).filter((n) => n !== 'text'), [
    'agent-started', 'result', 'agent-stopped', 'all-stopped',
    'agent-started', 'result', 'agent-stopped', 'all-stopped'
  ]);
  assert.deepEqual(b.events('result').map((l) => l.payload.text), ['erste', 'zweite']);
  await b.close();
});

test('sub-agents: every tool call is credited to the agent that made it, nested ones too', async () => {
  const sub = (parent, m) => ({ msg: { ...m, parent_tool_use_id: parent } });
  const b = await Bridge.start({
    turns: [
      [
        sdk.assistant('m1', [toolUse('h1', 'Agent', { description: 'Suchen', prompt: 'Suche', subagent_type: 'handlanger' })]),
        // the sub-agent's own stream stays out of the answer
        sub('h1', { type: 'stream_event', event: { type: 'message_start', message: { id: 'sm1' } } }),
        sub('h1', { type: 'stream_event', event: { type: 'content_block_delta', index: 0, delta: { type: 'text_delta', text: 'intern' } } }),
        sub('h1', { type: 'stream_event', event: { type: 'content_block_start', index: 1, content_block: { type: 'tool_use', id: 'g1', name: 'Glob', input: {} } } }),
        sub('h1', { type: 'assistant', message: { id: 'sm1', model: 'claude-test-1', content: [toolUse('g1', 'Glob', { pattern: '*.c' })] } }),
        sdk.toolResult('g1', 'a.c', {}, 'h1'),
        sub('h1', { type: 'assistant', message: { id: 'sm2', model: 'claude-test-1', content: [toolUse('h2', 'Task', { description: 'Tiefer', prompt: 'x' })] } }),
        sub('h2', { type: 'assistant', message: { id: 'sm3', model: 'claude-test-1', content: [toolUse('r1', 'Read', { file_path: 'a.c' })] } }),
        sdk.toolResult('r1', 'int main;', {}, 'h2'),
        sdk.toolResult('h2', 'tief fertig', {}, 'h1'),
        sdk.toolResult('h1', 'gefunden'),
        sdk.assistant('m2', [toolUse('b1', 'Bash', { command: 'ls' })]),
        sdk.toolResult('b1', 'a.c'),
        sdk.assistant('m3', [text('Fertig.')]),
        sdk.result({ session_id: 's' })
      ]
    ]
  });
  b.send({ command: 'set-mode', id: 'mode', mode: 'handlanger' });
  await b.response('mode');
  b.send({ command: 'message', id: 'req-1', message: 'Suche' });
  await b.turns(1);
  const main = b.events('agent-started')[0].payload.id;
  assert.deepEqual(b.events('tool-start').map((l) => [l.payload.id, l.payload.agentId]), [['g1', 'h1'], ['r1', 'h2'], ['b1', main]]);
  assert.deepEqual(b.events('subagent-started').map(({ payload: { id, parentAgentId, type, model } }) => ({ id, parentAgentId, type, model })), [
    { id: 'h1', parentAgentId: main, type: 'handlanger', model: 'haiku' },
    { id: 'h2', parentAgentId: 'h1', type: 'general-purpose', model: 'opus' }
  ]);
  assert.deepEqual(b.events('subagent-stopped').map((l) => l.payload.id), ['h2', 'h1']);
  assert.equal(b.events('result')[0].payload.text, 'Fertig.');
  await b.close();
});

test('sub-agents in the background: open until the agent reports their end, their calls credited to them', async () => {
  const task = (subtype, extra) => ({ msg: { type: 'system', subtype, session_id: 's', ...extra } });
  const b = await Bridge.start({
    turns: [
      [
        sdk.assistant('m1', [toolUse('bg1', 'Agent', { description: 'Hinten', prompt: 'x', subagent_type: 'handlanger' })]),
        task('task_started', { task_id: 'k1', tool_use_id: 'bg1', subagent_type: 'handlanger', is_backgrounded: true }),
        // only the launch has come back
        sdk.toolResult('bg1', 'Async agent launched successfully.'),
        sdk.assistant('m2', [toolUse('fg1', 'Agent', { description: 'Vorne', prompt: 'y', subagent_type: 'handlanger' })]),
        task('task_started', { task_id: 'k2', tool_use_id: 'fg1', subagent_type: 'handlanger', is_backgrounded: false }),
        task('task_updated', { task_id: 'k2', patch: { is_backgrounded: true } }),
        sdk.toolResult('fg1', 'Moved to the background.'),
        { msg: { type: 'assistant', parent_tool_use_id: 'bg1', message: { id: 'sm1', model: 'claude-test-1', content: [toolUse('b1', 'Bash', { command: 'ls' })] } } },
        sdk.toolResult('b1', 'a.c', {}, 'bg1'),
        task('task_notification', { task_id: 'k1', tool_use_id: 'bg1', status: 'completed', summary: 'fertig' }),
        // a report of the end that names the task only
        task('task_notification', { task_id: 'k2', status: 'failed', summary: 'kaputt' }),
        sdk.assistant('m3', [text('Beide fertig.')]),
        sdk.result({ session_id: 's' })
      ]
    ]
  });
  b.send({ command: 'set-mode', id: 'mode', mode: 'handlanger' });
  await b.response('mode');
  b.send({ command: 'message', id: 'req-1', message: 'Los' });
  const lines = await b.turns(1);
  const flow = lines
    .filter((l) => ['subagent-started', 'subagent-stopped', 'tool-start', 'tool-end'].includes(l.event))
    .map((l) => `${l.event} ${l.payload.id}${l.payload.agentId ? ` @${l.payload.agentId}` : ''}${'success' in l.payload ? ` ${l.payload.success}` : ''}`);
  assert.deepEqual(flow, [
    'subagent-started bg1',
    'subagent-started fg1',
    'tool-start b1 @bg1',
    'tool-end b1 true',
    'subagent-stopped bg1 true',
    'subagent-stopped fg1 false'
  ]);
  await b.close();
});
