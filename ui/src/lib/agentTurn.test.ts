// A turn with the real agent as the window lives it: stops while texts
// wait or while the agent's service makes it wait, attempts given up and
// tried again, sub-agents' calls, the chosen model, and what the chat and
// the session list count and show afterwards. A fake native side answers
// from small stand-in tables, and announces a stop before it answers, as
// the program does.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import { captureConsole, installFakeBridge, settle, type FakeBridge } from './testing';
import type { ChatMessageRecord } from './stores';

type Stores = typeof import('./stores');
type Dispatch = typeof import('./chat/dispatch');
type List = typeof import('./chat/messageList');
type Sessions = typeof import('./main/sessions');
type Layout = typeof import('./layout');
type Counts = typeof import('./chat/storedCounts');
type Saving = typeof import('./chat/saving');

let bridge: FakeBridge;
let S: Stores;
let W: Saving;
let D: Dispatch;
let L: List;
let M: Sessions;
let Y: Layout;
let C: Counts;
let ends: (() => void)[];
let stored: Map<string, ChatMessageRecord[]>;
let totals: Map<string, { costUsd: number; messageCount: number }>;

const MODELS = [
	{ id: 'haiku', name: 'Claude Haiku', description: 'Schnell & günstig' },
	{ id: 'sonnet', name: 'Claude Sonnet', description: 'Ausgewogen' },
	{ id: 'opus', name: 'Claude Opus', description: 'Leistungsstark' }
];

function record(id: string) {
	const t = totals.get(id);
	return {
		id,
		title: `Session ${id}`,
		claude_session_id: null,
		status: 'active',
		token_input: 0,
		token_output: 0,
		cost_usd: t?.costUsd ?? 0,
		message_count: t?.messageCount ?? 0,
		updated_at: '2026-03-05T08:00:00.000Z'
	};
}

const RESULT = { cost: 0.0053, tokens: { input: 40, output: 4 }, session_id: 'claude-A', model: 'haiku', text: '' };
const RETRY = (attempt: number) => ({
	agentId: 'ag',
	attempt,
	maxRetries: 10,
	delayMs: 8000,
	status: 529,
	text: `Dienst überlastet (529) – neuer Versuch ${attempt} von 10 in 8 s`
});

beforeEach(async () => {
	vi.resetModules();
	bridge = installFakeBridge();
	captureConsole();
	stored = new Map();
	totals = new Map();
	S = await import('./stores');
	D = await import('./chat/dispatch');
	L = await import('./chat/messageList');
	M = await import('./main/sessions');
	Y = await import('./layout');
	C = await import('./chat/storedCounts');
	W = await import('./chat/saving');
	const answer = (cmd: string, f: (a: Record<string, unknown>) => unknown) => bridge.answers.set(cmd, f);
	answer('load_monitor_events', () => []);
	answer('get_tool_hints', () => []);
	answer('send_message', () => 'Nachricht gesendet. Antwort folgt über Events.');
	answer('resume_session', (a) => record(a.id as string));
	answer('list_sessions', () => [record('A'), record('B')]);
	answer('get_active_session', () => record('A'));
	answer('save_message', (a) => {
		const m = a.message as ChatMessageRecord;
		const list = (stored.get(m.session_id) ?? []).filter((r) => r.id !== m.id);
		stored.set(m.session_id, [...list, m].sort((x, y) => x.timestamp.localeCompare(y.timestamp)));
		return null;
	});
	answer('load_messages', (a) => stored.get(a.sessionId as string) ?? []);
	answer('count_chat_messages', (a) =>
		Object.fromEntries(
			(a.sessionIds as string[]).map((id) => [
				id,
				(stored.get(id) ?? []).filter((m) => m.role === 'user' || m.role === 'assistant').length
			])
		)
	);
	answer('update_session_stats', (a) =>
		void totals.set(a.sessionId as string, { costUsd: a.costUsd as number, messageCount: a.messageCount as number })
	);
	answer('get_available_models', () => MODELS);
	answer('set_model', (a) => a.model);
	// The native stop announces itself before it answers.
	answer('stop_all_agents', () => {
		bridge.deliver('agents-stopped');
		return null;
	});
	ends = [];
});

afterEach(() => {
	ends.forEach((end) => end());
	vi.unstubAllGlobals();
	vi.restoreAllMocks();
});

// The window once started on session A, with the chat panel's watchers.
async function openWindow() {
	await Y.startUp(() => {});
	ends.push(L.watchList({ store: (m) => void W.saveMessage(m), estimate: () => {} }));
	ends.push(D.watchQueue());
	await settle();
	bridge.calls.length = 0;
}

async function events(...list: [string, unknown?][]) {
	for (const [name, payload] of list) bridge.deliver(name, payload);
	await settle();
}

async function type(text: string) {
	S.currentInput.set(text);
	await D.sendInput();
	await settle();
}

const sent = () => bridge.callsOf('send_message').map((a) => a.message);
const storedIn = (session: string) => (stored.get(session) ?? []).map((m) => `${m.role}:${m.content}`);
const shown = () => get(S.messages).map((m) => `${m.role}:${m.content}${m.queued ? ' (wartet)' : ''}`);
const openAnswer = () => get(S.messages).find((m) => m.role === 'assistant');
const endOfTurn: [string, unknown?][] = [['agent-stopped', { id: 'ag' }], ['all-stopped']];

// Esc anywhere in the window, or the stop button in the title bar.
const STOPS: [string, () => Promise<void> | undefined][] = [
	['Esc', () => Y.onKey({ key: 'Escape', defaultPrevented: false, preventDefault: () => {} })],
	['⏹', () => Y.stopAction()]
];

describe('a stop', () => {
	it.each([
		...STOPS.map(([key, stop]) => [key, 'while two texts wait behind an answer', 'text', stop] as const),
		...STOPS.map(([key, stop]) => [key, 'while the service makes the agent wait', 'retry', stop] as const),
		...STOPS.map(([key, stop]) => [key, 'before the first word', 'none', stop] as const)
	])('with %s %s sends nothing that waited and stores nothing unsent', async (_key, _when, before, stop) => {
		await openWindow();
		await type('Frage');
		await events(['agent-started', { id: 'ag' }]);
		if (before === 'text') await events(['claude-text', { text: 'Der Anfang' }]);
		if (before === 'retry') await events(['claude-retry', RETRY(1)]);
		await type('zweite');
		await type('dritte');
		expect(get(S.messageQueue)).toEqual(['zweite', 'dritte']);

		await stop();
		await settle();

		expect(sent()).toEqual(['Frage']);
		expect(get(S.messageQueue)).toEqual([]);
		expect(get(S.isProcessing)).toBe(false);
		const answer = before === 'text' ? ['assistant:Der Anfang'] : [];
		// No empty bubble, no wait shown any more, no waiting text.
		expect(shown()).toEqual(['user:Frage', ...answer]);
		expect(get(S.messages).some((m) => m.status !== undefined)).toBe(false);
		// Opened again, the session shows what was sent and answered only.
		expect(storedIn('A')).toEqual(['user:Frage', ...answer]);
		expect(get(C.storedCounts).A).toBe(1 + answer.length);

		// The window is idle and sends the next text at once.
		await type('danach');
		expect(sent()).toEqual(['Frage', 'danach']);
	});

	it('keeps the activity of the turns before it; another session starts empty', async () => {
		await openWindow();
		await type('Frage');
		await events(['agent-started', { id: 'ag' }], ['tool-start', { id: 't1', tool: 'Read', agentId: 'ag' }]);
		await Y.stopAction();
		await settle();
		expect(get(S.allToolCalls).map((c) => c.id)).toEqual(['t1']);
		await events(['bridge-ended', { lines: [] }]);
		expect(get(S.allToolCalls).map((c) => c.id)).toEqual(['t1']);
		await M.resumeSession('B');
		expect(get(S.allToolCalls)).toEqual([]);
	});
});

describe('an attempt given up and tried again', () => {
	it.each([
		['drawn', true],
		['received but not drawn yet', false]
	])('replaces the answer, with its text %s, and stores what the finished attempt said', async (_, drawFirst) => {
		await openWindow();
		await type('Frage');
		await events(['agent-started', { id: 'ag' }], ['claude-text', { text: 'Gilt. ' }]);
		bridge.deliver('claude-text', { text: 'Verworfen, halb' });
		if (drawFirst) await settle();
		bridge.deliver('claude-text-reset', { agentId: 'ag', text: 'Gilt. ' });
		await settle();
		expect(openAnswer()?.content).toBe('Gilt. ');

		await events(['claude-text', { text: 'Neu.' }], ['claude-result', { ...RESULT, text: 'Gilt. Neu.' }], ...endOfTurn);
		expect(shown()).toEqual(['user:Frage', 'assistant:Gilt. Neu.']);
		expect(storedIn('A')).toEqual(['user:Frage', 'assistant:Gilt. Neu.']);
	});

	it("leaves another agent's answer alone", async () => {
		await openWindow();
		await events(['agent-started', { id: 'ag' }], ['claude-text', { text: 'bleibt' }]);
		await events(['claude-text-reset', { agentId: 'anderer', text: '' }], ['claude-text-reset', { agentId: 'ag' }]);
		expect(openAnswer()?.content).toBe('bleibt');
	});
});

describe('the wait for the service', () => {
	it('shows the newest status line at the open answer until text arrives or the turn ends', async () => {
		await openWindow();
		await type('Frage');
		await events(['agent-started', { id: 'ag' }], ['claude-retry', RETRY(1)]);
		expect(openAnswer()?.status).toBe('Dienst überlastet (529) – neuer Versuch 1 von 10 in 8 s');
		await events(['claude-retry', RETRY(2)]);
		expect(openAnswer()?.status).toBe('Dienst überlastet (529) – neuer Versuch 2 von 10 in 8 s');
		await events(['claude-text', { text: 'Da bin ich.' }]);
		expect(openAnswer()?.status).toBeUndefined();
		expect(openAnswer()?.content).toBe('Da bin ich.');

		await events(['claude-retry', RETRY(3)], ['claude-result', RESULT], ...endOfTurn);
		expect(openAnswer()?.status).toBeUndefined();
		// The line is the window's, never stored.
		expect(bridge.callsOf('save_message').every((a) => !('status' in (a.message as object)))).toBe(true);
		expect(storedIn('A')).toEqual(['user:Frage', 'assistant:Da bin ich.']);
	});

	it('shows nothing without an open answer, and nothing for an empty line', async () => {
		await openWindow();
		await events(['claude-retry', RETRY(1)], ['agent-started', { id: 'ag' }], ['claude-retry', { agentId: 'ag', text: '' }]);
		expect(openAnswer()?.status).toBeUndefined();
	});
});

describe('sub-agents', () => {
	it("credit each call to the agent that made it, shown under the type that was started", async () => {
		const A = await import('./panels/activity');
		const G = await import('./panels/agents');
		await openWindow();
		await events(
			['agent-started', { id: 'ag', type: 'main' }],
			['tool-start', { id: 'task-1', tool: 'Task', agentId: 'ag' }],
			['subagent-started', { id: 'task-1', parentAgentId: 'ag', type: 'handlanger', task: 'Suchen' }],
			['tool-start', { id: 'grep-1', tool: 'Grep', agentId: 'task-1' }],
			['tool-start', { id: 'x-1', tool: 'Read', agentId: 'unbekannt' }]
		);
		const agents = get(S.agents);
		const sub = agents.find((a) => a.id === 'task-1')!;
		expect(sub.type).toBe('handlanger');
		expect(G.typeInfo(sub.type).label).toBe('handlanger');
		expect(sub.toolCalls.map((c) => c.id)).toEqual(['grep-1']);
		// A call of no known agent goes to the first at work.
		expect(agents.find((a) => a.id === 'ag')!.toolCalls.map((c) => c.id)).toEqual(['task-1', 'x-1']);
		const callers = get(S.allToolCalls).map((c) => [c.id, A.callerLabel(c.agentId, agents)]);
		expect(callers).toEqual([
			['task-1', 'Main'],
			['grep-1', 'Handlanger'],
			['x-1', 'Main']
		]);
		await events(['subagent-started', { id: 'gp', parentAgentId: 'ag', type: 'general-purpose' }]);
		expect(get(S.agents).find((a) => a.id === 'gp')!.type).toBe('general-purpose');
	});
});

describe('the model', () => {
	it('shows the chosen model; a result naming another one does not change the label', async () => {
		bridge.answers.set('get_current_model', () => 'haiku');
		await openWindow();
		expect(get(S.currentModel)).toBe('haiku');
		await type('Frage');
		await events(['agent-started', { id: 'ag' }], ['claude-result', { ...RESULT, model: 'opus' }], ...endOfTurn);
		expect(get(S.currentModel)).toBe('haiku');
	});

	it.each([
		['/model haiku', 'haiku', '🤖 Modell gewechselt: Claude Haiku'],
		['  /MODEL  Sonnet ', 'sonnet', '🤖 Modell gewechselt: Claude Sonnet'],
		['/model claude opus', 'opus', '🤖 Modell gewechselt: Claude Opus'],
		['/model gpt-5', null, 'Unbekanntes Modell „gpt-5“. Verfügbar: haiku, sonnet, opus.'],
		['/model', null, 'Bitte ein Modell angeben, z. B. „/model haiku“. Verfügbar: haiku, sonnet, opus.']
	])('%j in the chat chooses %s as the settings do, and goes not to the agent', async (input, model, line) => {
		bridge.answers.set('get_current_model', () => 'opus');
		await openWindow();
		await type(input);
		expect(bridge.callsOf('set_model')).toEqual(model ? [{ model }] : []);
		expect(get(S.currentModel)).toBe(model ?? 'opus');
		expect(sent()).toEqual([]);
		expect(get(S.currentInput)).toBe('');
		expect(shown()).toEqual([`system:${line}`]);
	});

	it('is chosen at once while the agent works, and a failed choice keeps the label', async () => {
		bridge.answers.set('get_current_model', () => 'opus');
		await openWindow();
		await type('Frage');
		await events(['agent-started', { id: 'ag' }]);
		await type('/model sonnet');
		expect(get(S.messageQueue)).toEqual([]);
		expect(get(S.currentModel)).toBe('sonnet');
		bridge.answers.set('set_model', () => Promise.reject('Bridge nicht erreichbar'));
		await type('/model haiku');
		expect(get(S.currentModel)).toBe('sonnet');
		expect(shown().at(-1)).toBe('system:🤖 Modell gewechselt: Claude Sonnet');
		const F = await import('./failure');
		expect(F.failureText(get(F.failureAt('chat'))!)).toBe('Modell wechseln fehlgeschlagen: Bridge nicht erreichbar');
	});

	it('"/modelle" is an ordinary text for the agent', async () => {
		await openWindow();
		await type('/modelle zeigen');
		expect(sent()).toEqual(['/modelle zeigen']);
		expect(bridge.callsOf('set_model')).toEqual([]);
	});
});

describe('what the chat tells', () => {
	it('a conversation the agent forgot, and a notice, as one system line each', async () => {
		await openWindow();
		await events(['session-reset', { oldSessionId: 'claude-alt' }], ['notice', { text: 'Pallwick arbeitet in deinem Home-Ordner.' }], ['notice', { text: '  ' }], ['notice', 7]);
		expect(shown()).toEqual([
			'system:Der Agent kennt die bisherige Unterhaltung nicht mehr und beginnt eine neue – ohne die früheren Nachrichten.',
			'system:Pallwick arbeitet in deinem Home-Ordner.'
		]);
	});
});

describe('rows and the chat header', () => {
	it('count the stored questions and answers; a row left behind shows what its session stored', async () => {
		await openWindow();
		await M.loadSessions();
		expect(get(C.storedCounts)).toEqual({ A: 0, B: 0 });
		await type('Frage');
		expect(get(C.storedCounts).A).toBe(1);
		await events(['agent-started', { id: 'ag' }], ['claude-text', { text: 'Antwort' }], ['claude-result', RESULT], ...endOfTurn);
		S.addMessage('system', 'Ein Hinweis');
		await settle();
		expect(get(C.storedCounts).A).toBe(2);

		await M.resumeSession('B');
		const rowA = get(M.sessions).find((s) => s.id === 'A')!;
		const R = await import('./main/sessionRow');
		const F = await import('./format');
		const totalsA = R.rowTotals(rowA, 'B', get(S.sessionStats), get(C.storedCounts));
		expect(totalsA).toEqual({ messages: 2, cost: 0.0053 });
		expect(`${F.counted(totalsA.messages, 'Nachricht', 'Nachrichten')} ${M.rowCost(totalsA.cost)}`).toBe(
			'2 Nachrichten · 0,0053 $'
		);
	});

	it('a long chat read in pages counts all of it', async () => {
		const many = Array.from({ length: 120 }, (_, i) => ({
			id: `m${i}`,
			session_id: 'A',
			role: i % 2 ? 'assistant' : 'user',
			content: `Nachricht ${i}`,
			model: null,
			agent_id: null,
			timestamp: `2026-03-05T08:${String(Math.floor(i / 60)).padStart(2, '0')}:${String(i % 60).padStart(2, '0')}.000Z`
		}));
		stored.set('A', many);
		bridge.answers.set('load_messages', (a) => (a.limit ? many.slice(-(a.limit as number)) : many));
		await openWindow();
		await C.refreshCounts(['A']);
		expect(get(S.messages).length).toBe(50);
		expect(C.countOf(get(C.storedCounts), 'A')).toBe(120);
	});
});
