// The line protocol with the program: one JSON object per line in both
// directions. Standard output carries nothing but these lines, so whatever
// else writes to it (the SDK, a stray console.log) is sent to standard error.

const realWrite = process.stdout.write.bind(process.stdout);
process.stdout.write = (chunk, encoding, callback) => process.stderr.write(chunk, encoding, callback);
for (const name of ['log', 'info', 'debug']) console[name] = (...args) => console.error(...args);

// The program has gone: nothing is left to talk to.
process.stdout.on('error', (e) => {
  if (e && e.code === 'EPIPE') process.exit(0);
  throw e;
});

function writeLine(object) {
  realWrite(JSON.stringify(object) + '\n');
}

// The program skips an event without payload, so every event carries one.
export function emit(event, payload = {}) {
  writeLine({ type: 'event', event, payload });
}

export function respond(id, result) {
  writeLine({ type: 'response', id, result });
}

export function respondError(id, error) {
  writeLine({ type: 'response', id, error });
}

export function diagnose(text) {
  process.stderr.write(`${text}\n`);
}

const SHAPES = {
  message: { message: 'required', context: 'optional', resumeSessionId: 'optional', costBaseline: 'amount' },
  'set-mode': { mode: 'required' },
  'set-model': { model: 'required' },
  'set-context': { context: 'required' },
  stop: { message: 'optional' }
};

// A request, or { problem, id } for a line that is no request we can serve.
// Neither the line nor its values are quoted back: they may hold the user's
// secrets.
export function parseRequest(line) {
  let value;
  try {
    value = JSON.parse(line);
  } catch {
    return { problem: 'kein gültiges JSON' };
  }
  if (value === null || typeof value !== 'object' || Array.isArray(value)) {
    return { problem: 'kein JSON-Objekt' };
  }
  const id = typeof value.id === 'string' ? value.id : undefined;
  if (typeof value.command !== 'string') return { problem: '"command" fehlt oder ist kein Text', id };
  const shape = SHAPES[value.command];
  if (!shape) return { problem: `unbekannter Befehl "${value.command.slice(0, 40)}"`, id };
  for (const [key, need] of Object.entries(shape)) {
    const v = value[key];
    if (v === undefined || v === null) {
      if (need === 'required') return { problem: `"${key}" fehlt bei "${value.command}"`, id };
    } else if (need === 'amount') {
      if (typeof v !== 'number' || !Number.isFinite(v) || v < 0) {
        return { problem: `"${key}" ist kein Betrag ab 0 bei "${value.command}"`, id };
      }
    } else if (typeof v !== 'string') {
      return { problem: `"${key}" ist kein Text bei "${value.command}"`, id };
    }
  }
  return { request: value };
}
