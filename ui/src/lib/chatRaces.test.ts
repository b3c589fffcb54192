// The chat's races, with a fake native side that answers when the test says:
// the window's start-up, its event handling, the chat's send road and the
// session list work together as in the program, against a small stand-in
// for the message and session tables.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import { captureConsole, held, installFakeBridge, settle, type FakeBridge } from './testing';
import type { ChatMessageRecord } from './stores';

type Stores = typeof import('./stores');
type Dispatch = typeof import('./chat/dispatch');
type List = typeof import('./chat/messageList');
type Sessions = typeof import('./main/sessions');
type Layout = typeof import('./layout');
type Saving = typeof import('./chat/saving');

let bridge: FakeBridge;
let S: Stores;
let W: Saving;
let D: Dispatch;
let L: List;
let M: Sessions;
let Y: Layout;
let ends: (() => void)[];
// The stand-in tables: stored messages by session, and each session's totals.
let stored: Map<string, ChatMessageRecord[]>;
let totals: Map<string, Record<string, unknown>>;

const SESSIONS: Record<string, { token_input: number; token_output: number; cost_usd: number; message_count: number }> = {
	A: { token_input: 100, token_output: 10, cost_usd: 1, message_count: 2 },
	B: { token_input: 5, token_output: 5, cost_usd: 0.25, message_count: 1 }
};

function record(id: string) {
	return { id, title: `Session ${id}`, claude_session_id: null, status: 'active', ...SESSIONS[id] };
}

const RESULT = { cost: 0.5, tokens: { input: 40, output: 4 }, session_id: 'claude-A', model: 'opus', text: '' };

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
	W = await import('./chat/saving');
	const answer = (cmd: string, f: (a: Record<string, unknown>) => unknown) => bridge.answers.set(cmd, f);
	answer('load_monitor_events', () => []);
	answer('get_tool_hints', () => []);
	answer('send_message', () => 'Nachricht gesendet. Antwort folgt über Events.');
	answer('create_session', () => ({ id: 'A', title: 'neu' }));
	answer('resume_session', (a) => record(a.id as string));
	answer('list_sessions', () => [record('A'), record('B')]);
	answer('save_message', (a) => {
		const m = a.message as ChatMessageRecord;
		const list = (stored.get(m.session_id) ?? []).filter((r) => r.id !== m.id);
		stored.set(m.session_id, [...list, m].sort((x, y) => x.timestamp.localeCompare(y.timestamp)));
		return null;
	});
	answer('load_messages', (a) => stored.get(a.sessionId as string) ?? []);
	answer('update_session_stats', (a) => void totals.set(a.sessionId as string, a));
	ends = [];
});

afterEach(() => {
	ends.forEach((end) => end());
	vi.unstubAllGlobals();
	vi.restoreAllMocks();
});

// The window as it stands once started: subscribed, with the chat panel's
// watchers, showing `session` (or none).
async function openWindow(session: string | null) {
	bridge.answers.set('get_active_session', () => (session ? record(session) : null));
	await Y.startUp(() => {});
	ends.push(L.watchList({ store: (m) => void W.saveMessage(m), estimate: () => {} }));
	ends.push(D.watchQueue());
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
const contentsIn = (session: string) => (stored.get(session) ?? []).map((m) => `${m.role}:${m.content}`);
const shown = () => get(S.messages).map((m) => `${m.role}:${m.content}${m.queued ? ' (wartet)' : ''}`);
const touched = (session: string) =>
	bridge.calls.filter(([cmd, a]) => a.sessionId === session || (a.message as ChatMessageRecord)?.session_id === session);
const endOfTurn: [string, unknown?][] = [['agent-stopped', { id: 'ag' }], ['all-stopped']];

describe('chat races', () => {
	it.each([
		['during the answer', 'after'],
		['before the answer begins', 'before']
	])('a switch of sessions %s leaves answer, id and totals with the session it was sent for', async (_, when) => {
		await openWindow('A');
		await type('Frage');
		if (when === 'before') await M.resumeSession('B');
		await events(['agent-started', { id: 'ag' }], ['claude-text', { text: 'Teil 1' }]);
		if (when === 'after') await M.resumeSession('B');
		await events(['claude-text', { text: ' Teil 2' }], ['claude-result', RESULT], ...endOfTurn);

		expect(contentsIn('A')).toEqual(['user:Frage', 'assistant:Teil 1 Teil 2']);
		expect(bridge.callsOf('set_claude_session_id')).toEqual([{ sessionId: 'A', claudeSessionId: 'claude-A' }]);
		expect(totals.get('A')).toEqual({ sessionId: 'A', tokenInput: 140, tokenOutput: 14, costUsd: 1.5, messageCount: 3 });
		expect(touched('B').map(([cmd]) => cmd)).toEqual(['load_messages']);
		// The window shows B as it is stored.
		expect(get(S.sessionStats)).toEqual({ totalTokensIn: 5, totalTokensOut: 5, totalCost: 0.25, messageCount: 1 });
		expect(shown()).toEqual([]);
	});

	it('a queue stays with its session: a switch sends none of it, the return sends it there, stored once', async () => {
		await openWindow('A');
		await type('Frage');
		await events(['agent-started', { id: 'ag' }], ['claude-text', { text: 'Antwort' }]);
		await type('später');
		expect(get(S.messageQueue)).toEqual(['später']);

		await M.resumeSession('B');
		await events(['claude-result', RESULT], ...endOfTurn);
		expect(sent()).toEqual(['Frage']);
		expect(get(S.messageQueue)).toEqual([]);
		expect(shown()).toEqual([]);

		await M.resumeSession('A');
		await settle();
		expect(sent()).toEqual(['Frage', 'später']);
		expect(shown()).toEqual(['user:Frage', 'assistant:Antwort', 'user:später']);
		const saves = bridge.callsOf('save_message').map((a) => (a.message as ChatMessageRecord).content);
		expect(saves.filter((c) => c === 'später')).toEqual(['später']);
		expect(contentsIn('B')).toEqual([]);
	});

	it('a queued text sent when the agent turns idle leaves what is being typed in the box', async () => {
		await openWindow('A');
		await type('Frage');
		await events(['agent-started', { id: 'ag' }]);
		await type('eins');
		S.currentInput.set('halb getip');
		await events(['claude-result', RESULT], ...endOfTurn);
		expect(sent()).toEqual(['Frage', 'eins']);
		expect(get(S.currentInput)).toBe('halb getip');
	});

	it.each([
		['no session yet: while it is created', 'create_session', null],
		['a session: while the message is stored', 'save_message', 'A']
	])('a second Enter with %s sends nothing more', async (_, slow, session) => {
		await openWindow(session);
		const answer = bridge.answers.get(slow)!;
		const wait = held<unknown>();
		bridge.answers.set(slow, (a) => (wait.answer(a) as Promise<unknown>).then(() => answer(a)));
		S.currentInput.set('Hallo');
		const first = D.sendInput();
		await settle();
		const second = D.sendInput();
		wait.release(null);
		await Promise.all([first, second]);
		await settle();
		expect(sent()).toEqual(['Hallo']);
		expect(bridge.callsOf('create_session').length).toBe(session ? 0 : 1);
		expect(contentsIn('A')).toEqual(['user:Hallo']);
		expect(bridge.callsOf('save_message')).toHaveLength(1);
	});

	it("the start-up's message load keeps an answer that began meanwhile, which is then stored", async () => {
		stored.set('A', [{ id: 'u1', session_id: 'A', role: 'user', content: 'alt', model: null, agent_id: null, timestamp: '2026-01-01T00:00:00.000Z' }]);
		const load = held<ChatMessageRecord[]>();
		bridge.answers.set('get_active_session', () => record('A'));
		bridge.answers.set('load_messages', load.answer);
		const starting = Y.startUp(() => {});
		await settle();
		await events(['agent-started', { id: 'ag' }], ['claude-text', { text: 'läuft' }]);
		load.release(stored.get('A')!);
		await starting;
		expect(shown()).toEqual(['user:alt', 'assistant:läuft']);
		await events(['claude-result', RESULT], ...endOfTurn);
		expect(contentsIn('A')).toEqual(['user:alt', 'assistant:läuft']);
	});

	it.each([
		['loses the lead to a newly opened window', true],
		['takes the lead from a window that closed', false]
	])('a window that %s during an answer stores it, once', async (_, ledAtStart) => {
		bridge.leader = ledAtStart;
		await openWindow('A');
		await events(['agent-started', { id: 'ag' }], ['claude-text', { text: 'Antwort' }]);
		bridge.lead(!ledAtStart);
		await events(['claude-result', RESULT], ...endOfTurn);
		expect(contentsIn('A')).toEqual(['assistant:Antwort']);
		expect(bridge.callsOf('save_message')).toHaveLength(1);
		expect(bridge.callsOf('set_claude_session_id')).toHaveLength(1);
		expect(bridge.callsOf('update_session_stats')).toHaveLength(1);
	});

	it('Escape during an answer stores it as far as it came', async () => {
		await openWindow('A');
		await type('Frage');
		await events(['agent-started', { id: 'ag' }], ['claude-text', { text: 'Der Anfang' }]);
		bridge.answers.set('stop_all_agents', () => bridge.deliver('agents-stopped'));
		await Y.onKey({ key: 'Escape', defaultPrevented: false, preventDefault: () => {} });
		await settle();
		expect(contentsIn('A')).toEqual(['user:Frage', 'assistant:Der Anfang']);
		expect(get(S.isProcessing)).toBe(false);
	});
});

describe('storing', () => {
	it('every typed message is written once, also in a chat that has messages', async () => {
		await openWindow('A');
		for (const text of ['eins', 'zwei']) {
			await type(text);
			await events(['agent-started', { id: 'ag' }], ['claude-result', { text: `Antwort ${text}` }], ...endOfTurn);
		}
		const saves = bridge.callsOf('save_message').map((a) => (a.message as ChatMessageRecord).content);
		expect(saves).toEqual(['eins', 'Antwort eins', 'zwei', 'Antwort zwei']);
	});

	it('a failed write shows near the input, the message is still sent; its later write takes the note back', async () => {
		await openWindow('A');
		const F = await import('./failure');
		const note = F.failureAt('chat');
		bridge.answers.set('save_message', () => Promise.reject('database or disk is full'));
		await type('Hallo');
		expect(sent()).toEqual(['Hallo']);
		expect(F.failureText(get(note)!)).toBe(
			'Nachricht „Hallo“ speichern fehlgeschlagen: database or disk is full – nach einem Neustart fehlt sie'
		);
		const [message] = get(S.messages);
		expect(Object.keys(message)).not.toContain('saveError');
		const C = await import('./chat/saving');
		bridge.answers.set('save_message', () => null);
		expect(await C.saveMessage(message, 'A')).toBe(true);
		expect(get(note)).toBeNull();
	});

	it('a write that succeeds leaves a later failure of another message standing', async () => {
		await openWindow('A');
		const F = await import('./failure');
		const C = await import('./chat/saving');
		const note = F.failureAt('chat');
		const first = { id: 'm1', role: 'user' as const, content: 'eins', timestamp: new Date() };
		const second = { id: 'm2', role: 'assistant' as const, content: 'zwei\n  drei', timestamp: new Date() };
		bridge.answers.set('save_message', () => Promise.reject('locked'));
		expect(await C.saveMessage(first, 'A')).toBe(false);
		expect(await C.saveMessage(second, 'A')).toBe(false);
		bridge.answers.set('save_message', () => null);
		expect(await C.saveMessage(first, 'A')).toBe(true);
		expect(get(note)?.action).toBe('Antwort „zwei drei“ speichern');
	});
});
