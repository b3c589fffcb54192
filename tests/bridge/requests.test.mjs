// The request kinds other than the turn itself, and lines that are no
// request at all.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { Bridge, sdk, text } from './harness.mjs';

const answer = [sdk.assistant('m', [text('ok')]), sdk.result({ session_id: 's' })];

test('"ready" comes once, with a payload, before any request', async () => {
  const b = await Bridge.start({});
  assert.equal(b.lines.length, 1);
  assert.deepEqual(b.lines[0], { type: 'event', event: 'ready', payload: { model: 'opus', mode: 'solo', projectDir: b.project } });
  await b.close();
});

test('models: the three map to the agent\'s, an unknown id is refused and the previous model stays', async () => {
  const b = await Bridge.start({ turns: [answer, answer, answer] });
  b.send({ command: 'message', id: 'req-1', message: 'vorher' });
  await b.turns(1);
  b.send({ command: 'set-model', id: 'req-2', model: 'haiku' });
  assert.deepEqual((await b.response('req-2')).result, { model: 'haiku' });
  b.send({ command: 'message', id: 'req-3', message: 'klein' });
  await b.turns(2);
  b.send({ command: 'set-model', id: 'req-4', model: 'gpt-9' });
  const refused = await b.response('req-4');
  assert.equal(refused.error, 'Unbekanntes Modell: gpt-9. Verfügbar: haiku, sonnet, opus. Es bleibt haiku.');
  assert.equal(b.events('monitor').at(-1).payload.type, 'error');
  b.send({ command: 'message', id: 'req-5', message: 'noch klein' });
  await b.turns(3);

  assert.deepEqual(b.queries().map((q) => q.options.model), ['opus', 'haiku', 'haiku']);
  assert.deepEqual(b.events('result').map((l) => l.payload.model), ['opus', 'haiku', 'haiku']);
  await b.close();
});

test('agent modes: each one asks its own of the agent; an unknown mode is refused', async () => {
  const cases = [
    // mode, sub-agents offered, whether the sub-agent tool is taken away
    ['solo', [], true],
    ['handlanger', ['handlanger'], false],
    ['experten', ['code', 'review', 'test'], false],
    ['auto', ['code', 'handlanger', 'review', 'test'], false]
  ];
  const b = await Bridge.start({ turns: cases.map(() => answer) });
  for (const [i, [mode]] of cases.entries()) {
    b.send({ command: 'set-mode', id: `mode-${i}`, mode });
    assert.deepEqual((await b.response(`mode-${i}`)).result, { mode });
    b.send({ command: 'message', id: `msg-${i}`, message: mode });
    await b.turns(i + 1);
  }
  assert.deepEqual(b.events('mode-changed').map((l) => l.payload), cases.map(([mode]) => ({ mode })));
  const queries = b.queries();
  for (const [i, [mode, agents, alone]] of cases.entries()) {
    const o = queries[i].options;
    assert.deepEqual(Object.keys(o.agents).sort(), agents, mode);
    assert.equal(o.disallowedTools.includes('Task') && o.disallowedTools.includes('Agent'), alone, mode);
    assert.ok(o.disallowedTools.includes('AskUserQuestion'), 'nobody could answer the agent\'s questions');
    assert.match(o.systemPrompt.append, new RegExp(`Arbeitsweise "${mode}"`));
  }

  b.send({ command: 'set-mode', id: 'bad', mode: 'Solo' });
  assert.match((await b.response('bad')).error, /^Unbekannter Agent-Modus: Solo\. Verfügbar: solo, handlanger, experten, auto\./);
  assert.equal(b.events('mode-changed').length, cases.length);
  await b.close();
});

test('context, project folder and permission settings reach the agent', async () => {
  const b = await Bridge.start({ turns: [answer, answer] });
  b.send({ command: 'set-context', id: 'req-1', context: 'Regel: immer Tabs' });
  await b.response('req-1');
  b.send({ command: 'message', id: 'req-2', message: 'eins', context: 'Hinweis: Datenbank ist MariaDB' });
  await b.turns(1);
  b.send({ command: 'set-context', id: 'req-3', context: '' });
  await b.response('req-3');
  b.send({ command: 'message', id: 'req-4', message: 'zwei' });
  await b.turns(2);

  const [first, second] = b.queries().map((q) => q.options);
  assert.equal(first.cwd, b.project);
  assert.equal(first.permissionMode, 'default', 'no mode that skips the permission checks');
  assert.deepEqual(first.settingSources, ['user', 'project']);
  assert.equal(first.canUseTool, '<function>');
  assert.equal(first.systemPrompt.type, 'preset');
  assert.equal(first.systemPrompt.snapshot, false, 'the context may change with every message');
  assert.match(first.systemPrompt.append, /Regel: immer Tabs/);
  assert.match(first.systemPrompt.append, /Hinweis: Datenbank ist MariaDB/);
  assert.doesNotMatch(second.systemPrompt.append, /Regel|Hinweis/);
  assert.equal(first.resume, undefined);
  await b.close();
});

test('malformed request lines are ignored with a line on standard error, and the bridge goes on', async () => {
  const lines = [
    // line, id that is answered with an error, or null
    ['{"command":', null],
    ['[1,2]', null],
    ['"message"', null],
    ['null', null],
    ['{"id":"r1","message":"ohne Befehl"}', 'r1'],
    ['{"command":"tanzen","id":"r2"}', 'r2'],
    ['{"command":"message","id":"r3"}', 'r3'],
    ['{"command":"message","id":"r4","message":42}', 'r4'],
    ['{"command":"set-mode","id":"r5","mode":null}', 'r5'],
    ['{"command":"set-context","id":"r6","context":["a"]}', 'r6'],
    ['{"command":"message","id":"r7","message":"x","context":7}', 'r7']
  ];
  const b = await Bridge.start({});
  for (const [line] of lines) b.sendRaw(`${line}\n`);
  b.sendRaw(Buffer.from([0xff, 0xfe, 0x7b, 0x0a])); // not UTF-8
  b.sendRaw('\n   \n'); // blank lines are passed over silently
  b.send({ command: 'stop', id: 'alive', message: '' });
  await b.response('alive');

  // Standard error is a pipe of its own: its lines may come after the reply.
  const ignored = () => (b.stderr.match(/Anfrage ignoriert/g) ?? []).length;
  await b.until(() => (ignored() >= lines.length + 1 ? true : undefined), 'the lines on standard error');
  assert.equal(ignored(), lines.length + 1, b.stderr);
  for (const [line, id] of lines) {
    if (id) assert.match(b.lines.find((l) => l.id === id)?.error ?? '', /^Anfrage ignoriert: /, line);
  }
  assert.deepEqual(b.events().map((l) => l.event), ['ready', 'all-stopped'], 'no turn was begun');
  assert.deepEqual(b.queries(), []);
  assert.doesNotMatch(b.stderr, /ohne Befehl/, 'request contents are not echoed to the log');
  assert.equal(await b.close(), 0);
});
