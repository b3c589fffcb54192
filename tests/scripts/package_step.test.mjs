// The package step of scripts/run and scripts/test as a normal user: it runs
// without root when nothing is missing, installs through sudo when the user
// may use it, and otherwise stops with the command to run as root. Each case
// makes its user in a private copy of /etc (package_step_as_user.sh), which
// needs root; elsewhere the cases are skipped.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { test } from 'node:test';

const harness = fileURLToPath(new URL('./package_step_as_user.sh', import.meta.url));

function found(program) {
  return spawnSync('sh', ['-c', `command -v ${program}`], { encoding: 'utf8' }).status === 0;
}

// An installed package whose installed version is the newest the package
// lists know, so that installing it again changes nothing on the machine.
function upToDatePackage() {
  for (const name of ['sqlite3', 'brotli', 'xauth']) {
    const policy = spawnSync('apt-cache', ['policy', name], { encoding: 'utf8' }).stdout ?? '';
    const installed = /Installed: (\S+)/.exec(policy)?.[1];
    const candidate = /Candidate: (\S+)/.exec(policy)?.[1];
    if (installed && installed !== '(none)' && installed === candidate) return name;
  }
  return null;
}

const root = process.getuid?.() === 0;
const tools = ['unshare', 'useradd', 'runuser', 'sudo', 'apt-get'].every(found);
const skip = !root ? 'needs root to make test users' : !tools ? 'needs unshare, useradd, runuser, sudo and apt-get' : false;

function step(kind, missing) {
  const r = spawnSync(harness, missing ? [kind, missing] : [kind], { encoding: 'utf8', timeout: 600_000 });
  return { status: r.status, out: r.stdout + r.stderr };
}

test('nothing missing: a user without sudo rights passes the step', { skip }, () => {
  const r = step('plain');
  assert.equal(r.status, 0, r.out);
  assert.match(r.out, /All packages present\./);
  assert.doesNotMatch(r.out, /sudo/);
});

test('a missing package: installed through sudo, or the command to run as root', { skip }, (t) => {
  const pkg = upToDatePackage();
  if (!pkg) return t.skip('no installed package is the newest the package lists know');
  const byHand = `Run as root: apt-get update && apt-get install -y --no-install-recommends ${pkg}`;

  const withSudo = step('sudo', pkg);
  assert.equal(withSudo.status, 0, withSudo.out);
  assert.match(withSudo.out, new RegExp(`Installing through sudo: ${pkg}\\n`));
  assert.match(withSudo.out, new RegExp(`${pkg} is already the newest version`));

  const refused = step('plain', pkg);
  assert.equal(refused.status, 1, refused.out);
  assert.match(refused.out, new RegExp(`ERROR: apt-get could not install: ${pkg}\\. `));
  assert.ok(refused.out.includes(byHand), refused.out);

  const noSudo = step('no-sudo', pkg);
  assert.equal(noSudo.status, 1, noSudo.out);
  assert.match(noSudo.out, /ERROR: packages are missing and sudo is not installed/);
  assert.ok(noSudo.out.includes(byHand), noSudo.out);
  assert.doesNotMatch(noSudo.out, /Installing/);
});
