// A stand-in for the agent bridge, driven by "scenario.json" in its working
// folder. It appends every request line, exactly as received, to
// "requests.log" there, and plays actions at start and for each request:
//
//   { "start": [action...], "on": { "<command>" | "*": [action...] } }
//
// Actions (one key each, besides "payload"):
//   {"emit": name, "payload": v}  event line; without "payload" none is sent
//   {"line": v}                    any JSON value as one line
//   {"raw": "text"}                the text and a line feed, unchanged
//   {"hex": "..."}                 bytes as given, no line feed added
//   {"reply": v}                   a response to the current request
//   {"ack": name}                  event `name` with the request as payload
//   {"environment": name}          event `name` with the bridge's environment
//   {"stderr": "text"}             one line on standard error
//   {"exit": code}                 ends at once
//   {"sleep_ms": n}                waits n ms before the next action
//   {"at_ms": n}                   waits until n ms after the list began, so
//                                  a paced list keeps its rate exactly
//   {"await_closed": file}         writes until standard output has no
//                                  reader any more, then creates `file`
'use strict';
const fs = require('fs');
const readline = require('readline');

const scenario = JSON.parse(fs.readFileSync('scenario.json', 'utf8'));

// false once nobody reads our output any more.
function out(text) {
  try {
    fs.writeSync(1, text);
    return true;
  } catch (e) {
    if (e.code === 'EPIPE') return false;
    throw e;
  }
}

function awaitClosed(file) {
  const probe = JSON.stringify({ type: 'event', event: 'text', payload: 'probe' }) + '\n';
  const tick = () => {
    if (!out(probe)) {
      fs.writeFileSync(file, 'closed');
      return;
    }
    setTimeout(tick, 5);
  };
  tick();
}

function sleep(ms) {
  if (ms > 0) Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, ms);
}

function play(actions, request) {
  const began = performance.now();
  for (const a of actions || []) {
    if ('emit' in a) {
      const line = { type: 'event', event: a.emit };
      if ('payload' in a) line.payload = a.payload;
      out(JSON.stringify(line) + '\n');
    } else if ('line' in a) {
      out(JSON.stringify(a.line) + '\n');
    } else if ('raw' in a) {
      out(a.raw + '\n');
    } else if ('hex' in a) {
      out(Buffer.from(a.hex, 'hex'));
    } else if ('reply' in a) {
      out(JSON.stringify({ type: 'response', id: request && request.id, result: a.reply }) + '\n');
    } else if ('environment' in a) {
      out(JSON.stringify({ type: 'event', event: a.environment, payload: process.env }) + '\n');
    } else if ('ack' in a) {
      out(JSON.stringify({ type: 'event', event: a.ack, payload: request }) + '\n');
    } else if ('stderr' in a) {
      fs.writeSync(2, a.stderr + '\n');
    } else if ('sleep_ms' in a) {
      sleep(a.sleep_ms);
    } else if ('at_ms' in a) {
      sleep(began + a.at_ms - performance.now());
    } else if ('exit' in a) {
      process.exit(a.exit);
    } else if ('await_closed' in a) {
      awaitClosed(a.await_closed);
    }
  }
}

play(scenario.start);

const rl = readline.createInterface({ input: process.stdin, crlfDelay: Infinity });
rl.on('line', (line) => {
  fs.appendFileSync('requests.log', line + '\n');
  let request = null;
  try {
    request = JSON.parse(line);
  } catch (e) {
    return;
  }
  const on = scenario.on || {};
  play(on[request.command] || on['*'], request);
});
rl.on('close', () => process.exit(0));
