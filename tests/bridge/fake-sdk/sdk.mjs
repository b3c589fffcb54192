// A scripted stand-in for the agent SDK. FAKE_SDK_SCENARIO names a JSON file:
//
//   { "sessions": [id...],            ids that getSessionInfo knows
//     "turns": [[step...], ...] }     one list per query() call, in order
//
// Steps: {"msg": m} yields m; {"permission": {"id", "tool", "input"}} asks the
// bridge's permission callback and yields the tool result it leads to;
// {"hang": true} waits until the query is aborted; {"throw": text} fails the
// query; {"stdout": text} writes to standard output as a careless library
// would. Every call, and the abort of a query's controller, is appended as a
// JSON line to FAKE_SDK_LOG.
import fs from 'node:fs';

if (process.env.FAKE_SDK_BROKEN) throw new Error('fake SDK: kaputt installiert');

const scenario = JSON.parse(fs.readFileSync(process.env.FAKE_SDK_SCENARIO, 'utf8'));
let calls = 0;

function record(entry) {
  fs.appendFileSync(process.env.FAKE_SDK_LOG, `${JSON.stringify(entry)}\n`);
}

// The options as data: callbacks and the controller only as a mark.
function plain(options) {
  const out = {};
  for (const [k, v] of Object.entries(options ?? {})) {
    if (typeof v === 'function') out[k] = '<function>';
    else if (k === 'abortController') out[k] = v instanceof AbortController ? '<controller>' : v;
    else out[k] = v;
  }
  return out;
}

export async function getSessionInfo(sessionId, options) {
  record({ call: 'getSessionInfo', sessionId, dir: options?.dir });
  return (scenario.sessions ?? []).includes(sessionId) ? { sessionId } : undefined;
}

function aborted(signal) {
  return new Promise((_, reject) => {
    const fail = () => {
      record({ call: 'aborted' });
      reject(Object.assign(new Error('The operation was aborted'), { name: 'AbortError' }));
    };
    if (signal.aborted) fail();
    else signal.addEventListener('abort', fail, { once: true });
  });
}

async function* play(steps, options) {
  for (const step of steps) {
    if ('msg' in step) {
      yield step.msg;
    } else if ('permission' in step) {
      const { id, tool, input } = step.permission;
      const decision = await options.canUseTool(tool, input, { signal: options.abortController.signal });
      record({ call: 'permission', tool, input, decision });
      const denied = decision.behavior === 'deny';
      yield {
        type: 'user',
        parent_tool_use_id: null,
        message: { role: 'user', content: [{ type: 'tool_result', tool_use_id: id, is_error: denied, content: denied ? decision.message : 'ok' }] }
      };
    } else if ('hang' in step) {
      await aborted(options.abortController.signal);
    } else if ('throw' in step) {
      throw new Error(step.throw);
    } else if ('stdout' in step) {
      process.stdout.write(step.stdout);
      console.log(step.stdout);
    }
  }
}

export function query({ prompt, options }) {
  const steps = (scenario.turns ?? [])[calls] ?? [];
  calls += 1;
  record({ call: 'query', prompt, options: plain(options) });
  // Written as the bridge aborts, before it writes its next line.
  options.abortController?.signal.addEventListener('abort', () => record({ call: 'signal-aborted' }), { once: true });
  return play(steps, options);
}
