// One turn: a user's message handed to the agent, and what the agent does
// turned into the program's events. The page depends on their order:
// "agent-started" before any text, then the text, tool and sub-agent events,
// then "result", "agent-stopped" and last "all-stopped". Every answer keeps
// it, the German error messages included.
import { randomUUID } from 'node:crypto';
import { diagnose, emit } from './protocol.js';
import { MODELS, MODES, SUBAGENT_TOOLS } from './modes.js';
import { permissionHandler } from './permissions.js';
import { describeCrash, describeFailure, describeMissingSdk, LOGIN_STATUS, MESSAGES, retryText } from './errors.js';

// How the agent answers a resume id it does not know: an id of no
// conversation it kept, or no id of its form at all.
const UNKNOWN_SESSION = /no conversation found|session\b.*\bnot found|unknown session|resume requires a valid session|does not match any session/i;

// A tool result's content as text: the agent gives a text or a list of blocks.
export function outputText(content) {
  if (typeof content === 'string') return content;
  if (Array.isArray(content)) {
    return content
      .map((b) => (b && b.type === 'text' && typeof b.text === 'string' ? b.text : ''))
      .filter((t) => t !== '')
      .join('\n');
  }
  return content === undefined || content === null ? '' : JSON.stringify(content);
}

// Input tokens of a usage record, cached ones included: what the turn read.
function inputTokens(usage) {
  const n = (k) => (Number.isFinite(usage?.[k]) ? usage[k] : 0);
  return n('input_tokens') + n('cache_creation_input_tokens') + n('cache_read_input_tokens');
}

// A sum of money the agent reported: a finite number from 0 on.
function amount(v) {
  return typeof v === 'number' && Number.isFinite(v) && v >= 0 ? v : undefined;
}

function firstLine(text, n = 120) {
  const line = String(text).split('\n')[0];
  return line.length > n ? `${line.slice(0, n)}…` : line;
}

export class Turn {
  // `bridge`: { model, mode, context, projectDir, loadSdk, notice }; `request`:
  // the "message" request.
  constructor(bridge, request) {
    this.bridge = bridge;
    this.request = request;
    this.id = `agent-${randomUUID()}`;
    this.model = bridge.model;
    this.mode = bridge.mode;
    this.abort = new AbortController();
    this.closed = false;
    this.started = false;
    this.startedAt = Date.now();
    this.text = '';
    this.nextTextStartsBlock = false;
    this.streamingMessage = null;
    this.streamed = new Set(); // message ids whose text came in pieces
    this.counted = new Set(); // message ids reported as API calls
    this.callStarted = new Map(); // agent (main or sub-agent id) -> when its request went out
    this.tools = new Map(); // open tool calls: id -> tool name
    this.subagents = new Map(); // open sub-agents: id -> parent id
    // Sub-agents the agent runs in the background: the tool call that
    // started one returns at once, and the agent reports its end as a task.
    this.background = new Set();
    this.taskTools = new Map(); // the agent's task id -> the tool call id
    this.seenToolUses = new Set();
    // The main agent's response being streamed, until the service has sent
    // all of it: where its text began and the tools and sub-agents it
    // announced. A response cut off and tried again is taken back.
    this.openResponse = null;
    this.responseStart = 0;
    this.responseCalls = [];
    // The agent reports the conversation's running cost; what it had reached
    // before this turn comes with the request, as the bridge may have been
    // started anew since. A conversation to resume without one: unknown.
    this.costBaseline = this.request.resumeSessionId ? amount(this.request.costBaseline) : 0;
    this.gaveUp = false;
    this.resetAttempt();
    this.sessionId = undefined;
    this.errorShown = false;
  }

  resetAttempt() {
    this.result = null;
    this.assistantError = undefined;
    this.sawOutput = false;
    this.resumeUnknown = false;
  }

  async run() {
    const sdk = await this.bridge.loadSdk();
    let resume = this.request.resumeSessionId || undefined;
    if (sdk.module && resume && !(await this.sessionKnown(sdk.module, resume))) {
      this.sessionReset(resume);
      resume = undefined;
    }
    if (this.closed) return;
    this.started = true;
    if (this.bridge.notice) {
      emit('notice', { text: this.bridge.notice });
      this.bridge.notice = null;
    }
    emit('agent-started', { id: this.id, type: 'main', task: firstLine(this.request.message, 100), model: this.model });
    if (!sdk.module) {
      diagnose(`⚠️ Agent-SDK nicht geladen: ${sdk.error?.stack ?? sdk.error}`);
      this.showError(describeMissingSdk(sdk.error), String(sdk.error?.message ?? sdk.error));
      this.finish();
      return;
    }
    await this.attempt(sdk.module, resume);
    if (!this.closed && this.resumeUnknown) {
      this.sessionReset(resume);
      this.resetAttempt();
      await this.attempt(sdk.module, undefined);
    }
    this.finish();
  }

  async sessionKnown(sdk, sessionId) {
    if (typeof sdk.getSessionInfo !== 'function') return true;
    try {
      return Boolean(await sdk.getSessionInfo(sessionId, { dir: this.bridge.projectDir }));
    } catch (e) {
      // Cannot tell: let the agent try, it reports an unknown id itself.
      diagnose(`⚠️ Sitzung ${sessionId} nicht prüfbar: ${e?.message ?? e}`);
      return true;
    }
  }

  sessionReset(sessionId) {
    diagnose(`🧹 Sitzung ${sessionId} ist dem Agent unbekannt, es beginnt eine neue`);
    // The new conversation's running total starts at nothing.
    this.costBaseline = 0;
    emit('session-reset', { sessionId, reason: 'unbekannt' });
  }

  options(resume) {
    const mode = MODES[this.mode];
    const projectDir = this.bridge.projectDir;
    return {
      cwd: projectDir,
      model: MODELS[this.model],
      resume,
      abortController: this.abort,
      includePartialMessages: true,
      settingSources: ['user', 'project'],
      permissionMode: 'default',
      canUseTool: permissionHandler(projectDir, (text) => this.showText(`⚠️ ${text}`, true), {
        editsInside: !this.bridge.broadFolder
      }),
      // Nobody could answer the agent's questions to the user.
      disallowedTools: [...mode.disallowedTools, 'AskUserQuestion'],
      agents: mode.agents,
      // Rendered afresh for every request, as the context changes from one
      // message to the next.
      systemPrompt: { type: 'preset', preset: 'claude_code', append: this.instructions(), snapshot: false },
      stderr: (data) => diagnose(`[agent] ${String(data).trimEnd()}`)
    };
  }

  instructions() {
    const parts = [MODES[this.mode].instructions];
    if (this.bridge.context) parts.push(`Projektkontext aus Pallwick:\n${this.bridge.context}`);
    if (this.request.context) parts.push(`Kontext zu dieser Nachricht:\n${this.request.context}`);
    return parts.join('\n\n');
  }

  async attempt(sdk, resume) {
    this.resuming = Boolean(resume);
    try {
      const messages = sdk.query({ prompt: this.request.message, options: this.options(resume) });
      this.query = messages;
      // A stopped or given-up turn ends now, not when the agent program,
      // which takes its time to wind down, sends its next message: the next
      // message in the queue waits for it.
      const halted = new Promise((resolve) => {
        if (this.abort.signal.aborted) resolve({ done: true });
        else this.abort.signal.addEventListener('abort', () => resolve({ done: true }), { once: true });
      });
      const iterator = messages[Symbol.asyncIterator]();
      for (;;) {
        const step = iterator.next();
        // What it still delivers after the turn ended is dropped.
        step.catch(() => {});
        const next = await Promise.race([step, halted]);
        if (next.done || this.closed || this.gaveUp) break;
        this.handle(next.value);
      }
      if (this.closed || this.gaveUp) iterator.return?.()?.catch?.(() => {});
    } catch (e) {
      // stopped, given up, or it already told us through its result
      if (this.closed || this.gaveUp || this.result) return;
      const text = String(e?.message ?? e);
      if (this.resuming && !this.sawOutput && UNKNOWN_SESSION.test(text)) {
        this.resumeUnknown = true;
        return;
      }
      diagnose(`⚠️ Agent-SDK: ${e?.stack ?? text}`);
      this.showError(describeCrash(e), text);
    }
  }

  handle(m) {
    if (!m || typeof m !== 'object') return;
    if (typeof m.session_id === 'string' && m.session_id) this.sessionId = m.session_id;
    switch (m.type) {
      case 'system':
        if (m.subtype === 'api_retry') this.retrying(m);
        else if (m.subtype === 'task_started' || m.subtype === 'task_updated' || m.subtype === 'task_notification') this.task(m);
        break;
      case 'stream_event':
        // A sub-agent's text is its own, not part of the answer; its tool
        // calls come whole with its assistant messages.
        if (!m.parent_tool_use_id) this.streamEvent(m.event);
        break;
      case 'assistant':
        this.assistant(m);
        break;
      case 'user':
        this.toolResults(m);
        break;
      case 'result':
        this.finished(m);
        break;
      default:
        break;
    }
  }

  // The agent waits to send a failed request again. Credentials the service
  // refused stay refused: the turn ends at once with the login hint instead
  // of minutes of retries.
  retrying(m) {
    const status = Number.isInteger(m.error_status) ? m.error_status : null;
    if (LOGIN_STATUS.has(status)) {
      this.showError(MESSAGES.login, String(m.error ?? `HTTP ${status}`));
      this.gaveUp = true;
      this.halt();
      return;
    }
    this.takeBackResponse();
    emit('retry', {
      agentId: this.id,
      attempt: Number.isFinite(m.attempt) ? m.attempt : null,
      maxRetries: Number.isFinite(m.max_retries) ? m.max_retries : null,
      delayMs: Number.isFinite(m.retry_delay_ms) ? m.retry_delay_ms : null,
      status,
      text: retryText(m)
    });
    emit('monitor', {
      type: 'error',
      summary: `API-Aufruf fehlgeschlagen, neuer Versuch ${m.attempt} von ${m.max_retries}`,
      details: { status: m.error_status ?? null, fehler: m.error ?? null, wartezeitMs: m.retry_delay_ms ?? null },
      agentId: this.id,
      error: String(m.error ?? 'unbekannt')
    });
  }

  streamEvent(event) {
    if (!event) return;
    if (event.type === 'message_start') {
      // A response still open when the next begins was cut off.
      this.takeBackResponse();
      this.streamingMessage = event.message?.id ?? null;
      this.openResponse = this.streamingMessage ?? true;
      this.responseStart = this.text.length;
      this.responseCalls = [];
    } else if (event.type === 'message_delta') {
      // Only a response the service finished has its closing delta: one
      // cut off ends with a stop the agent made up, without it.
      this.openResponse = null;
    } else if (event.type === 'content_block_start' && event.content_block?.type === 'text') {
      this.nextTextStartsBlock = true;
    } else if (event.type === 'content_block_delta' && event.delta?.type === 'text_delta') {
      if (this.streamingMessage) this.streamed.add(this.streamingMessage);
      this.sawOutput = true;
      this.showText(event.delta.text, this.nextTextStartsBlock);
      this.nextTextStartsBlock = false;
    }
  }

  assistant(m) {
    this.sawOutput = true;
    const message = m.message ?? {};
    const parent = m.parent_tool_use_id || null;
    this.countApiCall(message, parent);
    if (m.error) {
      // Its text is the agent's own English wording; the German message
      // follows with the result. What the failed response had streamed
      // is no answer.
      if (!parent) this.takeBackResponse();
      this.assistantError = m.error;
      return;
    }
    const content = Array.isArray(message.content) ? message.content : [];
    for (const block of content) {
      if (block?.type === 'text' && !parent && !this.streamed.has(message.id)) {
        this.showText(block.text, true);
      } else if (block?.type === 'tool_use') {
        this.toolStarted(block, parent);
      }
    }
  }

  // One event per request to the agent service, timed from when the agent
  // it serves sent its request (the turn's start, a sub-agent's start, or
  // the return of its last tool results).
  countApiCall(message, parent) {
    if (!message.id || this.counted.has(message.id) || message.model === '<synthetic>') return;
    this.counted.add(message.id);
    const agent = parent ?? this.id;
    const since = this.callStarted.get(agent) ?? this.startedAt;
    emit('monitor', {
      type: 'api',
      summary: `API-Aufruf ${message.model ?? this.model}`,
      details: { model: message.model ?? null, messageId: message.id, usage: message.usage ?? null },
      agentId: agent,
      durationMs: Math.max(0, Date.now() - since)
    });
  }

  toolStarted(block, parent) {
    if (typeof block.id !== 'string' || this.seenToolUses.has(block.id)) return;
    this.seenToolUses.add(block.id);
    const input = block.input ?? {};
    if (SUBAGENT_TOOLS.includes(block.name)) {
      const type = typeof input.subagent_type === 'string' && input.subagent_type ? input.subagent_type : 'general-purpose';
      this.subagents.set(block.id, parent ?? this.id);
      if (!parent && this.openResponse !== null) this.responseCalls.push(block.id);
      this.callStarted.set(block.id, Date.now());
      emit('subagent-started', {
        id: block.id,
        parentAgentId: parent ?? this.id,
        type,
        task: typeof input.description === 'string' ? input.description : '',
        model: input.model ?? MODES[this.mode].agents[type]?.model ?? this.model
      });
      return;
    }
    this.tools.set(block.id, block.name);
    if (!parent && this.openResponse !== null) this.responseCalls.push(block.id);
    emit('tool-start', { id: block.id, tool: block.name, input, agentId: parent ?? this.id });
  }

  toolResults(m) {
    const content = Array.isArray(m.message?.content) ? m.message.content : [];
    let any = false;
    for (const block of content) {
      if (block?.type !== 'tool_result') continue;
      any = true;
      const id = block.tool_use_id;
      const success = block.is_error !== true;
      if (this.subagents.has(id)) {
        // Only the launch of a background sub-agent has come back; it
        // works on, and its own tool calls are still to come.
        if (this.background.has(id) && success) continue;
        this.subagentStopped(id, success);
      } else if (this.tools.has(id)) {
        const tool = this.tools.get(id);
        this.tools.delete(id);
        emit('tool-end', { id, tool, output: outputText(block.content), success });
      }
    }
    if (any) this.callStarted.set(m.parent_tool_use_id || this.id, Date.now());
    // Tools ran: the response that asked for them was whole.
    if (any && !m.parent_tool_use_id) this.openResponse = null;
  }

  // The agent's reports on a sub-agent it runs as a task: whether it went to
  // the background, and its end.
  task(m) {
    const known = typeof m.task_id === 'string' ? this.taskTools.get(m.task_id) : undefined;
    const id = typeof m.tool_use_id === 'string' && m.tool_use_id ? m.tool_use_id : known;
    if (!id) return;
    if (typeof m.task_id === 'string') this.taskTools.set(m.task_id, id);
    if (!this.subagents.has(id)) return;
    if (m.subtype === 'task_started' && m.is_backgrounded === true) this.background.add(id);
    else if (m.subtype === 'task_updated' && m.patch?.is_backgrounded === true) this.background.add(id);
    else if (m.subtype === 'task_notification') this.subagentStopped(id, m.status === 'completed');
  }

  subagentStopped(id, success) {
    this.subagents.delete(id);
    this.background.delete(id);
    emit('subagent-stopped', { id, success });
  }

  finished(m) {
    const text = typeof m.result === 'string' && m.result ? m.result : (m.errors ?? []).join('; ');
    if (m.is_error && this.resuming && !this.sawOutput && UNKNOWN_SESSION.test(text)) {
      this.resumeUnknown = true;
      return;
    }
    this.result = m;
    if (m.is_error || m.subtype !== 'success') {
      this.showError(
        describeFailure({ apiError: m.api_error, assistantError: this.assistantError, status: m.api_error_status, text }),
        text || String(m.subtype)
      );
    }
  }

  // Takes back the main agent's open response, which the agent abandoned to
  // try again: the tool calls it announced never run, and the page gets the
  // answer as it stands without its text.
  takeBackResponse() {
    if (this.openResponse === null) return;
    this.openResponse = null;
    if (typeof this.streamingMessage === 'string') this.streamed.delete(this.streamingMessage);
    if (this.closed) return;
    for (const id of this.responseCalls) {
      if (this.tools.has(id)) {
        emit('tool-end', { id, tool: this.tools.get(id), success: false });
        this.tools.delete(id);
      } else if (this.subagents.has(id)) {
        emit('subagent-stopped', { id, success: false });
        this.subagents.delete(id);
      }
    }
    this.responseCalls = [];
    if (this.text.length <= this.responseStart) return;
    this.text = this.text.slice(0, this.responseStart);
    emit('text-reset', { agentId: this.id, text: this.text });
  }

  showText(piece, startsBlock) {
    if (typeof piece !== 'string' || piece === '' || this.closed) return;
    if (startsBlock && this.text) {
      const sep = this.text.endsWith('\n\n') ? '' : this.text.endsWith('\n') ? '\n' : '\n\n';
      piece = sep + piece;
    }
    this.text += piece;
    emit('text', { text: piece, agentId: this.id });
  }

  // One German message per turn; the agent's own words go to the monitor.
  showError(message, raw) {
    if (this.errorShown || this.closed) return;
    this.errorShown = true;
    this.showText(message, true);
    emit('monitor', {
      type: 'error',
      summary: firstLine(message),
      details: { modell: this.model, sitzung: this.sessionId ?? null },
      agentId: this.id,
      error: raw ? String(raw) : message
    });
  }

  // Ends whatever is still open, the sub-agents and tools a failed or
  // stopped turn left behind first.
  closeOpen() {
    for (const [id, tool] of this.tools) emit('tool-end', { id, tool, success: false });
    this.tools.clear();
    for (const id of this.subagents.keys()) emit('subagent-stopped', { id, success: false });
    this.subagents.clear();
  }

  finish() {
    if (this.closed) return;
    if (!this.result && !this.errorShown) {
      this.showError(
        this.assistantError ? describeFailure({ assistantError: this.assistantError }) : MESSAGES.empty,
        this.assistantError ?? 'kein Ergebnis'
      );
    }
    this.closeOpen();
    const { cost, costTotal, usage } = this.spending();
    emit('result', {
      session_id: this.sessionId,
      cost,
      costTotal,
      tokens: { input: inputTokens(usage), output: Number.isFinite(usage?.output_tokens) ? usage.output_tokens : 0 },
      model: this.model,
      text: this.text
    });
    emit('agent-stopped', { id: this.id, success: !this.errorShown });
    emit('all-stopped', {});
    this.closed = true;
  }

  // What this turn cost. The agent reports the conversation's running total
  // (resumed, it goes on from what its transcript saved), so the turn's own
  // cost is the step from the baseline; its token usage is the turn's own.
  // A turn without an answer books nothing and leaves the baseline as it
  // was, so whatever it spent counts with the next answer, once; a failed
  // result may carry a zeroed total, which must not become the baseline.
  // A total below the baseline with an answer means the agent's count began
  // anew (a conversation whose transcript kept no total): all of it is new.
  // Without a baseline (a conversation stored before baselines were, or
  // taken over from elsewhere) the turn's share cannot be told apart from
  // the conversation's earlier cost: it books nothing rather than all of
  // that again, and its total becomes the baseline.
  spending() {
    const total = amount(this.result?.total_cost_usd);
    if (!this.result || this.errorShown || total === undefined) {
      return { cost: 0, costTotal: this.costBaseline ?? null, usage: undefined };
    }
    if (this.costBaseline === undefined) return { cost: 0, costTotal: total, usage: this.result.usage };
    // Rounded below any price step: a difference of two sums must not show
    // as 0.0053000000000000004.
    const cost = Math.round((total >= this.costBaseline ? total - this.costBaseline : total) * 1e12) / 1e12;
    return { cost, costTotal: total, usage: this.result.usage };
  }

  // Stop: the turn ends now, and nothing the agent still sends is shown.
  stop() {
    if (this.closed) return;
    this.closed = true;
    this.halt();
    this.closeOpen();
    if (this.started) emit('agent-stopped', { id: this.id, success: false, stopped: true });
    emit('all-stopped', {});
  }

  // Ends the agent's work. The abort alone leaves the agent program a grace
  // time in which a retry it had planned still goes out and its answer
  // lands in the conversation the user saw end; closing the query ends the
  // program now.
  halt() {
    this.abort.abort();
    try {
      this.query?.close?.();
    } catch (e) {
      diagnose(`⚠️ Agent nicht beendet: ${e?.message ?? e}`);
    }
  }

  // A fault of the bridge itself inside the turn.
  crash(error) {
    diagnose(`⚠️ Fehler in der Bridge: ${error?.stack ?? error}`);
    if (this.closed) return;
    this.showError(describeCrash(error), String(error?.message ?? error));
    this.finish();
  }
}
