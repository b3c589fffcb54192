// Follows the agent through the native side's events: every window keeps its
// own stores up to date, but only the leading window (the one showing the
// chat: "chat-detached" while it exists, else "main", else "presentation")
// makes the calls that store or trigger something, so that each of them
// happens once per event however many windows are open. What belongs to an
// agent turn is stored by the window that owns the turn (turns.ts), for the
// session the turn was sent for.
import { get } from 'svelte/store';
import { emit, invoke, isLeader, listen, type Unlisten } from '$lib/api';
import { isStored, saveMessage } from '$lib/chat/saving';
import { newId } from '$lib/ids';
import { log } from '$lib/log';
import { firstChars } from '$lib/text';
import {
	activeKnowledgeHints,
	addAgent,
	addMessage,
	addMonitorEvent,
	addSubagent,
	addToolCall,
	agentMode,
	agents,
	completeToolCall,
	contextUsage,
	currentSessionId,
	currentTool,
	isProcessing,
	loadMonitorEvents,
	messages,
	normalizeAgentType,
	processingPhase,
	sessionStats,
	setAgentStatus,
	withStatus,
	type PageMessage,
	type SessionStats
} from '$lib/stores';
import { beginTurn, endTurn, followLeadership, openTurn, shows, turnOrShown, type OpenAnswer, type Turn } from '$lib/turns';

type Payload = Record<string, unknown>;

// Payloads come from outside: a field of the wrong kind reads as missing.
function fields(payload: unknown): Payload {
	return payload !== null && typeof payload === 'object' && !Array.isArray(payload) ? (payload as Payload) : {};
}

function text(p: Payload, key: string): string | undefined {
	const v = p[key];
	return typeof v === 'string' ? v : undefined;
}

function number(p: Payload, key: string): number | undefined {
	const v = p[key];
	return typeof v === 'number' && Number.isFinite(v) ? v : undefined;
}

// Tool output is text; anything else the bridge sends is kept as its JSON.
function outputText(v: unknown): string {
	if (v === undefined || v === null) return '';
	return typeof v === 'string' ? v : JSON.stringify(v);
}

let subscriptions: Unlisten[] = [];
// Raised by each clean-up, so that a start-up still subscribing notices it.
let generation = 0;

// Closes the turn's open answer. What it holds and was not stored yet (an
// answer stopped before its result, or text that came after it) is stored
// as far as it came, by the window that owns the turn. An answer that got
// no text (stopped before the first word) leaves the chat: an empty bubble
// says nothing, and nothing is stored for it. A wait it showed is over.
function closeAnswer(t: Turn | null = openTurn()): void {
	const answer = t?.answer;
	if (!t || !answer) return;
	t.answer = null;
	if (pending === answer) flushPieces();
	if (answer.message.status !== undefined) {
		const { status: _, ...rest } = answer.message;
		answer.message = rest;
		replaceInList(rest);
	}
	if (!answer.message.content.trim()) {
		messages.update((list) => list.filter((m) => m.id !== answer.message.id));
		return;
	}
	if (t.owned && !isStored(answer.message)) {
		void saveChatMessage(answer.message, t.sessionId);
	}
}

// The agents went idle: the turn and its answer are over.
function closeTurn(): void {
	closeAnswer(endTurn());
}

// Replaces a message in the chat list, when it is still there.
function replaceInList(message: PageMessage): void {
	messages.update((list) =>
		list.some((m) => m.id === message.id) ? list.map((m) => (m.id === message.id ? message : m)) : list
	);
}

function notAwaited(call: Promise<unknown>, level: 'debug' | 'warn', text: string): void {
	call.catch((e) => log[level](text, e));
}

function fireHook(event: string, summary: unknown, failure: string): void {
	notAwaited(invoke('fire_hook', { event, summary: JSON.stringify(summary) }), 'debug', failure);
}

export async function saveChatMessage(message: PageMessage, sessionId = get(currentSessionId)): Promise<void> {
	if (await saveMessage(message, sessionId)) log.info('💾 Nachricht gespeichert:', message.role);
}

// Only the leading window derives these monitor records; they reach every
// window's store as a "monitor" event, which the leader stores once.
function shareMonitorEvent(type: string, summary: string, details: Payload): void {
	emit('monitor', { type, summary, details }).catch((e) => {
		log.warn('Monitor-Event nicht an alle Fenster gesendet:', e);
		addMonitorEvent(type, summary, details);
	});
}

export async function fetchSessionHints(projectName?: string): Promise<void> {
	try {
		const hints = await invoke('get_session_hints', { projectName: projectName ?? null });
		if (typeof hints !== 'string' || hints.length === 0) return;
		log.info('📋 Proaktive Session-Hints geladen:', hints.length, 'Bytes');
		const details = projectName ? { projectName, hintSize: hints.length } : { hintSize: hints.length };
		shareMonitorEvent('hook', `Proaktive KB-Hints geladen (~${Math.ceil(hints.length / 4)} Token)`, details);
	} catch (e) {
		log.debug('Proaktive Session-Hints nicht verfügbar:', e);
	}
}

// The key under which equal errors are counted: paths, UUID-like parts,
// numbers, white space and case do not matter.
export function hashError(errorText: string): string {
	const normal = errorText
		.slice(0, 200)
		.replace(/\/[A-Za-z0-9_/.-]+/g, '<PATH>')
		.replace(/[0-9a-fA-F]{8}-[0-9a-fA-F]{4}/g, '<UUID>')
		.replace(/[0-9]+/g, '<N>')
		.replace(/\s+/g, ' ')
		.trim()
		.toLowerCase();
	let h = 0;
	for (let i = 0; i < normal.length; i++) h = (Math.imul(h, 31) + normal.charCodeAt(i)) | 0;
	return `err_${Math.abs(h).toString(36)}`;
}

// Counts the error; its third occurrence without a knowledge entry becomes
// one. An entry that could not be saved is tried again the next time.
export async function trackError(errorText: string, tool: string): Promise<void> {
	try {
		const errorHash = hashError(errorText);
		const errorMessage = firstChars(errorText, 1000);
		const answer = await invoke<[number, number | null]>('track_error', { errorHash, errorMessage, tool });
		const [count, kbId] = answer;
		log.info(`📊 Fehler-Tracking: ${errorHash} → ${count}x (KB: ${kbId ?? 'noch nicht'})`);
		if (count < 3 || (kbId !== null && kbId !== undefined)) return;
		log.info(`🆕 Auto-Pattern: Fehler ${count}x aufgetreten, speichere in KB...`);
		const id = await invoke<number>('auto_save_error_pattern', {
			errorHash,
			errorMessage,
			tool,
			occurrenceCount: count
		});
		await invoke('set_error_kb_pattern', { errorHash, kbPatternId: id });
		shareMonitorEvent('hook', `Auto-Pattern erstellt: KB #${id} (${count}x ${tool})`, {
			errorHash,
			kbId: id,
			occurrenceCount: count,
			tool
		});
	} catch (e) {
		log.debug('Fehler-Tracking fehlgeschlagen:', e);
	}
}

async function detectIssue(output: string, tool: string, toolId: string | undefined): Promise<void> {
	try {
		const found = await invoke('detect_issue', { errorMessage: output, context: tool });
		if (found === null || typeof found !== 'object') return;
		const pattern = found as Payload;
		log.info('🔍 Bekanntes Problem erkannt:', pattern.name);
		shareMonitorEvent('error', `Bekanntes Problem: ${pattern.name}`, {
			patternId: pattern.id,
			beschreibung: pattern.description,
			loesung: pattern.new_approach,
			toolId,
			tool,
			fehlerAuszug: firstChars(output, 200)
		});
	} catch (e) {
		log.debug('Pattern-Detektion fehlgeschlagen:', e);
	}
}

function onBridgeReady(): void {
	log.info('✅ Bridge bereit');
}

async function onSessionCreated(payload: unknown): Promise<void> {
	const id = fields(payload).id;
	log.info('📂 Session-Created Event empfangen:', id);
	if (!isLeader()) return;
	fireHook('SessionStart', { sessionId: id }, 'Hook session-start fehlgeschlagen:');
	await fetchSessionHints();
}

function onAgentStarted(payload: unknown): void {
	const p = fields(payload);
	const type = text(p, 'type');
	log.info('🤖 Agent gestartet:', p.id, type);
	const agentId = addAgent(normalizeAgentType(type || 'main'), text(p, 'task') || 'Verarbeite...', {
		id: text(p, 'id'),
		model: text(p, 'model')
	});
	isProcessing.set(true);
	processingPhase.set('thinking');
	const t = beginTurn();
	closeAnswer(t);
	const answer: PageMessage = { id: newId(), role: 'assistant', content: '', timestamp: new Date(), agentId };
	// An answer for a session the user has left meanwhile is not shown here.
	if (shows(t)) messages.update((list) => [...list, answer]);
	t.answer = { message: answer, agentId };
}

function onAgentStopped(payload: unknown): void {
	const id = text(fields(payload), 'id');
	log.info('⏹️ Agent gestoppt:', id);
	setAgentStatus(id, 'stopped');
	// A sub-agent's stop must not close the answer of the agent it works for.
	if (openTurn()?.answer?.agentId === id) closeAnswer();
	if (!get(agents).some((a) => a.status === 'active')) {
		isProcessing.set(false);
		closeTurn();
	}
}

function stopEveryAgent(): void {
	const at = new Date();
	agents.update((list) => list.map((a) => withStatus(a, 'stopped', at)));
}

function onAllStopped(): void {
	log.info('⏹️ Alle Agents gestoppt');
	stopEveryAgent();
	isProcessing.set(false);
	currentTool.set(null);
	processingPhase.set('idle');
	closeTurn();
}

// The German notice for a bridge that ended, with its last error lines
// (a system message shows its text as it stands).
export function bridgeEndedText(payload: unknown): string {
	const raw = fields(payload).lines;
	const lines = Array.isArray(raw) ? raw.filter((l): l is string => typeof l === 'string') : [];
	const text = '⚠️ Die Agent-Bridge wurde beendet. Die nächste Nachricht startet sie neu.';
	return lines.length === 0 ? text : `${text}\n\nLetzte Meldungen der Bridge:\n${lines.join('\n')}`;
}

// The activity of earlier turns stays: only a new or another session starts
// with an empty one.
function onBridgeEnded(payload: unknown): void {
	log.warn('⚠️ Bridge beendet');
	onAllStopped();
	addMessage('system', bridgeEndedText(payload));
}

function onSubagentStarted(payload: unknown): void {
	const p = fields(payload);
	const parent = text(p, 'parentAgentId');
	const type = text(p, 'type');
	log.info('🤖 Subagent gestartet:', p.id, type, '(Parent:', parent, ')');
	processingPhase.set('subagent');
	addSubagent(parent, normalizeAgentType(type || 'explore'), text(p, 'task') || 'Subagent-Aufgabe', {
		id: text(p, 'id'),
		model: text(p, 'model')
	});
}

function onSubagentStopped(payload: unknown): void {
	const p = fields(payload);
	const id = text(p, 'id');
	log.info('⏹️ Subagent gestoppt:', id, p.success === true ? 'OK' : 'FEHLER');
	setAgentStatus(id, 'stopped');
}

async function onToolStart(payload: unknown): Promise<void> {
	const p = fields(payload);
	const tool = text(p, 'tool') ?? 'unknown';
	const input = p.input ?? {};
	log.info('🔧 Tool Start:', tool);
	currentTool.set({ tool, input });
	processingPhase.set('tool-use');
	// The call belongs to the agent that made it (a sub-agent's own calls to
	// it); without a known caller, to the first agent at work.
	const list = get(agents);
	const caller = text(p, 'agentId');
	const agent = list.find((a) => a.id === caller) ?? list.find((a) => a.status === 'active');
	if (agent) addToolCall(agent.id, tool, input, text(p, 'id'));
	if (isLeader()) fireHook('PreToolUse', { tool, input }, 'Hook pre-tool-use fehlgeschlagen:');

	const args: Record<string, unknown> = { tool };
	if (input !== null && typeof input === 'object') {
		const given = input as Payload;
		const command = text(given, 'command') || text(given, 'file_path');
		if (command) args.command = command;
	}
	try {
		const hints = await invoke('get_tool_hints', args);
		if (!Array.isArray(hints) || hints.length === 0) return;
		activeKnowledgeHints.set(hints);
		log.info('💡 Wissens-Hints geladen:', hints.map((h) => fields(h).title));
	} catch (e) {
		log.debug('Wissens-Hints nicht verfügbar:', e);
	}
}

function onToolEnd(payload: unknown): void {
	const p = fields(payload);
	const id = text(p, 'id');
	const succeeded = p.success === true;
	const output = outputText(p.output);
	const tool = text(p, 'tool') ?? 'unknown';
	log.info('✅ Tool Ende:', id, succeeded ? 'OK' : 'FEHLER');
	currentTool.set(null);
	processingPhase.set('thinking');
	completeToolCall(id, p.output, !succeeded);
	if (!isLeader()) return;
	fireHook('PostToolUse', { tool, success: succeeded, hasOutput: output.length > 0 }, 'Hook post-tool-use fehlgeschlagen:');
	if (succeeded || output.length === 0) return;
	void detectIssue(output, tool, id);
	void trackError(output, tool);
}

// Pieces arrive one event each, often thousands a second; the list changes
// once per frame with all of them, so the answer is drawn once per frame.
let pending: OpenAnswer | null = null;
let flushScheduled = false;
// How much of which answer the list shows.
let listed: { answer: OpenAnswer | null; length: number } = { answer: null, length: 0 };

// About what one frame converts and lays out without a stall that shows.
// More, as when a whole answer arrives at once, is revealed over the next
// frames; each shows all of the answer up to a line end.
export const REVEAL_PER_FRAME = 2000;
// A hidden window gets no frames: text that waits longer than this for one
// is shown whole, as nobody watches it being drawn.
const HIDDEN_AFTER_MS = 100;

// Where a frame's reveal of `text` from `shown` on ends: all of it when it
// fits the allowance, else after the last line feed within it, else at the
// allowance, never between the halves of a surrogate pair.
export function revealEnd(text: string, shown: number, allowance = REVEAL_PER_FRAME): number {
	if (text.length - shown <= allowance) return text.length;
	let end = shown + allowance;
	const line = text.lastIndexOf('\n', end - 1);
	if (line >= shown) return line + 1;
	const c = text.charCodeAt(end - 1);
	if (c >= 0xd800 && c <= 0xdbff) end--;
	return end;
}

function reveal(allowance: number): void {
	flushScheduled = false;
	const a = pending;
	if (!a) return;
	const text = a.message.content;
	const end = revealEnd(text, listed.answer === a ? listed.length : 0, allowance);
	listed = { answer: a, length: end };
	if (end >= text.length) {
		pending = null;
		replaceInList(a.message);
		return;
	}
	replaceInList({ ...a.message, content: text.slice(0, end) });
	scheduleFlush();
}

// All text so far into the list, as any other event must see it.
export function flushPieces(): void {
	reveal(Infinity);
}

// Raised by each schedule, so that a frame asked for by an earlier one
// does nothing.
let flushTicket = 0;

function scheduleFlush(): void {
	if (flushScheduled) return;
	flushScheduled = true;
	const mine = ++flushTicket;
	// Another event may have shown all of it meanwhile.
	const step = (allowance: number) => {
		if (flushScheduled && mine === flushTicket) reveal(allowance);
	};
	if (typeof requestAnimationFrame !== 'function') {
		setTimeout(() => step(Infinity), 0);
		return;
	}
	const hidden = setTimeout(() => step(Infinity), HIDDEN_AFTER_MS);
	requestAnimationFrame(() => {
		clearTimeout(hidden);
		step(REVEAL_PER_FRAME);
	});
}

function onClaudeText(payload: unknown): void {
	processingPhase.set('streaming');
	const piece = text(fields(payload), 'text');
	const answer = openTurn()?.answer;
	if (!answer || piece === undefined) return;
	// The answer itself is always whole; its entry in the list follows once
	// per frame. Text means the agent's service answers again: no more wait.
	const { status: _, ...rest } = answer.message;
	answer.message = { ...rest, content: answer.message.content + piece };
	if (pending && pending !== answer) flushPieces();
	pending = answer;
	scheduleFlush();
}

// The open answer of the agent an event names; an event without a name
// means the open answer.
function answerOf(p: Payload): OpenAnswer | null {
	const answer = openTurn()?.answer ?? null;
	const agentId = text(p, 'agentId');
	return answer && (agentId === undefined || agentId === answer.agentId) ? answer : null;
}

// An attempt was given up and is tried again: the answer is what stands
// now, without the given-up attempt's text, also where that text was
// received but not drawn yet.
function onTextReset(payload: unknown): void {
	const p = fields(payload);
	const answer = answerOf(p);
	const now = text(p, 'text');
	if (!answer || now === undefined) return;
	answer.message = { ...answer.message, content: now };
	if (pending === answer) pending = null;
	flushScheduled = false;
	listed = { answer, length: now.length };
	replaceInList(answer.message);
}

// The agent's service asked to wait (overloaded, too many requests): the
// open answer shows the German status line until text arrives or the turn
// ends; the next attempt's line replaces it.
function onRetry(payload: unknown): void {
	const p = fields(payload);
	const line = text(p, 'text');
	log.info('🔁 Neuer Versuch:', p.attempt, '/', p.maxRetries, p.status, line);
	const answer = answerOf(p);
	if (!answer || !line) return;
	answer.message = { ...answer.message, status: line };
	replaceInList(answer.message);
}

// The agent no longer knows the conversation it was asked to go on with.
export const SESSION_RESET_TEXT =
	'Der Agent kennt die bisherige Unterhaltung nicht mehr und beginnt eine neue – ohne die früheren Nachrichten.';

function onSessionReset(): void {
	log.warn('⚠️ Agent-Sitzung zurückgesetzt');
	addMessage('system', SESSION_RESET_TEXT);
}

// A note of the native side for the user, one line in the chat.
function onNotice(payload: unknown): void {
	const line = text(fields(payload), 'text');
	if (line?.trim()) addMessage('system', line);
}

function withResult(s: SessionStats, input: number, output: number, cost: number): SessionStats {
	return {
		totalTokensIn: s.totalTokensIn + input,
		totalTokensOut: s.totalTokensOut + output,
		totalCost: s.totalCost + cost,
		messageCount: s.messageCount + 1
	};
}

async function onClaudeResult(payload: unknown): Promise<void> {
	const p = fields(payload);
	const cost = number(p, 'cost');
	const tokens = p.tokens !== null && typeof p.tokens === 'object' ? fields(p.tokens) : undefined;
	const model = text(p, 'model');
	const claudeSessionId = text(p, 'session_id');
	log.info('📊 Ergebnis:', cost === undefined ? '-' : `$${cost.toFixed(4)}`, p.tokens, model, claudeSessionId);

	// The turn this result ends, or none: then it counts for the shown session.
	const t = turnOrShown();
	const answer = t.answer;
	if (answer) {
		const done: PageMessage = {
			...answer.message,
			content: answer.message.content.trim() ? answer.message.content : (text(p, 'text') ?? '')
		};
		if (model) done.model = model;
		delete done.status;
		answer.message = done;
		replaceInList(done);
		if (done.content.trim() && t.owned) await saveChatMessage(done, t.sessionId);
	}

	// The label keeps showing the chosen model: what a result reports is the
	// answer's, not the choice.

	if (claudeSessionId && t.sessionId && t.owned) {
		try {
			await invoke('set_claude_session_id', { sessionId: t.sessionId, claudeSessionId });
			log.info('🔗 Claude Session-ID gespeichert:', claudeSessionId);
		} catch (e) {
			log.warn('Claude Session-ID konnte nicht gespeichert werden:', e);
		}
	}

	if (tokens || (cost !== undefined && cost !== 0)) {
		const input = (tokens && number(tokens, 'input')) ?? 0;
		const output = (tokens && number(tokens, 'output')) ?? 0;
		// Whether the session is shown is judged now: the user may have
		// switched while the calls above ran.
		const shown = shows(t);
		const totals = withResult(shown ? get(sessionStats) : t.stats, input, output, cost ?? 0);
		t.stats = totals;
		if (shown) {
			sessionStats.set(totals);
			if (input !== 0) contextUsage.update((u) => ({ ...u, inputTokens: input, outputTokens: output }));
		}
		if (t.sessionId && t.owned) {
			notAwaited(
				invoke('update_session_stats', {
					sessionId: t.sessionId,
					tokenInput: totals.totalTokensIn,
					tokenOutput: totals.totalTokensOut,
					costUsd: totals.totalCost,
					messageCount: totals.messageCount
				}),
				'warn',
				'Session-Stats speichern fehlgeschlagen:'
			);
		}
	}
}

// The calls made so far stay in the activity tab; a stop ends the turn, not
// its record.
function onAgentsStopped(): void {
	log.info('🛑 STOPP-Signal empfangen');
	closeTurn();
	stopEveryAgent();
	currentTool.set(null);
	processingPhase.set('idle');
	isProcessing.set(false);
}

function onModeChanged(payload: unknown): void {
	const mode = text(fields(payload), 'mode');
	log.info('🔄 Agent-Modus geändert:', mode);
	if (mode !== undefined) agentMode.set(mode);
}

function onMonitor(payload: unknown): void {
	const p = fields(payload);
	addMonitorEvent(text(p, 'type') ?? '', text(p, 'summary') ?? '', p.details, {
		agentId: text(p, 'agentId'),
		durationMs: number(p, 'durationMs'),
		error: text(p, 'error')
	});
}

const HANDLERS: [string, (payload: unknown) => void | Promise<void>][] = [
	['bridge-ready', onBridgeReady],
	['session-created', onSessionCreated],
	['agent-started', onAgentStarted],
	['agent-stopped', onAgentStopped],
	['all-stopped', onAllStopped],
	['subagent-started', onSubagentStarted],
	['subagent-stopped', onSubagentStopped],
	['tool-start', onToolStart],
	['tool-end', onToolEnd],
	['claude-text', onClaudeText],
	['claude-result', onClaudeResult],
	['agents-stopped', onAgentsStopped],
	['mode-changed', onModeChanged],
	['monitor', onMonitor],
	['bridge-ended', onBridgeEnded],
	['claude-text-reset', onTextReset],
	['claude-retry', onRetry],
	['session-reset', onSessionReset],
	['notice', onNotice]
];

// Nothing a payload holds may end the page: a handler's own fault is logged.
function guarded(name: string, handler: (payload: unknown) => void | Promise<void>) {
	return (payload: unknown) => {
		try {
			// Every other event sees the text that came before it.
			// A reset replaces that text instead.
			if (name !== 'claude-text' && name !== 'claude-text-reset') flushPieces();
			Promise.resolve(handler(payload)).catch((e) => log.error(`Fehler im Event-Handler ${name}:`, e));
		} catch (e) {
			log.error(`Fehler im Event-Handler ${name}:`, e);
		}
	};
}

// The subscriptions are asked for together, and the stored monitor records
// read meanwhile: one round of answers, not one per event, before the start-up
// sends the first command that can cause an event. A subscription that fails
// ends the start-up with its failure; those made stay in the list.
export async function initEventListeners(): Promise<void> {
	log.info('🎧 Initialisiere Event-Listener...');
	cleanupEventListeners();
	const mine = generation;
	const loading = loadMonitorEvents(500);
	const made = HANDLERS.map(async ([name, handler]) => {
		const run = guarded(name, handler);
		const end = await listen(name, (e) => run(e.payload));
		// Cleaned up while this subscription was being made.
		if (mine !== generation) end();
		else subscriptions.push(end);
	});
	const results = await Promise.allSettled([loading, ...made]);
	if (mine !== generation) return;
	const failed = results.find((r): r is PromiseRejectedResult => r.status === 'rejected');
	if (failed) throw failed.reason;
	subscriptions.push(followLeadership());
	log.info('✅ Event-Listener initialisiert');
}

export function cleanupEventListeners(): void {
	generation++;
	const ends = subscriptions;
	subscriptions = [];
	for (const end of ends) end();
}
