// The agent bridge that Pallwick runs with node: it reads request lines on
// standard input and answers with reply and event lines on standard output,
// and hands the user's messages to the Claude agent through the agent SDK.
//
// Requests: "message" (with optional "context", "resumeSessionId" and, with
// the latter, "costBaseline": the conversation's running cost so far),
// "set-mode", "set-model", "set-context" and "stop", each with its "id".
// The agent works in the user's project folder, which the program hands over
// in PALLWICK_PROJECT_DIR (the folder Pallwick was started from); the bridge
// itself runs in the folder above its own.
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import { diagnose, emit, parseRequest, respond, respondError } from './bridge/protocol.js';
import { DEFAULT_MODE, DEFAULT_MODEL, MODELS, MODES } from './bridge/modes.js';
import { broadFolder } from './bridge/permissions.js';
import { Turn } from './bridge/turn.js';

function projectFolder() {
  const given = process.env.PALLWICK_PROJECT_DIR;
  if (given) {
    try {
      if (fs.statSync(given).isDirectory()) return given;
    } catch {
      // reported below
    }
    diagnose(`⚠️ PALLWICK_PROJECT_DIR ist kein Ordner: ${given}`);
  }
  diagnose(`⚠️ Kein Projektordner übergeben, der Agent arbeitet in ${process.cwd()}`);
  return process.cwd();
}

let sdkLoading;
// A missing or broken SDK fails the turn that needs it with a message, and
// the next message tries again.
function loadSdk() {
  sdkLoading ??= import('@anthropic-ai/claude-agent-sdk').then(
    (module) => ({ module }),
    (error) => {
      sdkLoading = undefined;
      return { error };
    }
  );
  return sdkLoading;
}

const projectDir = projectFolder();
const broad = broadFolder(projectDir);
// Said once per bridge, with its first turn.
const notice = broad
  ? `ℹ️ Pallwick arbeitet im Ordner ${projectDir}, ${path.parse(projectDir).root === projectDir ? 'dem Wurzelordner' : 'deinem Home-Ordner'}, nicht in einem Projekt: ` +
    'Dateiänderungen erlaubt Pallwick hier nicht von sich aus, nur was die Einstellungen des Agents erlauben. ' +
    'Für die Arbeit an einem Projekt Pallwick im Projektordner starten: im Terminal in den Ordner wechseln ' +
    '(z. B. "cd ~/projekte/mein-projekt") und Pallwick von dort aus starten.'
  : null;
if (broad) diagnose(`⚠️ Projektordner ${projectDir} ist der Home- oder Wurzelordner: Änderungen nur nach den Einstellungen des Agents`);

const bridge = { model: DEFAULT_MODEL, mode: DEFAULT_MODE, context: '', projectDir, broadFolder: broad, notice, loadSdk };

// Messages wait here while a turn runs and are answered one after the
// other, each in a turn of its own.
const waiting = [];
let current = null;
let pumping = false;

async function pump() {
  if (pumping) return;
  pumping = true;
  while (waiting.length > 0) {
    current = new Turn(bridge, waiting.shift());
    try {
      await current.run();
    } catch (e) {
      current.crash(e);
    }
    current = null;
  }
  pumping = false;
}

function refuse(id, text) {
  diagnose(`⚠️ ${text}`);
  emit('monitor', { type: 'error', summary: text, details: {}, error: text });
  if (id !== undefined) respondError(id, text);
}

function serve(request) {
  const { id } = request;
  switch (request.command) {
    case 'message':
      waiting.push(request);
      respond(id, { queued: current !== null });
      void pump();
      break;
    case 'set-mode':
      if (!Object.hasOwn(MODES, request.mode)) {
        refuse(id, `Unbekannter Agent-Modus: ${request.mode}. Verfügbar: ${Object.keys(MODES).join(', ')}. Es bleibt ${bridge.mode}.`);
        return;
      }
      bridge.mode = request.mode;
      emit('mode-changed', { mode: bridge.mode });
      respond(id, { mode: bridge.mode });
      break;
    case 'set-model':
      if (!Object.hasOwn(MODELS, request.model)) {
        refuse(id, `Unbekanntes Modell: ${request.model}. Verfügbar: ${Object.keys(MODELS).join(', ')}. Es bleibt ${bridge.model}.`);
        return;
      }
      bridge.model = request.model;
      respond(id, { model: bridge.model });
      break;
    case 'set-context':
      bridge.context = request.context;
      respond(id, { length: bridge.context.length });
      break;
    case 'stop': {
      waiting.length = 0;
      const running = current !== null && !current.closed;
      if (running) current.stop();
      else emit('all-stopped', {});
      respond(id, { stopped: running });
      break;
    }
    default:
      break;
  }
}

// No fault may end the bridge: the turn it hit fails with a message.
process.on('uncaughtException', (e) => {
  if (current) current.crash(e);
  else diagnose(`⚠️ Fehler in der Bridge: ${e?.stack ?? e}`);
});
process.on('unhandledRejection', (e) => {
  if (current) current.crash(e);
  else diagnose(`⚠️ Fehler in der Bridge: ${e?.stack ?? e}`);
});

const input = readline.createInterface({ input: process.stdin, crlfDelay: Infinity });
input.on('line', (line) => {
  if (line.trim() === '') return;
  const parsed = parseRequest(line);
  if (parsed.problem) {
    diagnose(`⚠️ Anfrage ignoriert (${line.length} Zeichen): ${parsed.problem}`);
    if (parsed.id !== undefined) respondError(parsed.id, `Anfrage ignoriert: ${parsed.problem}`);
    return;
  }
  serve(parsed.request);
});
// The program has ended: so does the agent's work.
input.on('close', () => {
  if (current) current.halt();
  process.exit(0);
});

diagnose(`🤖 Bridge bereit, Projektordner ${bridge.projectDir}`);
emit('ready', { model: bridge.model, mode: bridge.mode, projectDir: bridge.projectDir });
// Loading takes a moment; the first message need not wait for all of it.
void loadSdk();
