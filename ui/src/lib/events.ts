// Follows the agent through the native side's events: every window keeps its
// own stores up to date, but only the leading window (the one showing the
// chat: "chat-detached" while it exists, else "main", else "presentation")
// makes the calls that store or trigger something, so that each of them
// happens once per event however many windows are open.
import { get } from 'svelte/store';
import { invoke, isLeader, listen, type Unlisten } from '$lib/api';
import { newId } from '$lib/ids';
import { log } from '$lib/log';
import { firstChars } from '$lib/text';
import {
	activeKnowledgeHints,
	addAgent,
	addMonitorEvent,
	addSubagent,
	addToolCall,
	agentMode,
	agents,
	allToolCalls,
	completeToolCall,
	contextUsage,
	currentModel,
	currentSessionId,
	currentTool,
	isProcessing,
	loadMonitorEvents,
	messages,
	normalizeAgentType,
	processingPhase,
	sessionStats,
	setAgentStatus,
	toChatMessageRecord,
	type PageMessage
} from '$lib/stores';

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

// The assistant message that streamed text goes to, and its agent.
let openAnswer: { id: string; agentId: string } | null = null;

function closeAnswer(): void {
	openAnswer = null;
}

function notAwaited(call: Promise<unknown>, level: 'debug' | 'warn', text: string): void {
	call.catch((e) => log[level](text, e));
}

function fireHook(event: string, summary: unknown, failure: string): void {
	notAwaited(invoke('fire_hook', { event, summary: JSON.stringify(summary) }), 'debug', failure);
}

export async function saveChatMessage(message: PageMessage): Promise<void> {
	const sessionId = get(currentSessionId);
	if (!sessionId) return;
	try {
		await invoke('save_message', { message: toChatMessageRecord(message, sessionId) });
		log.info('💾 Nachricht gespeichert:', message.role);
	} catch (e) {
		log.error('Fehler beim Speichern der Nachricht:', e);
	}
}

export async function fetchSessionHints(projectName?: string): Promise<void> {
	try {
		const hints = await invoke('get_session_hints', { projectName: projectName ?? null });
		if (typeof hints !== 'string' || hints.length === 0) return;
		log.info('📋 Proaktive Session-Hints geladen:', hints.length, 'Bytes');
		const details = projectName ? { projectName, hintSize: hints.length } : { hintSize: hints.length };
		addMonitorEvent('hook', `Proaktive KB-Hints geladen (~${Math.ceil(hints.length / 4)} Token)`, details);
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
		addMonitorEvent('hook', `Auto-Pattern erstellt: KB #${id} (${count}x ${tool})`, {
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
		addMonitorEvent('error', `Bekanntes Problem: ${pattern.name}`, {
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
	const answer: PageMessage = { id: newId(), role: 'assistant', content: '', timestamp: new Date(), agentId };
	messages.update((list) => [...list, answer]);
	openAnswer = { id: answer.id, agentId };
}

function onAgentStopped(payload: unknown): void {
	const id = text(fields(payload), 'id');
	log.info('⏹️ Agent gestoppt:', id);
	setAgentStatus(id, 'stopped');
	// A sub-agent's stop must not close the answer of the agent it works for.
	if (openAnswer && openAnswer.agentId === id) closeAnswer();
	if (!get(agents).some((a) => a.status === 'active')) isProcessing.set(false);
}

function stopEveryAgent(): void {
	agents.update((list) => list.map((a) => (a.status === 'stopped' ? a : { ...a, status: 'stopped' })));
}

function onAllStopped(): void {
	log.info('⏹️ Alle Agents gestoppt');
	stopEveryAgent();
	isProcessing.set(false);
	currentTool.set(null);
	processingPhase.set('idle');
	closeAnswer();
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
	const agent = get(agents).find((a) => a.status === 'active');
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
let pending: { id: string; text: string } | null = null;
let flushScheduled = false;

export function flushPieces(): void {
	flushScheduled = false;
	const p = pending;
	pending = null;
	if (!p || !p.text) return;
	messages.update((list) => {
		const i = list.findIndex((m) => m.id === p.id);
		if (i < 0) return list;
		const next = list.slice();
		next[i] = { ...list[i], content: list[i].content + p.text };
		return next;
	});
}

function scheduleFlush(): void {
	if (flushScheduled) return;
	flushScheduled = true;
	// A hidden window gets no frames: the timer makes sure the text lands.
	const timer = setTimeout(flushPieces, 100);
	const frame = globalThis.requestAnimationFrame;
	if (typeof frame === 'function') {
		frame(() => {
			clearTimeout(timer);
			if (flushScheduled) flushPieces();
		});
	} else {
		clearTimeout(timer);
		setTimeout(flushPieces, 0);
	}
}

function onClaudeText(payload: unknown): void {
	processingPhase.set('streaming');
	const piece = text(fields(payload), 'text');
	if (!openAnswer || piece === undefined) return;
	const id = openAnswer.id;
	if (pending && pending.id !== id) flushPieces();
	if (pending) pending.text += piece;
	else pending = { id, text: piece };
	scheduleFlush();
}

async function onClaudeResult(payload: unknown): Promise<void> {
	const p = fields(payload);
	const cost = number(p, 'cost');
	const tokens = p.tokens !== null && typeof p.tokens === 'object' ? fields(p.tokens) : undefined;
	const model = text(p, 'model');
	const claudeSessionId = text(p, 'session_id');
	log.info('📊 Ergebnis:', cost === undefined ? '-' : `$${cost.toFixed(4)}`, p.tokens, model, claudeSessionId);

	if (openAnswer) {
		const id = openAnswer.id;
		const before = get(messages).find((m) => m.id === id);
		if (before) {
			const done: PageMessage = {
				...before,
				content: before.content.trim() ? before.content : (text(p, 'text') ?? '')
			};
			if (model) done.model = model;
			messages.update((list) => list.map((m) => (m.id === id ? done : m)));
			if (done.content.trim() && isLeader()) await saveChatMessage(done);
		}
	}

	if (model) currentModel.set(model);

	const sessionId = get(currentSessionId);
	if (claudeSessionId && sessionId && isLeader()) {
		try {
			await invoke('set_claude_session_id', { sessionId, claudeSessionId });
			log.info('🔗 Claude Session-ID gespeichert:', claudeSessionId);
		} catch (e) {
			log.warn('Claude Session-ID konnte nicht gespeichert werden:', e);
		}
	}

	if (tokens || (cost !== undefined && cost !== 0)) {
		const input = (tokens && number(tokens, 'input')) ?? 0;
		const output = (tokens && number(tokens, 'output')) ?? 0;
		sessionStats.update((s) => ({
			totalTokensIn: s.totalTokensIn + input,
			totalTokensOut: s.totalTokensOut + output,
			totalCost: s.totalCost + (cost ?? 0),
			messageCount: s.messageCount + 1
		}));
		if (input !== 0) contextUsage.update((u) => ({ ...u, inputTokens: input, outputTokens: output }));
		// Read again: the session may have changed while the calls above ran.
		const current = get(currentSessionId);
		if (current && isLeader()) {
			const s = get(sessionStats);
			notAwaited(
				invoke('update_session_stats', {
					sessionId: current,
					tokenInput: s.totalTokensIn,
					tokenOutput: s.totalTokensOut,
					costUsd: s.totalCost,
					messageCount: s.messageCount
				}),
				'warn',
				'Session-Stats speichern fehlgeschlagen:'
			);
		}
	}
}

function onAgentsStopped(): void {
	log.info('🛑 STOPP-Signal empfangen');
	closeAnswer();
	stopEveryAgent();
	allToolCalls.set([]);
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
	['monitor', onMonitor]
];

// Nothing a payload holds may end the page: a handler's own fault is logged.
function guarded(name: string, handler: (payload: unknown) => void | Promise<void>) {
	return (payload: unknown) => {
		try {
			// Every other event sees the text that came before it.
			if (name !== 'claude-text') flushPieces();
			Promise.resolve(handler(payload)).catch((e) => log.error(`Fehler im Event-Handler ${name}:`, e));
		} catch (e) {
			log.error(`Fehler im Event-Handler ${name}:`, e);
		}
	};
}

export async function initEventListeners(): Promise<void> {
	log.info('🎧 Initialisiere Event-Listener...');
	cleanupEventListeners();
	const mine = generation;
	await loadMonitorEvents(500);
	for (const [name, handler] of HANDLERS) {
		if (mine !== generation) return;
		const run = guarded(name, handler);
		const end = await listen(name, (e) => run(e.payload));
		// Cleaned up while this subscription was being made.
		if (mine !== generation) {
			end();
			return;
		}
		subscriptions.push(end);
	}
	log.info('✅ Event-Listener initialisiert');
}

export function cleanupEventListeners(): void {
	generation++;
	const ends = subscriptions;
	subscriptions = [];
	for (const end of ends) end();
}
