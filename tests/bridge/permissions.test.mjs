// Nobody can be asked about a tool call: edits inside the project pass, all
// else the settings leave open is refused with the setting to change.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { insideFolder, permissionHandler, suggestedRule } from '../../scripts/bridge/permissions.js';
import { Bridge, sdk, text, toolUse } from './harness.mjs';

test('which edits lie inside the project folder', () => {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'pallwick-perm-'));
  const project = path.join(root, 'projekt');
  fs.mkdirSync(path.join(project, 'src'), { recursive: true });
  fs.mkdirSync(path.join(root, 'draussen'));
  fs.symlinkSync(path.join(root, 'draussen'), path.join(project, 'link'));
  const cases = [
    ['src/a.js', true],
    ['neu/tief/b.js', true],
    [path.join(project, 'README.md'), true],
    ['.', false],
    ['../draussen/x', false],
    ['src/../../draussen/x', false],
    ['link/x', false],
    [path.join(root, 'projekt-nachbar/x'), false],
    ['/etc/passwd', false]
  ];
  for (const [file, inside] of cases) assert.equal(insideFolder(file, project), inside, file);
  fs.rmSync(root, { recursive: true, force: true });
});

test('the permission answer: allowed edits, refusals that name the setting', async () => {
  const project = fs.mkdtempSync(path.join(os.tmpdir(), 'pallwick-perm-'));
  const shown = [];
  const decide = permissionHandler(project, (t) => shown.push(t));
  const cases = [
    ['Edit', { file_path: 'src/a.js' }, 'allow', null],
    ['Write', { file_path: path.join(project, 'b.txt') }, 'allow', null],
    ['NotebookEdit', { notebook_path: 'n.ipynb' }, 'allow', null],
    ['Write', { file_path: '/etc/hosts' }, 'deny', 'Write(//etc/hosts)'],
    ['Bash', { command: 'npm test' }, 'deny', 'Bash(npm test)'],
    ['Bash', { command: `echo ${'x'.repeat(100)}` }, 'deny', 'Bash(echo:*)'],
    ['WebFetch', { url: 'https://example.org/a' }, 'deny', 'WebFetch(domain:example.org)'],
    ['mcp__db__query', {}, 'deny', 'mcp__db__query']
  ];
  for (const [tool, input, behavior, rule] of cases) {
    const r = await decide(tool, input, { signal: new AbortController().signal });
    assert.equal(r.behavior, behavior, tool);
    if (rule) {
      assert.equal(suggestedRule(tool, input), rule);
      assert.ok(r.message.includes(`"${rule}"`), r.message);
      assert.ok(r.message.includes(`"permissions.allow" von ${path.join(project, '.claude', 'settings.json')}`), r.message);
      assert.ok(r.message.includes('~/.claude/settings.json'), r.message);
    }
  }
  assert.equal(shown.length, cases.filter((c) => c[2] === 'deny').length, 'every refusal is shown in the chat');
  fs.rmSync(project, { recursive: true, force: true });
});

test('a refused call shows in the chat of the running answer and never waits', async () => {
  const b = await Bridge.start({
    turns: [
      [
        sdk.assistant('m1', [text('Ich teste.'), toolUse('t1', 'Bash', { command: 'make test' })]),
        { permission: { id: 't1', tool: 'Bash', input: { command: 'make test' } } },
        sdk.assistant('m2', [toolUse('t2', 'Edit', { file_path: 'src/x.c' })]),
        { permission: { id: 't2', tool: 'Edit', input: { file_path: 'src/x.c' } } },
        sdk.assistant('m3', [text('Erledigt.')]),
        sdk.result({ session_id: 's' })
      ]
    ]
  });
  b.send({ command: 'message', id: 'req-1', message: 'Teste das' });
  await b.turns(1);
  const chat = b.events('text').map((l) => l.payload.text).join('');
  assert.match(chat, /^Ich teste\.\n\n⚠️ „Bash" wurde nicht ausgeführt: .*"Bash\(make test\)".*\n\nErledigt\.$/s);
  assert.deepEqual(b.events('tool-end').map((l) => [l.payload.id, l.payload.success]), [['t1', false], ['t2', true]]);
  assert.deepEqual(b.sdkLog().filter((e) => e.call === 'permission').map((e) => e.decision.behavior), ['deny', 'allow']);
  await b.close();
});
