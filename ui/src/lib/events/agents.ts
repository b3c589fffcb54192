// The agents, their sub-agents and their tool calls: who works, on what,
// and the stops that end a turn.
import { get } from 'svelte/store';
import { isLeader } from '$lib/api';
import { newId } from '$lib/ids';
import { log } from '$lib/log';
import {
	addAgent,
	addMessage,
	addSubagent,
	addToolCall,
	agentMode,
	agents,
	completeToolCall,
	currentTool,
	isProcessing,
	messages,
	normalizeAgentType,
	processingPhase,
	setAgentStatus,
	withStatus,
	type PageMessage
} from '$lib/stores';
import { beginTurn, openTurn, shows } from '$lib/turns';
import { closeAnswer, closeTurn } from './answer';
import { loadToolHints } from './hints';
import { detectIssue, trackError } from './monitor';
import { fields, fireHook, outputText, text } from './shared';

export function onAgentStarted(payload: unknown): void {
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

export function onAgentStopped(payload: unknown): void {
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

export function onAllStopped(): void {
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
export function onBridgeEnded(payload: unknown): void {
	log.warn('⚠️ Bridge beendet');
	onAllStopped();
	addMessage('system', bridgeEndedText(payload));
}

export function onSubagentStarted(payload: unknown): void {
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

export function onSubagentStopped(payload: unknown): void {
	const p = fields(payload);
	const id = text(p, 'id');
	log.info('⏹️ Subagent gestoppt:', id, p.success === true ? 'OK' : 'FEHLER');
	setAgentStatus(id, 'stopped');
}

export async function onToolStart(payload: unknown): Promise<void> {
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
	await loadToolHints(tool, input);
}

export function onToolEnd(payload: unknown): void {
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

// The calls made so far stay in the activity tab; a stop ends the turn, not
// its record.
export function onAgentsStopped(): void {
	log.info('🛑 STOPP-Signal empfangen');
	closeTurn();
	stopEveryAgent();
	currentTool.set(null);
	processingPhase.set('idle');
	isProcessing.set(false);
}

export function onModeChanged(payload: unknown): void {
	const mode = text(fields(payload), 'mode');
	log.info('🔄 Agent-Modus geändert:', mode);
	if (mode !== undefined) agentMode.set(mode);
}
