// The stand-in must speak the Messages API well enough for a real client:
// these tests read it with the public API client the agent SDK brings along,
// so a malformed stream or error fails here and not deep inside an
// end-to-end run.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';
import Anthropic from '../../scripts/node_modules/@anthropic-ai/sdk/index.mjs';
import { startModelService } from './model-service.mjs';

const TOOL = { name: 'Bash', description: 'runs a command', input_schema: { type: 'object', properties: {} } };

async function withService(steps, body) {
  const service = await startModelService({ steps });
  try {
    const client = new Anthropic({ baseURL: service.url, apiKey: 'dummy', maxRetries: 0 });
    await body(service, client);
  } finally {
    await service.close();
  }
}

// A conversation request as the agent sends it: streamed, with tools.
function ask(client, text, extra = {}) {
  return client.messages.stream({
    model: 'claude-sonnet-4-5',
    max_tokens: 100,
    tools: [TOOL],
    messages: [{ role: 'user', content: text }],
    ...extra
  });
}

test('a text step streams its pieces, usage and stop reason', async () => {
  await withService([{ text: ['Hal', 'lo ', 'Welt'], usage: { input_tokens: 123, output_tokens: 45 } }], async (service, client) => {
    const deltas = [];
    const stream = ask(client, 'Frage');
    stream.on('text', (t) => deltas.push(t));
    const message = await stream.finalMessage();
    assert.deepEqual(deltas, ['Hal', 'lo ', 'Welt']);
    assert.deepEqual(message.content.map((b) => [b.type, b.text]), [['text', 'Hallo Welt']]);
    assert.equal(message.stop_reason, 'end_turn');
    assert.equal(message.usage.input_tokens, 123);
    assert.equal(message.usage.output_tokens, 45);
    assert.equal(message.model, 'claude-sonnet-4-5');
    const [r] = service.requests;
    assert.equal(r.model, 'claude-sonnet-4-5');
    assert.equal(r.stream, true);
    assert.equal(r.prompt, 'Frage');
    assert.equal(r.answer, 'text');
    assert.equal(r.apiKey, 'set');
  });
});

test('a tool step sends its input in JSON pieces and stops for the tool', async () => {
  const input = { command: 'echo "hallo welt"', description: 'echo' };
  await withService([{ text: 'Ich sehe nach.', tool: { name: 'Bash', input, id: 'toolu_1' } }], async (_service, client) => {
    const message = await ask(client, 'Frage').finalMessage();
    assert.equal(message.stop_reason, 'tool_use');
    assert.equal(message.content[0].text, 'Ich sehe nach.');
    assert.equal(message.content[1].type, 'tool_use');
    assert.equal(message.content[1].id, 'toolu_1');
    assert.equal(message.content[1].name, 'Bash');
    assert.deepEqual(message.content[1].input, input);
  });
});

test('error steps answer with their status and an error body, and are used up', async () => {
  const cases = [
    { status: 529, type: 'overloaded_error', error: Anthropic.InternalServerError },
    { status: 401, type: 'authentication_error', error: Anthropic.AuthenticationError },
    { status: 429, type: 'rate_limit_error', error: Anthropic.RateLimitError }
  ];
  for (const c of cases) {
    await withService([{ status: c.status }, { text: 'danach' }], async (service, client) => {
      await assert.rejects(ask(client, 'Frage').finalMessage(), (e) => {
        assert.ok(e instanceof c.error, `${c.status}: ${e}`);
        assert.equal(e.status, c.status);
        assert.equal(e.error?.error?.type, c.type);
        return true;
      });
      const next = await ask(client, 'nochmal').finalMessage();
      assert.equal(next.content[0].text, 'danach');
      assert.deepEqual(
        service.turns().map((r) => r.answer),
        [`status ${c.status}`, 'text']
      );
    });
  }
});

test('a cut step delivers its first pieces and then breaks the stream', async () => {
  await withService([{ cut: true, text: ['Halbe ', 'Antw'] }, { text: 'Ganze Antwort.' }], async (service, client) => {
    const deltas = [];
    const stream = ask(client, 'Frage');
    stream.on('text', (t) => deltas.push(t));
    await assert.rejects(stream.finalMessage());
    assert.deepEqual(deltas, ['Halbe ', 'Antw']);
    // The service itself lives on: the next request takes the next step.
    const next = await ask(client, 'Frage').finalMessage();
    assert.equal(next.content[0].text, 'Ganze Antwort.');
    assert.deepEqual(service.turns().map((r) => r.answer), ['cut', 'text']);
  });
});

test('a held answer waits for its release, and a release ahead of its hold lets it pass', async () => {
  await withService([{ text: ['Erster ', 'Teil'], holdAfter: 1 }, { text: 'davor frei', holdBefore: true }], async (service, client) => {
    const deltas = [];
    const stream = ask(client, 'Frage');
    stream.on('text', (t) => deltas.push(t));
    const done = stream.finalMessage();
    while (deltas.length === 0) await new Promise((r) => setTimeout(r, 10));
    // Held after the first piece: it has arrived, the rest cannot have.
    assert.equal(service.holding(), true);
    assert.deepEqual(deltas, ['Erster ']);
    service.release();
    assert.equal((await done).content[0].text, 'Erster Teil');

    service.release();
    assert.equal((await ask(client, 'Frage').finalMessage()).content[0].text, 'davor frei');
    assert.equal(service.holding(), false);
  });
});

test('side requests and an exhausted script take no step', async () => {
  await withService([{ text: 'eins' }], async (service, client) => {
    // Without tools: a side request, such as the agent naming its session.
    const side = await client.messages.stream({ model: 'm', max_tokens: 10, messages: [{ role: 'user', content: 'Titel?' }] }).finalMessage();
    assert.equal(side.content[0].text, 'ok');
    const plain = await client.messages.create({ model: 'm', max_tokens: 10, tools: [TOOL], messages: [{ role: 'user', content: 'x' }] });
    assert.equal(plain.content[0].text, 'ok');
    assert.equal((await ask(client, 'a').finalMessage()).content[0].text, 'eins');
    assert.equal((await ask(client, 'b').finalMessage()).content[0].text, 'ok');
    assert.deepEqual(
      service.requests.map((r) => [r.answer, r.step ?? null]),
      [['auxiliary', null], ['auxiliary', null], ['text', 1], ['exhausted', 2]]
    );
  });
});

test('a resumed conversation is recorded with its earlier messages', async () => {
  await withService([{ text: 'zwei' }], async (service, client) => {
    await ask(client, '', {
      messages: [
        { role: 'user', content: [{ type: 'text', text: '<system-reminder>x</system-reminder>' }, { type: 'text', text: 'Erste' }] },
        { role: 'assistant', content: [{ type: 'text', text: 'eins' }] },
        { role: 'user', content: 'Zweite' }
      ]
    }).finalMessage();
    const [r] = service.turns();
    assert.deepEqual(r.messages.map((m) => m.role), ['user', 'assistant', 'user']);
    assert.equal(r.messages[1].text, 'eins');
    assert.equal(r.prompt, 'Zweite');
  });
});

test('run on its own, it is scripted and read over HTTP and ends with its input', async () => {
  const script = fileURLToPath(new URL('./model-service.mjs', import.meta.url));
  const child = spawn(process.execPath, [script, '--quiet'], { stdio: ['pipe', 'pipe', 'inherit'] });
  try {
    const [line] = await once(readline.createInterface({ input: child.stdout }), 'line');
    const url = line.match(/^listening (http:\/\/127\.0\.0\.1:\d+)$/)?.[1];
    assert.ok(url, line);
    const post = (path, body, method = 'POST') =>
      fetch(url + path, { method, body: JSON.stringify(body) }).then((r) => r.json());
    assert.deepEqual(await post('/standin/steps', [{ text: 'a' }, { text: 'b' }]), { remaining: 2 });
    assert.deepEqual(await post('/standin/steps', [{ text: 'c', holdBefore: true }], 'PUT'), { remaining: 1 });
    const client = new Anthropic({ baseURL: url, apiKey: 'dummy', maxRetries: 0 });
    const answer = ask(client, 'Frage').finalMessage();
    const holding = () => fetch(`${url}/standin/holding`).then((r) => r.json());
    while (!(await holding()).holding) await new Promise((r) => setTimeout(r, 10));
    await post('/standin/release', {});
    assert.equal((await answer).content[0].text, 'c');
    assert.deepEqual(await holding(), { holding: false });
    const records = await fetch(`${url}/standin/requests`).then((r) => r.json());
    assert.deepEqual(records.map((r) => [r.prompt, r.answer]), [['Frage', 'text']]);
    child.stdin.end();
    const [code] = await once(child, 'exit');
    assert.equal(code, 0);
  } finally {
    if (child.exitCode === null) child.kill();
  }
});
