// Runs the real bridge script through its pipes, with the agent SDK replaced
// by the scripted fake, and waits for the lines it writes.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after } from 'node:test';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const BRIDGE = path.resolve(here, '../../scripts/claude-bridge.js');
const REGISTER = path.join(here, 'fake-sdk/register.mjs');

// Only a guard against a hang: every wait ends on the line it waits for.
const PATIENCE_MS = 30000;

// A test that failed half-way leaves its bridge running; it must not keep
// the test file from ending.
const live = new Set();
after(() => {
  for (const b of live) b.child.kill('SIGKILL');
});

export class Bridge {
  // `inHome`: the agent's folder is the home folder itself, as when
  // Pallwick is started from a menu. `agentEnv`: the real SDK and agent
  // program instead of the fake, with these variables added (a `home` given
  // there is used as the home folder, so that conversations outlive one
  // bridge).
  static async start(scenario, { broken = false, inHome = false, agentEnv = null } = {}) {
    const dir = agentEnv?.home ?? fs.mkdtempSync(path.join(os.tmpdir(), 'pallwick-bridge-'));
    const project = inHome ? dir : path.join(dir, 'projekt');
    if (!inHome) fs.mkdirSync(project, { recursive: true });
    fs.writeFileSync(path.join(dir, 'scenario.json'), JSON.stringify(scenario));
    const env = {
      PATH: process.env.PATH,
      HOME: dir,
      PALLWICK_PROJECT_DIR: project,
      FAKE_SDK_SCENARIO: path.join(dir, 'scenario.json'),
      FAKE_SDK_LOG: path.join(dir, 'sdk.log')
    };
    if (broken) env.FAKE_SDK_BROKEN = '1';
    const { home, ...added } = agentEnv ?? {};
    Object.assign(env, added);
    const args = agentEnv ? [BRIDGE] : ['--import', REGISTER, BRIDGE];
    const child = spawn(process.execPath, args, { cwd: dir, env, stdio: 'pipe' });
    const bridge = new Bridge(child, dir, project);
    bridge.ownDir = !agentEnv?.home;
    live.add(bridge);
    child.on('exit', () => live.delete(bridge));
    await bridge.waitFor((l) => l.event === 'ready');
    return bridge;
  }

  constructor(child, dir, project) {
    this.child = child;
    this.dir = dir;
    this.project = project;
    this.lines = []; // every line of standard output, parsed (or {unparsed})
    this.stderr = '';
    this.waiters = [];
    this.exited = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
    let pending = '';
    child.stdout.setEncoding('utf8');
    child.stdout.on('data', (chunk) => {
      pending += chunk;
      let nl;
      while ((nl = pending.indexOf('\n')) >= 0) {
        const text = pending.slice(0, nl);
        pending = pending.slice(nl + 1);
        let line;
        try {
          line = JSON.parse(text);
        } catch {
          line = { unparsed: text };
        }
        this.lines.push(line);
      }
      this.wake();
    });
    child.stderr.setEncoding('utf8');
    child.stderr.on('data', (chunk) => {
      this.stderr += chunk;
      this.wake();
    });
  }

  wake() {
    this.waiters = this.waiters.filter((w) => !w.check());
  }

  // Resolves when `done()` answers a value other than undefined.
  until(done, what) {
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        reject(new Error(`waited in vain for ${what}\nstdout: ${this.lines.map((l) => JSON.stringify(l)).join('\n')}\nstderr: ${this.stderr}`));
      }, PATIENCE_MS);
      const check = () => {
        const v = done();
        if (v === undefined) return false;
        clearTimeout(timer);
        resolve(v);
        return true;
      };
      if (!check()) this.waiters.push({ check });
    });
  }

  // The first line from index `from` on that matches.
  waitFor(match, from = 0) {
    return this.until(() => this.lines.slice(from).find(match), match.toString());
  }

  // Waits for the n-th "all-stopped" and answers the lines up to it.
  async turns(n) {
    await this.until(() => (this.events('all-stopped').length >= n ? true : undefined), `${n} x all-stopped`);
    return this.lines;
  }

  waitForStderr(text) {
    return this.until(() => (this.stderr.includes(text) ? true : undefined), `stderr ${text}`);
  }

  events(name) {
    return this.lines.filter((l) => l.type === 'event' && (name === undefined || l.event === name));
  }

  response(id) {
    return this.waitFor((l) => l.type === 'response' && l.id === id);
  }

  send(request) {
    this.child.stdin.write(`${JSON.stringify(request)}\n`);
  }

  sendRaw(data) {
    this.child.stdin.write(data);
  }

  sdkLog() {
    const file = path.join(this.dir, 'sdk.log');
    if (!fs.existsSync(file)) return [];
    return fs.readFileSync(file, 'utf8').trim().split('\n').filter(Boolean).map((l) => JSON.parse(l));
  }

  queries() {
    return this.sdkLog().filter((e) => e.call === 'query');
  }

  async close() {
    this.child.stdin.end();
    const code = await this.exited;
    if (this.ownDir) fs.rmSync(this.dir, { recursive: true, force: true });
    return code;
  }
}

// The event names of a list of lines, monitor events left out.
export function names(lines) {
  return lines.filter((l) => l.type === 'event' && l.event !== 'monitor').map((l) => l.event);
}

// SDK message builders for the scenarios.
export const sdk = {
  init: (session) => ({ msg: { type: 'system', subtype: 'init', session_id: session, model: 'claude-test-1' } }),
  stream: (event) => ({ msg: { type: 'stream_event', parent_tool_use_id: null, session_id: 's', event } }),
  assistant: (id, content, extra = {}) => ({
    msg: { type: 'assistant', parent_tool_use_id: null, message: { id, model: 'claude-test-1', role: 'assistant', content, usage: {} }, ...extra }
  }),
  toolResult: (toolUseId, content, extra = {}, parent = null) => ({
    msg: { type: 'user', parent_tool_use_id: parent, message: { role: 'user', content: [{ type: 'tool_result', tool_use_id: toolUseId, content, ...extra }] } }
  }),
  result: (extra = {}) => ({
    msg: {
      type: 'result',
      subtype: 'success',
      is_error: false,
      result: '',
      total_cost_usd: 0,
      usage: { input_tokens: 0, output_tokens: 0 },
      session_id: 's',
      ...extra
    }
  })
};

export const text = (t) => ({ type: 'text', text: t });
export const toolUse = (id, name, input) => ({ type: 'tool_use', id, name, input });
