// The conversation's working state of this window: one observable store per
// item, the functions that change them consistently, and the conversion of
// messages and monitor events to and from their stored records. Each window
// has its own copy; windows share nothing but commands and events.
import { derived, get, writable } from 'svelte/store';
import { invoke, isLeader } from '$lib/api';
import { newId } from '$lib/ids';
import { log } from '$lib/log';
import { parseTime, toIsoUtc } from '$lib/time';

export type Role = 'user' | 'assistant' | 'system';
// The known types, and any other the agent starts ("handlanger",
// "general-purpose"), kept as it named it.
export type AgentType = 'main' | 'explore' | 'plan' | 'bash' | 'code' | 'test' | 'review' | (string & {});
export type AgentStatus = 'active' | 'stopped' | 'waiting' | 'idle';
export type ToolStatus = 'running' | 'completed' | 'failed';
export type ProcessingPhase = 'idle' | 'thinking' | 'streaming' | 'tool-use' | 'subagent';

export interface PageMessage {
	id: string;
	role: Role;
	content: string;
	timestamp: Date;
	model?: string;
	agentId?: string;
	queued?: boolean;
	// What an answer waits for (the agent's service asked to try again
	// later); page-only, never stored.
	status?: string;
}

export interface PageToolCall {
	id: string;
	agentId: string;
	tool: string;
	args: unknown;
	status: ToolStatus;
	startedAt: Date;
	completedAt?: Date;
	result?: unknown;
}

export interface PageAgent {
	id: string;
	type: AgentType;
	status: AgentStatus;
	task: string;
	startedAt: Date;
	// When it stopped: its run time ends there.
	endedAt?: Date;
	toolCalls: PageToolCall[];
	parentAgentId?: string;
	depth: number;
	model?: string;
}

export interface PageMonitorEvent {
	id: string;
	timestamp: Date;
	type: string;
	summary: string;
	details: unknown;
	agentId?: string;
	durationMs?: number;
	error?: string;
}

export interface SessionStats {
	totalTokensIn: number;
	totalTokensOut: number;
	totalCost: number;
	messageCount: number;
}

export interface ContextUsage {
	inputTokens: number;
	outputTokens: number;
	contextLimit: number;
}

export interface StickyContextInfo {
	loaded: boolean;
	entries: number;
	estimatedTokens: number;
	hasUserInfo: boolean;
	hasProject: boolean;
	credentialsCount: number;
	rulesCount: number;
}

export interface CurrentTool {
	tool: string;
	input: unknown;
}

// The stored forms keep the native side's field names.
export interface ChatMessageRecord {
	id: string;
	session_id: string;
	role: string;
	content: string;
	model: string | null;
	agent_id: string | null;
	timestamp: string;
}

export interface MonitorEventRecord {
	id: string;
	timestamp: string;
	event_type: string;
	summary: string;
	details: string | null;
	agent_id: string | null;
	session_id: string | null;
	duration_ms: number | null;
	error: string | null;
}

export const messages = writable<PageMessage[]>([]);
export const currentSessionId = writable<string | null>(null);
export const currentInput = writable('');
export const isProcessing = writable(false);
export const processingPhase = writable<ProcessingPhase>('idle');
export const currentTool = writable<CurrentTool | null>(null);
export const messageQueue = writable<string[]>([]);
export const agents = writable<PageAgent[]>([]);
export const allToolCalls = writable<PageToolCall[]>([]);
export const selectedAgentId = writable<string | null>(null);
export const agentMode = writable('solo');
export const currentModel = writable('');
export const sessionStats = writable<SessionStats>(zeroStats());
export const contextUsage = writable<ContextUsage>({ inputTokens: 0, outputTokens: 0, contextLimit: 200000 });
export const stickyContextInfo = writable<StickyContextInfo | null>(null);
export const activeKnowledgeHints = writable<unknown[]>([]);
export const chatDetached = writable(false);
export const monitorEvents = writable<PageMonitorEvent[]>([]);
export const monitorFilter = writable('all');
export const monitorAutoScroll = writable(true);
export const selectedMonitorEventId = writable<string | null>(null);
export const updateDialogOpen = writable(false);
export const updateCheckManual = writable(false);

export function zeroStats(): SessionStats {
	return { totalTokensIn: 0, totalTokensOut: 0, totalCost: 0, messageCount: 0 };
}

// Multiplied before dividing: 121000 of 200000 is exactly 60.5 and rounds up.
// The context figure belongs to the session whose answer measured it:
// another session, new or resumed, shows none until its own first answer.
let measuredIn: string | null = null;
currentSessionId.subscribe((id) => {
	if (id === measuredIn) return;
	measuredIn = id;
	contextUsage.update((u) => (u.inputTokens === 0 && u.outputTokens === 0 ? u : { ...u, inputTokens: 0, outputTokens: 0 }));
});

export const contextPercent = derived(contextUsage, (u) =>
	u.contextLimit > 0 ? Math.round((u.inputTokens * 100) / u.contextLimit) : 0
);

export const recentToolCalls = derived(allToolCalls, (calls) => calls.slice(-50).reverse());

export const agentCount = derived(agents, (list) => ({
	total: list.length,
	active: list.filter((a) => a.status === 'active').length,
	waiting: list.filter((a) => a.status === 'waiting').length,
	idle: list.filter((a) => a.status === 'idle').length,
	mainAgents: list.filter((a) => a.parentAgentId === undefined).length,
	subAgents: list.filter((a) => a.parentAgentId !== undefined).length
}));

export interface AgentNode {
	agent: PageAgent;
	children: AgentNode[];
}

export const agentTree = derived(agents, (list) => {
	// Agents may share an id (each start is appended), so a branch could
	// lead back to itself; an agent already on the path is not descended into.
	const node = (agent: PageAgent, path: Set<PageAgent>): AgentNode => {
		const below = new Set(path).add(agent);
		return {
			agent,
			children: list.filter((a) => a.parentAgentId === agent.id && !below.has(a)).map((a) => node(a, below))
		};
	};
	return list.filter((a) => a.parentAgentId === undefined).map((a) => node(a, new Set()));
});

export const filteredMonitorEvents = derived([monitorEvents, monitorFilter], ([events, filter]) =>
	filter === 'all' ? events : events.filter((e) => e.type === filter)
);

export const monitorStats = derived(monitorEvents, (events) => {
	const last = events.slice(-100);
	const api = last.filter((e) => e.type === 'api');
	const latency = api.reduce((sum, e) => sum + (e.durationMs ?? 0), 0);
	return {
		apiCalls: api.length,
		errors: last.filter((e) => e.type === 'error').length,
		avgLatencyMs: api.length ? Math.round(latency / api.length) : 0,
		totalEvents: events.length
	};
});

export const monitorTypeIcons: Record<string, string> = {
	api: '🔵',
	hook: '🟢',
	tool: '🟡',
	mcp: '🟣',
	agent: '🟠',
	error: '🔴',
	debug: '⚪'
};

const MAX_MONITOR_EVENTS = 1000;

// ----- messages -----

export function addMessage(role: Role, content: string, agentId?: string): PageMessage {
	const message: PageMessage = { id: newId(), role, content, timestamp: new Date() };
	if (agentId !== undefined) message.agentId = agentId;
	messages.update((list) => [...list, message]);
	return message;
}

export function setMessages(records: ChatMessageRecord[]): void {
	messages.set(records.map(fromChatMessageRecord));
}

export function resetConversation(): void {
	agents.set([]);
	allToolCalls.set([]);
	messages.set([]);
	isProcessing.set(false);
}

// Drops the texts waiting to be sent, from the queue and from the chat.
export function dropQueue(): void {
	messageQueue.set([]);
	messages.update((list) => list.filter((m) => !m.queued));
}

export function toChatMessageRecord(message: PageMessage, sessionId: string): ChatMessageRecord {
	return {
		id: message.id,
		session_id: sessionId,
		role: message.role,
		content: message.content,
		model: message.model || null,
		agent_id: message.agentId || null,
		timestamp: toIsoUtc(message.timestamp)
	};
}

// The messages as they were read from the store, unchanged since: one of
// them may leave the chat list and be read again.
const readFromStore = new WeakSet<PageMessage>();

export function isAsRead(message: PageMessage): boolean {
	return readFromStore.has(message);
}

export function fromChatMessageRecord(record: ChatMessageRecord): PageMessage {
	const message: PageMessage = {
		id: record.id,
		role: record.role as Role,
		content: record.content,
		timestamp: parseTime(record.timestamp)
	};
	readFromStore.add(message);
	if (record.model) message.model = record.model;
	if (record.agent_id) message.agentId = record.agent_id;
	return message;
}

// ----- agents and tool calls -----

export interface AgentOptions {
	id?: string;
	parentAgentId?: string;
	model?: string;
}

export function addAgent(type: AgentType, task: string, options: AgentOptions = {}): string {
	const id = options.id ?? newId();
	const list = get(agents);
	const parent =
		options.parentAgentId === undefined ? undefined : list.find((a) => a.id === options.parentAgentId);
	const agent: PageAgent = {
		id,
		type,
		status: 'active',
		task,
		startedAt: new Date(),
		toolCalls: [],
		depth: parent ? parent.depth + 1 : 0
	};
	if (options.parentAgentId !== undefined) agent.parentAgentId = options.parentAgentId;
	if (options.model !== undefined) agent.model = options.model;
	agents.set([...list, agent]);
	return id;
}

export function addSubagent(
	parentId: string | undefined,
	type: AgentType,
	task: string,
	options: Omit<AgentOptions, 'parentAgentId'> = {}
): string {
	return addAgent(type, task, { ...options, parentAgentId: parentId });
}

export function setAgentStatus(id: string | undefined, status: AgentStatus): void {
	agents.update((list) => list.map((a) => (a.id === id ? withStatus(a, status) : a)));
}

// A stop ends the run time once; another status lets it run again.
export function withStatus(agent: PageAgent, status: AgentStatus, at = new Date()): PageAgent {
	if (status === 'stopped') return agent.status === 'stopped' ? agent : { ...agent, status, endedAt: at };
	const next = { ...agent, status };
	delete next.endedAt;
	return next;
}

export function addToolCall(agentId: string, tool: string, args: unknown, id?: string): string {
	const call: PageToolCall = {
		id: id ?? newId(),
		agentId,
		tool,
		args,
		status: 'running',
		startedAt: new Date()
	};
	allToolCalls.update((list) => [...list, call]);
	agents.update((list) =>
		list.map((a) => (a.id === agentId ? { ...a, toolCalls: [...a.toolCalls, call] } : a))
	);
	return call.id;
}

export function completeToolCall(id: string | undefined, result: unknown, failed: boolean): void {
	const completedAt = new Date();
	const status: ToolStatus = failed ? 'failed' : 'completed';
	const done = (c: PageToolCall): PageToolCall => (c.id === id ? { ...c, status, completedAt, result } : c);
	allToolCalls.update((list) => (list.some((c) => c.id === id) ? list.map(done) : list));
	agents.update((list) =>
		list.map((a) => (a.toolCalls.some((c) => c.id === id) ? { ...a, toolCalls: a.toolCalls.map(done) } : a))
	);
}

const AGENT_TYPES: Record<string, AgentType> = {
	main: 'main',
	'Main Agent': 'main',
	Main: 'main',
	explore: 'explore',
	Explore: 'explore',
	plan: 'plan',
	Plan: 'plan',
	bash: 'bash',
	Bash: 'bash',
	code: 'code',
	Code: 'code',
	implement: 'code',
	test: 'test',
	Test: 'test',
	review: 'review',
	Review: 'review'
};

// The known spellings of a type in one form; any other type stays as the
// agent named it, so that a sub-agent shows what was started.
export function normalizeAgentType(name: string): AgentType {
	return Object.hasOwn(AGENT_TYPES, name) ? AGENT_TYPES[name] : name;
}

// ----- monitor events -----

export interface MonitorExtra {
	agentId?: string;
	durationMs?: number;
	error?: string;
}

// Adds the event to this window's list and, in the window that stores for
// all (see isLeader), to the database without waiting.
export function addMonitorEvent(type: string, summary: string, details?: unknown, extra: MonitorExtra = {}): string {
	const event: PageMonitorEvent = {
		id: newId(),
		timestamp: new Date(),
		type,
		summary,
		details: details ?? {}
	};
	if (extra.agentId !== undefined) event.agentId = extra.agentId;
	if (extra.durationMs !== undefined) event.durationMs = extra.durationMs;
	if (extra.error !== undefined) event.error = extra.error;
	monitorEvents.update((list) => [...list, event].slice(-MAX_MONITOR_EVENTS));
	if (isLeader()) {
		saveMonitorEvent(event).catch((e) => log.warn('Monitor-Event konnte nicht gespeichert werden:', e));
	}
	return event.id;
}

export function toMonitorEventRecord(event: PageMonitorEvent): MonitorEventRecord {
	return {
		id: event.id,
		timestamp: toIsoUtc(event.timestamp),
		event_type: event.type,
		summary: event.summary,
		details: JSON.stringify(event.details ?? {}),
		agent_id: event.agentId ?? null,
		session_id: null,
		// The store keeps whole milliseconds.
		duration_ms: event.durationMs === undefined ? null : Math.round(event.durationMs),
		error: event.error ?? null
	};
}

export function fromMonitorEventRecord(record: MonitorEventRecord): PageMonitorEvent {
	const event: PageMonitorEvent = {
		id: record.id,
		timestamp: parseTime(record.timestamp),
		type: record.event_type,
		summary: record.summary,
		details: record.details ? JSON.parse(record.details) : {}
	};
	if (record.agent_id !== null && record.agent_id !== undefined) event.agentId = record.agent_id;
	if (record.duration_ms !== null && record.duration_ms !== undefined) event.durationMs = record.duration_ms;
	if (record.error !== null && record.error !== undefined) event.error = record.error;
	return event;
}

export async function saveMonitorEvent(event: PageMonitorEvent): Promise<void> {
	await invoke('save_monitor_event', { event: toMonitorEventRecord(event) });
}

export async function loadMonitorEvents(limit = 500): Promise<void> {
	try {
		// Records that arrive while the stored ones are read stay, after them.
		const before = new Set(get(monitorEvents));
		const records = await invoke<MonitorEventRecord[]>('load_monitor_events', { limit });
		const events = [...records].reverse().map(fromMonitorEventRecord);
		const loaded = new Set(events.map((e) => e.id));
		monitorEvents.update((now) => [...events, ...now.filter((e) => !before.has(e) && !loaded.has(e.id))]);
		log.info(`📊 ${events.length} Monitor-Events aus DB geladen`);
	} catch (e) {
		log.error('Fehler beim Laden der Monitor-Events:', e);
	}
}

export async function clearMonitorEvents(): Promise<void> {
	monitorEvents.set([]);
	selectedMonitorEventId.set(null);
	try {
		const count = await invoke<number>('clear_all_monitor_events');
		log.info(`🗑️ ${count} Monitor-Events aus DB gelöscht`);
	} catch (e) {
		log.warn('Monitor-Events konnten nicht aus DB gelöscht werden:', e);
	}
}
