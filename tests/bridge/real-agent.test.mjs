// The bridge with the real SDK and agent program, which talks to the
// stand-in model service on the loopback: how the agent really reports a
// running cost, a stream cut off, an overloaded service and refused
// credentials. Skipped where the agent program is not installed.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { startModelService } from '../standin/model-service.mjs';
import { Bridge, names } from './harness.mjs';

const modules = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../scripts/node_modules/@anthropic-ai');
const agentInstalled = ['linux-x64', 'linux-arm64'].some((arch) => fs.existsSync(path.join(modules, `claude-agent-sdk-${arch}`, 'claude')));

function agentEnvFor(service, home) {
  return {
    home,
    ANTHROPIC_BASE_URL: service.url,
    ANTHROPIC_API_KEY: 'dummy',
    CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: '1',
    DISABLE_AUTOUPDATER: '1',
    DISABLE_TELEMETRY: '1'
  };
}

test('real agent: per-turn cost across a new bridge, a cut stream taken back, retries shown, 401 ends at once', { skip: !agentInstalled && 'agent program not installed' }, async () => {
  const service = await startModelService({
    steps: [
      { text: ['Antwort ', 'eins.'], usage: { input_tokens: 100, output_tokens: 20 } },
      { cut: true, text: ['Dies ', 'ist eine'] },
      { status: 529 },
      { text: ['Ganze ', 'Antwort.'], usage: { input_tokens: 200, output_tokens: 30 } },
      { status: 401, error: { type: 'authentication_error', message: 'invalid x-api-key' } }
    ]
  });
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'pallwick-agent-'));
  const agentEnv = agentEnvFor(service, home);
  try {
    const first = await Bridge.start({}, { agentEnv });
    first.send({ command: 'message', id: 'req-1', message: 'Erste Frage' });
    await first.turns(1);
    const r1 = first.events('result')[0].payload;
    await first.close();
    assert.equal(r1.text, 'Antwort eins.');
    assert.ok(r1.cost > 0 && r1.cost === r1.costTotal, JSON.stringify(r1));

    // A new bridge over the same conversation: it knows the running total
    // only from the request.
    const second = await Bridge.start({}, { agentEnv });
    second.send({ command: 'message', id: 'req-2', message: 'Zweite Frage', resumeSessionId: r1.session_id, costBaseline: r1.costTotal });
    const lines = await second.turns(1);
    const r2 = second.events('result')[0].payload;
    assert.equal(r2.session_id, r1.session_id);
    assert.equal(r2.text, 'Ganze Antwort.', 'the cut-off text is not part of the answer');
    assert.ok(r2.costTotal > r1.costTotal, JSON.stringify([r1, r2]));
    assert.ok(Math.abs(r2.cost - (r2.costTotal - r1.costTotal)) < 1e-9, JSON.stringify([r1, r2]));
    assert.equal(r2.tokens.output >= 30 && r2.tokens.output < 60, true, 'the turn\'s own tokens, not the conversation\'s');
    const order = names(lines).filter((n) => n !== 'text');
    assert.deepEqual(order.slice(order.indexOf('agent-started')), ['agent-started', 'text-reset', 'retry', 'retry', 'result', 'agent-stopped', 'all-stopped']);
    assert.deepEqual(second.events('retry').map((l) => l.payload.status), [null, 529]);
    assert.match(second.events('retry')[1].payload.text, /^Dienst überlastet \(529\) – neuer Versuch \d+ von \d+ in \d+ s$/);

    second.send({ command: 'message', id: 'req-3', message: 'Dritte Frage', resumeSessionId: r2.session_id, costBaseline: r2.costTotal });
    await second.turns(2);
    const r3 = second.events('result')[1].payload;
    assert.match(r3.text, /^🔑 Keine Anmeldung beim Claude-Dienst/);
    assert.deepEqual([r3.cost, r3.costTotal], [0, r2.costTotal]);
    assert.equal(second.events('retry').length, 2, 'no retry after the 401');
    await second.close();
  } finally {
    await service.close();
    fs.rmSync(home, { recursive: true, force: true });
  }
});

// In the foreground, so that the stand-in's script meets the requests in a
// fixed order: the main agent's, then the sub-agent's two, then the main's.
test('real agent: a sub-agent\'s tool call is credited to it, and its card stays open until it ends', { skip: !agentInstalled && 'agent program not installed' }, async () => {
  const service = await startModelService({
    steps: [
      { tool: { name: 'Agent', input: { subagent_type: 'handlanger', description: 'Suchen', prompt: 'Finde Dateien', run_in_background: false } } },
      { tool: { name: 'Bash', input: { command: 'true', description: 'nichts' } } },
      { text: 'Bericht: nichts' },
      { text: 'Fertig.' }
    ]
  });
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'pallwick-agent-'));
  try {
    const b = await Bridge.start({}, { agentEnv: agentEnvFor(service, home) });
    b.send({ command: 'set-mode', id: 'mode', mode: 'handlanger' });
    await b.response('mode');
    b.send({ command: 'message', id: 'req-1', message: 'Suche' });
    const lines = await b.turns(1);
    const main = b.events('agent-started')[0].payload.id;
    const [sub] = b.events('subagent-started').map((l) => l.payload);
    assert.deepEqual([sub.parentAgentId, sub.type, sub.model], [main, 'handlanger', 'haiku']);
    assert.deepEqual(b.events('tool-start').map((l) => [l.payload.tool, l.payload.agentId]), [['Bash', sub.id]]);
    const order = names(lines).filter((n) => n.startsWith('subagent') || n.startsWith('tool'));
    assert.deepEqual(order, ['subagent-started', 'tool-start', 'tool-end', 'subagent-stopped']);
    assert.equal(b.events('result')[0].payload.text, 'Fertig.');
    assert.ok(service.requests.some((r) => /haiku/.test(r.model)), 'the sub-agent runs on its own model');
    await b.close();
  } finally {
    await service.close();
    fs.rmSync(home, { recursive: true, force: true });
  }
});
