// Nobody can be asked about a tool call: edits inside the project pass, all
// else the settings leave open is refused with the setting to change.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { broadFolder, insideFolder, permissionHandler, suggestedRule } from '../../scripts/bridge/permissions.js';
import { Bridge, sdk, text, toolUse } from './harness.mjs';

test('which edits lie inside the project folder', () => {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'pallwick-perm-'));
  const project = path.join(root, 'projekt');
  fs.mkdirSync(path.join(project, 'src'), { recursive: true });
  fs.mkdirSync(path.join(root, 'draussen'));
  fs.symlinkSync(path.join(root, 'draussen'), path.join(project, 'link'));
  // Links whose target does not exist (yet): an edit through one creates
  // the target, wherever it points.
  fs.symlinkSync(path.join(root, 'draussen', 'neu.txt'), path.join(project, 'haengt'));
  fs.symlinkSync(path.join(root, 'fehlt', 'tief', 'neu.txt'), path.join(project, 'haengt-tief'));
  fs.symlinkSync('../draussen/kette', path.join(project, 'relativ'));
  fs.symlinkSync(path.join(project, 'src', 'neu.js'), path.join(project, 'haengt-innen'));
  fs.symlinkSync(path.join(project, 'haengt'), path.join(project, 'kette'));
  fs.symlinkSync(path.join(project, 'kreis-b'), path.join(project, 'kreis-a'));
  fs.symlinkSync(path.join(project, 'kreis-a'), path.join(project, 'kreis-b'));
  fs.symlinkSync(path.join(root, 'draussen', 'ordner'), path.join(project, 'ordner-link'));
  const cases = [
    ['src/a.js', true],
    ['neu/tief/b.js', true],
    [path.join(project, 'README.md'), true],
    ['.', false],
    ['../draussen/x', false],
    ['src/../../draussen/x', false],
    ['link/x', false],
    [path.join(root, 'projekt-nachbar/x'), false],
    ['/etc/passwd', false],
    ['haengt', false],
    ['haengt-tief', false],
    ['relativ', false],
    ['kette', false],
    ['kreis-a', false],
    ['ordner-link/x.txt', false],
    ['haengt-innen', true],
    ['src/noch-nicht-da.js', true]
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
      // The user's own file always counts and comes first, with the line to
      // add; the project's file only once the agent trusts the folder.
      const user = r.message.indexOf('~/.claude/settings.json');
      const projectFile = r.message.indexOf(path.join(project, '.claude', 'settings.json'));
      assert.ok(user >= 0 && projectFile > user, r.message);
      assert.ok(r.message.includes(`"permissions.allow" die Zeile "${rule}"`), r.message);
      assert.match(r.message.slice(projectFile), /gilt erst, wenn der Ordner im Agent-Programm .*vertrauenswürdig/);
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

test('home and root folder: no edit passes on its own, and the chat says once how to start in a project', async () => {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'pallwick-home-'));
  fs.mkdirSync(path.join(home, 'projekt'));
  fs.symlinkSync(home, path.join(home, 'zuhause'));
  const cases = [
    [home, true],
    [path.join(home, 'zuhause'), true],
    [`${home}/projekt/..`, true],
    ['/', true],
    [path.join(home, 'projekt'), false]
  ];
  for (const [folder, broad] of cases) assert.equal(broadFolder(folder, home), broad, folder);
  assert.equal(broadFolder(home, ''), false, 'without a home folder only the root is broad');

  const refused = [];
  const decide = permissionHandler(home, (t) => refused.push(t), { editsInside: false });
  const r = await decide('Edit', { file_path: path.join(home, '.bashrc') }, { signal: new AbortController().signal });
  assert.equal(r.behavior, 'deny');
  assert.ok(r.message.includes(`"Edit(/${path.join(home, '.bashrc')})"`), r.message);
  assert.equal(refused.length, 1);
  fs.rmSync(home, { recursive: true, force: true });

  const edit = (id) => [
    sdk.assistant(`m-${id}`, [toolUse(id, 'Write', { file_path: 'notiz.txt' })]),
    { permission: { id, tool: 'Write', input: { file_path: 'notiz.txt' } } },
    sdk.result({ session_id: 's' })
  ];
  const b = await Bridge.start({ turns: [edit('t1'), edit('t2')] }, { inHome: true });
  b.send({ command: 'message', id: 'req-1', message: 'eins' });
  await b.turns(1);
  b.send({ command: 'message', id: 'req-2', message: 'zwei' });
  await b.turns(2);
  const notices = b.events('notice');
  assert.equal(notices.length, 1, 'once per bridge');
  assert.match(notices[0].payload.text, /Home-Ordner.*Projektordner starten/s);
  const order = b.lines.filter((l) => l.type === 'event').map((l) => l.event);
  assert.ok(order.indexOf('notice') < order.indexOf('agent-started'), order.join());
  assert.deepEqual(b.sdkLog().filter((e) => e.call === 'permission').map((e) => e.decision.behavior), ['deny', 'deny']);
  await b.close();

  const inProject = await Bridge.start({ turns: [edit('t1')] });
  inProject.send({ command: 'message', id: 'req-1', message: 'eins' });
  await inProject.turns(1);
  assert.equal(inProject.events('notice').length, 0);
  assert.deepEqual(inProject.sdkLog().filter((e) => e.call === 'permission').map((e) => e.decision.behavior), ['allow']);
  await inProject.close();
});
