// A stand-in for the model service, for tests: a small HTTP server on the
// loopback that speaks the public streaming Messages API, so that the real
// agent program can run against it (ANTHROPIC_BASE_URL pointing here, a dummy
// key) without any network.
//
// What each next conversation request gets is scripted: a test hands over a
// list of steps, and the n-th request to POST /v1/messages that is not an
// auxiliary one takes the n-th step. A step is one of
//   { "text": "Hallo" | ["Hal", "lo"], "usage": {...}, "model": "..." }
//       a streamed answer: the text in deltas, stop_reason "end_turn"
//   { "tool": { "name": "Bash", "input": {...}, "id": "toolu_..." }, "text": ... }
//       a streamed answer that calls a tool (text first when given),
//       stop_reason "tool_use"; the agent runs the tool and asks again
//   { "status": 529 | 401 | ..., "error": { "type": ..., "message": ... } }
//       an error answer as JSON with that HTTP status
//   { "cut": true, "text": ... }
//       starts the stream, sends the text's deltas and closes the socket
//       before the answer is complete
// Every step may also carry "delayMs" (a pause before each event), "usage"
// (merged into the defaults: input_tokens 10, output_tokens 5, no cache),
// "model" (the model named in message_start; else the one asked for), and a
// hold: "holdBefore": true (nothing is answered yet) or "holdAfter": N (after
// the N-th text piece) makes the answer wait until the test releases it, so
// that a test can look at the program while an answer is open without
// racing a timer.
// When the script has run out, a request gets "ok" with the default usage,
// so that a stray request fails an assertion instead of hanging the agent.
//
// Side requests (those that offer no tools or are not streamed, such as
// naming the session) never take a step: they get a short "ok".
// GET/HEAD /api/hello answers 200, count_tokens a fixed count, /v1/models an
// empty list; any other path 404.
//
// Every request is recorded (method, path, model asked for, streamed or not,
// the conversation's messages as role and text, the step it got), so a test
// can assert on what the agent asked.
//
// Use from node:   const s = await startModelService({ steps }); s.url ...
// Use from others: node model-service.mjs [--port N] [--steps FILE]
//   prints "listening http://127.0.0.1:PORT" on its first line and serves
//   until its standard input closes or it gets SIGTERM. Control requests:
//   POST /standin/steps   body: a JSON list; appends steps to the script
//   PUT  /standin/steps   body: a JSON list; replaces the remaining script
//   GET  /standin/requests  the records so far, as a JSON list
//   POST /standin/reset     forgets the script and the records
//   POST /standin/release   lets a held answer go on (or the next hold pass)
//   GET  /standin/holding   { "holding": true|false }
import http from 'node:http';
import fs from 'node:fs';
import { randomUUID } from 'node:crypto';
import { fileURLToPath } from 'node:url';

const DEFAULT_USAGE = {
  input_tokens: 10,
  output_tokens: 5,
  cache_creation_input_tokens: 0,
  cache_read_input_tokens: 0
};

const ERROR_TYPES = {
  400: 'invalid_request_error',
  401: 'authentication_error',
  403: 'permission_error',
  404: 'not_found_error',
  413: 'request_too_large',
  429: 'rate_limit_error',
  500: 'api_error',
  529: 'overloaded_error'
};

// A message's content as short text: its text blocks without the agent's
// reminders, tool calls and results as markers; cut to a length a test's
// failure message can show.
function blockText(content) {
  const text = typeof content === 'string' ? content : Array.isArray(content) ? blockTexts(content) : '';
  return text.length > 1000 ? `${text.slice(0, 1000)}…` : text;
}

function blockTexts(content) {
  return content
    .map((b) => {
      if (b?.type === 'text') return b.text.startsWith('<system-reminder>') ? '' : b.text;
      if (b?.type === 'tool_use') return `[tool_use ${b.name}]`;
      if (b?.type === 'tool_result') return `[tool_result ${b.tool_use_id}]`;
      return '';
    })
    .filter((t) => t)
    .join('\n');
}

// The user's own words of a message: the agent adds reminders as extra
// text blocks, which are left out.
function userWords(content) {
  if (typeof content === 'string') return content;
  if (!Array.isArray(content)) return '';
  return content
    .filter((b) => b?.type === 'text' && typeof b.text === 'string' && !b.text.startsWith('<system-reminder>'))
    .map((b) => b.text)
    .join('\n');
}

// The start of the system prompt's main part, enough to tell the agent's
// own conversation from its side requests.
function systemHead(system) {
  const blocks = typeof system === 'string' ? [{ text: system }] : Array.isArray(system) ? system : [];
  const texts = blocks.map((b) => (typeof b?.text === 'string' ? b.text : '')).filter((t) => t);
  return texts.map((t) => t.slice(0, 60)).join(' | ');
}

function pieces(text) {
  if (Array.isArray(text)) return text.map(String);
  if (typeof text !== 'string' || text === '') return [];
  // Two or three pieces, so that the stream really comes in parts.
  const words = text.split(/(?<= )/);
  if (words.length < 2) return [text];
  const half = Math.ceil(words.length / 2);
  return [words.slice(0, half).join(''), words.slice(half).join('')];
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function startModelService({ steps = [], port = 0, log = () => {} } = {}) {
  let script = [...steps];
  const requests = [];
  let served = 0;
  const sockets = new Set();
  // A release that comes before its hold lets that hold pass at once.
  let releases = 0;
  let waiting = null;
  function hold() {
    if (releases > 0) {
      releases -= 1;
      return Promise.resolve();
    }
    return new Promise((resolve) => {
      waiting = resolve;
    });
  }
  function release() {
    if (waiting) {
      const go = waiting;
      waiting = null;
      go();
    } else {
      releases += 1;
    }
  }

  function record(req, body, extra) {
    const messages = Array.isArray(body?.messages) ? body.messages : [];
    const entry = {
      seq: requests.length + 1,
      at: Date.now(),
      method: req.method,
      path: req.url,
      model: body?.model ?? null,
      stream: body?.stream === true,
      maxTokens: body?.max_tokens ?? null,
      apiKey: req.headers['x-api-key'] || req.headers.authorization ? 'set' : null,
      // The conversation as the agent sent it: a resumed one carries the
      // earlier questions and answers.
      messages: messages.map((m) => ({ role: m.role, text: blockText(m.content) })),
      // The agent may put a message of its own after the user's.
      prompt: userWords(messages.findLast((m) => m?.role === 'user')?.content),
      tools: Array.isArray(body?.tools) ? body.tools.length : 0,
      system: systemHead(body?.system),
      ...extra
    };
    requests.push(entry);
    log(`${entry.seq} ${entry.method} ${entry.path} model=${entry.model} stream=${entry.stream} messages=${messages.length} -> ${extra.answer}`);
    return entry;
  }

  function sendJson(res, status, value, headers = {}) {
    const text = JSON.stringify(value);
    res.writeHead(status, { 'content-type': 'application/json', 'content-length': Buffer.byteLength(text), ...headers });
    res.end(text);
  }

  function sendError(res, status, error) {
    const type = error?.type ?? ERROR_TYPES[status] ?? 'api_error';
    sendJson(
      res,
      status,
      { type: 'error', error: { type, message: error?.message ?? `stand-in: ${type}` }, request_id: `req_${randomUUID()}` },
      { 'request-id': `req_${randomUUID()}`, ...(status === 529 || status === 429 ? { 'retry-after': '0' } : {}) }
    );
  }

  async function stream(res, step, model) {
    const usage = { ...DEFAULT_USAGE, ...(step.usage ?? {}) };
    const id = `msg_${randomUUID().replaceAll('-', '')}`;
    if (step.holdBefore) await hold();
    if (res.destroyed) return;
    res.writeHead(200, {
      'content-type': 'text/event-stream',
      'cache-control': 'no-cache',
      connection: 'keep-alive',
      'request-id': `req_${randomUUID()}`
    });
    const send = async (event, data) => {
      if (step.delayMs) await sleep(step.delayMs);
      if (res.destroyed) return false;
      res.write(`event: ${event}\ndata: ${JSON.stringify({ type: event, ...data })}\n\n`);
      return true;
    };
    await send('message_start', {
      message: {
        id,
        type: 'message',
        role: 'assistant',
        model: step.model ?? model,
        content: [],
        stop_reason: null,
        stop_sequence: null,
        usage: { ...usage, output_tokens: 1 }
      }
    });
    let index = 0;
    const textPieces = pieces(step.text);
    if (textPieces.length) {
      await send('content_block_start', { index, content_block: { type: 'text', text: '' } });
      for (const [n, p] of textPieces.entries()) {
        await send('content_block_delta', { index, delta: { type: 'text_delta', text: p } });
        if (step.holdAfter === n + 1) await hold();
      }
      if (step.cut) {
        // Let the pieces reach the agent before the line goes dead.
        await sleep(step.cutAfterMs ?? 100);
        res.socket?.destroy();
        return;
      }
      await send('content_block_stop', { index });
      index += 1;
    }
    if (step.cut) {
      await sleep(step.cutAfterMs ?? 100);
      res.socket?.destroy();
      return;
    }
    if (step.tool) {
      const json = JSON.stringify(step.tool.input ?? {});
      const toolId = step.tool.id ?? `toolu_${randomUUID().replaceAll('-', '').slice(0, 24)}`;
      await send('content_block_start', { index, content_block: { type: 'tool_use', id: toolId, name: step.tool.name, input: {} } });
      const cut = Math.max(1, Math.floor(json.length / 2));
      await send('content_block_delta', { index, delta: { type: 'input_json_delta', partial_json: json.slice(0, cut) } });
      await send('content_block_delta', { index, delta: { type: 'input_json_delta', partial_json: json.slice(cut) } });
      await send('content_block_stop', { index });
    }
    await send('message_delta', {
      delta: { stop_reason: step.tool ? 'tool_use' : 'end_turn', stop_sequence: null },
      usage: { output_tokens: usage.output_tokens }
    });
    await send('message_stop', {});
    res.end();
  }

  function plainAnswer(res, model) {
    sendJson(res, 200, {
      id: `msg_${randomUUID().replaceAll('-', '')}`,
      type: 'message',
      role: 'assistant',
      model,
      content: [{ type: 'text', text: 'ok' }],
      stop_reason: 'end_turn',
      stop_sequence: null,
      usage: { ...DEFAULT_USAGE }
    });
  }

  async function handle(req, res, raw) {
    const url = new URL(req.url, 'http://x');
    let body = null;
    if (raw.length) {
      try {
        body = JSON.parse(raw);
      } catch {
        body = null;
      }
    }
    // Control requests of the test.
    if (url.pathname === '/standin/requests' && req.method === 'GET') return sendJson(res, 200, requests);
    if (url.pathname === '/standin/steps' && (req.method === 'POST' || req.method === 'PUT')) {
      if (!Array.isArray(body)) return sendJson(res, 400, { error: 'a JSON list of steps' });
      script = req.method === 'PUT' ? [...body] : [...script, ...body];
      return sendJson(res, 200, { remaining: script.length });
    }
    if (url.pathname === '/standin/release' && req.method === 'POST') {
      release();
      return sendJson(res, 200, {});
    }
    if (url.pathname === '/standin/holding' && req.method === 'GET') return sendJson(res, 200, { holding: waiting !== null });
    if (url.pathname === '/standin/reset' && req.method === 'POST') {
      script = [];
      releases = 0;
      requests.length = 0;
      served = 0;
      return sendJson(res, 200, {});
    }

    // The agent's reachability check.
    if (url.pathname === '/api/hello') {
      record(req, body, { answer: 'hello' });
      res.writeHead(200, { 'content-type': 'text/plain', 'content-length': 2 });
      return res.end(req.method === 'HEAD' ? undefined : 'ok');
    }
    if (url.pathname === '/v1/messages/count_tokens' && req.method === 'POST') {
      record(req, body, { answer: 'count' });
      return sendJson(res, 200, { input_tokens: 100 });
    }
    if (url.pathname === '/v1/models' && req.method === 'GET') {
      record(req, body, { answer: 'models' });
      return sendJson(res, 200, { data: [], has_more: false, first_id: null, last_id: null });
    }
    if (url.pathname !== '/v1/messages' || req.method !== 'POST') {
      record(req, body, { answer: 'not-found' });
      return sendError(res, 404, { type: 'not_found_error', message: `stand-in: no ${req.method} ${url.pathname}` });
    }
    const model = body?.model ?? 'unknown';
    // The conversation always offers the agent its tools; a request without
    // any is a side request (naming the session, a summary), and one that is
    // not streamed is too.
    const tools = Array.isArray(body?.tools) ? body.tools.length : 0;
    if (body?.stream !== true || tools === 0) {
      record(req, body, { answer: 'auxiliary' });
      if (body?.stream === true) return stream(res, { text: 'ok' }, model);
      return plainAnswer(res, model);
    }
    const step = script.length ? script.shift() : { text: 'ok', exhausted: true };
    served += 1;
    const answer = step.status ? `status ${step.status}` : step.cut ? 'cut' : step.tool ? `tool ${step.tool.name}` : step.exhausted ? 'exhausted' : 'text';
    record(req, body, { answer, step: served });
    if (step.status) return sendError(res, step.status, step.error);
    return stream(res, step, model);
  }

  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      handle(req, res, Buffer.concat(chunks).toString('utf8')).catch((e) => {
        log(`stand-in fault: ${e?.stack ?? e}`);
        if (!res.headersSent) sendError(res, 500, { message: String(e) });
        else res.destroy();
      });
    });
  });
  server.on('connection', (s) => {
    sockets.add(s);
    s.on('close', () => sockets.delete(s));
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, '127.0.0.1', resolve);
  });
  const actual = server.address().port;
  return {
    port: actual,
    url: `http://127.0.0.1:${actual}`,
    requests,
    // Conversation requests only (the ones that took a step).
    turns: () => requests.filter((r) => r.step !== undefined),
    addSteps: (more) => {
      script.push(...more);
    },
    remaining: () => script.length,
    release,
    holding: () => waiting !== null,
    close: () =>
      new Promise((resolve) => {
        if (waiting) release();
        for (const s of sockets) s.destroy();
        server.close(() => resolve());
      })
  };
}

// Run on its own: for tests written in other languages.
if (process.argv[1] && fs.realpathSync(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const args = process.argv.slice(2);
  const value = (name) => {
    const i = args.indexOf(name);
    return i >= 0 ? args[i + 1] : undefined;
  };
  const steps = value('--steps') ? JSON.parse(fs.readFileSync(value('--steps'), 'utf8')) : [];
  const quiet = args.includes('--quiet');
  const service = await startModelService({
    steps,
    port: Number(value('--port') ?? 0),
    log: quiet ? () => {} : (line) => process.stderr.write(`[stand-in] ${line}\n`)
  });
  process.stdout.write(`listening ${service.url}\n`);
  const end = () => service.close().then(() => process.exit(0));
  process.on('SIGTERM', end);
  process.on('SIGINT', end);
  // The test that started it has gone: so does the stand-in.
  process.stdin.on('end', end);
  process.stdin.on('error', end);
  process.stdin.resume();
}
