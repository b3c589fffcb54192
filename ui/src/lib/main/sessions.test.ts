import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import { captureConsole, held, installFakeBridge, settle, type FakeBridge } from '$lib/testing';
import type { SessionRecord } from './sessions';

type Stores = typeof import('$lib/stores');
type Sessions = typeof import('./sessions');
type List = typeof import('$lib/chat/messageList');

let bridge: FakeBridge;
let S: Stores;
let M: Sessions;
let L: List;
let logs: ReturnType<typeof captureConsole>;

function session(id: string, over: Partial<SessionRecord> = {}): SessionRecord {
	return {
		id,
		claude_session_id: null,
		title: `Titel ${id}`,
		working_dir: null,
		message_count: 3,
		token_input: 100,
		token_output: 20,
		cost_usd: 0.5,
		status: 'active',
		created_at: '2026-01-01T10:00:00+01:00',
		updated_at: '2026-01-01T10:00:00+01:00',
		last_message: null,
		...over
	};
}

const record = (id: string, sessionId: string) => ({
	id,
	session_id: sessionId,
	role: 'user',
	content: `Text ${id}`,
	model: null,
	agent_id: null,
	timestamp: '2026-01-01T09:00:00.000Z'
});

let stored: Record<string, ReturnType<typeof record>[]>;
let active: SessionRecord | null;

beforeEach(async () => {
	vi.resetModules();
	bridge = installFakeBridge();
	logs = captureConsole();
	S = await import('$lib/stores');
	M = await import('./sessions');
	L = await import('$lib/chat/messageList');
	stored = { a: [record('a1', 'a'), record('a2', 'a')], b: [record('b1', 'b')] };
	active = session('a');
	bridge.answers.set('list_sessions', () => [session('b'), session('a')]);
	bridge.answers.set('get_active_session', () => active);
	bridge.answers.set('load_messages', (args) => stored[args.sessionId as string] ?? []);
	bridge.answers.set('resume_session', (args) => session(args.id as string, { token_input: 7, cost_usd: 0.25 }));
	bridge.answers.set('create_session', () => session('neu', { message_count: 0 }));
});

afterEach(() => {
	vi.unstubAllGlobals();
	vi.restoreAllMocks();
});

const ids = () => get(S.messages).map((m) => m.id);

describe('formatting', () => {
	const now = new Date('2026-03-10T12:00:00Z');
	const ago = (ms: number) => new Date(now.getTime() - ms).toISOString();
	it.each([
		[ago(59_000), 'gerade eben'],
		[ago(-3_600_000), 'gerade eben'],
		[ago(61_000), 'vor 1 Min'],
		[ago(59 * 60_000), 'vor 59 Min'],
		[ago(61 * 60_000), 'vor 1 Std'],
		[ago(47 * 3_600_000), 'gestern'],
		['2026-03-05T12:00:00Z', '05.03.']
	])('%s is %s', (updated, text) => {
		expect(M.relativeTime(updated, now)).toBe(text);
	});

	it.each([
		[0, ''],
		[0.004, '· 0,004 $'],
		[0.01, '· 0,01 $'],
		[1.5, '· 1,50 $']
	])('cost %d shows %j', (usd, text) => {
		expect(M.rowCost(usd)).toBe(text);
	});

	it('titles a session without a title by its date', () => {
		expect(M.newSessionTitle('   ', new Date(2026, 2, 5, 9, 5))).toBe('Session 5.3.2026');
		expect(M.newSessionTitle(' Mein Titel ', new Date())).toBe('Mein Titel');
	});

	it('marks the current session, one the agent can resume, and the others', () => {
		expect(M.mark(session('a'), 'a')).toBe('🟢');
		expect(M.mark(session('a', { claude_session_id: 'c' }), 'b')).toBe('⏸️');
		expect(M.mark(session('a'), null)).toBe('⚪');
	});
});

describe('loading', () => {
	it('takes the list, the active session and its messages', async () => {
		await M.loadSessions();
		expect(get(M.sessions).map((s) => s.id)).toEqual(['b', 'a']);
		expect(get(S.currentSessionId)).toBe('a');
		expect(ids()).toEqual(['a1', 'a2']);
		expect(get(M.loading)).toBe(false);
		expect(bridge.callsOf('list_sessions')).toEqual([{ limit: 50 }]);
		expect(logs.log).toContain('📨 2 Nachrichten geladen');
	});

	it('keeps the list when a step fails, and the messages when only they fail', async () => {
		await M.loadSessions();
		bridge.answers.set('get_active_session', () => Promise.reject('kaputt'));
		bridge.answers.set('list_sessions', () => []);
		await M.loadSessions();
		expect(get(M.sessions)).toHaveLength(2);
		expect(logs.error).toContain('Fehler beim Laden der Sessions: kaputt');

		bridge.answers.set('get_active_session', () => active);
		bridge.answers.set('load_messages', () => Promise.reject('weg'));
		await M.loadSessions();
		expect(ids()).toEqual(['a1', 'a2']);
		expect(logs.error).toContain('Fehler beim Laden der Nachrichten: weg');
		const F = await import('$lib/failure');
		expect(F.failureText(get(F.failureAt('sessions'))!)).toBe('Nachrichten laden fehlgeschlagen: weg');
	});

	it('reloading the current session keeps a message appended meanwhile and stores nothing again', async () => {
		await M.loadSessions();
		const saves: unknown[] = [];
		const end = L.watchList({ store: (m) => saves.push(m.id), estimate: () => {} });
		const slow = held<ReturnType<typeof record>[]>();
		bridge.answers.set('load_messages', slow.answer);
		const reload = M.loadSessions();
		await settle();
		S.addMessage('assistant', 'streamt gerade', 'agent-1');
		const appended = ids()[2];
		slow.release([record('a1', 'a'), record('a2', 'a')]);
		await reload;
		expect(ids()).toEqual(['a1', 'a2', appended]);
		expect(saves).toEqual([appended]);
		end();
	});

	it('a reload that finds another session current shows its messages and its totals', async () => {
		await M.loadSessions();
		S.sessionStats.set({ totalTokensIn: 1, totalTokensOut: 1, totalCost: 1, messageCount: 1 });
		const saves: unknown[] = [];
		const end = L.watchList({ store: (m) => saves.push(m.id), estimate: () => {} });
		active = session('b', { token_input: 900, token_output: 90, cost_usd: 0.02, message_count: 4 });
		await M.loadSessions();
		expect(get(S.currentSessionId)).toBe('b');
		expect(ids()).toEqual(['b1']);
		expect(get(S.sessionStats)).toEqual({ totalTokensIn: 900, totalTokensOut: 90, totalCost: 0.02, messageCount: 4 });
		expect(saves).toEqual([]);
		end();
	});

	it('drops messages that arrive after another session became current', async () => {
		await M.loadSessions();
		const slow = held<ReturnType<typeof record>[]>();
		bridge.answers.set('load_messages', slow.answer);
		const resume = M.resumeSession('b');
		await settle();
		S.currentSessionId.set('c');
		slow.release(stored.b);
		await resume;
		expect(ids()).toEqual([]);
	});
});

describe('create, resume, delete', () => {
	it('creating makes the new session current with zero totals and reloads', async () => {
		S.sessionStats.set({ totalTokensIn: 5, totalTokensOut: 5, totalCost: 5, messageCount: 5 });
		S.messages.set([{ id: 'x', role: 'user', content: 'alt', timestamp: new Date() }]);
		active = session('neu');
		expect(await M.createSession('  ')).toBe(true);
		expect(bridge.callsOf('create_session')[0]).toMatchObject({ workingDir: null });
		expect((bridge.callsOf('create_session')[0].title as string).startsWith('Session ')).toBe(true);
		expect(get(S.currentSessionId)).toBe('neu');
		expect(get(S.sessionStats)).toEqual(S.zeroStats());
		expect(ids()).toEqual([]);
		expect(bridge.callsOf('list_sessions')).toHaveLength(1);
	});

	it('a failed creation keeps everything', async () => {
		bridge.answers.set('create_session', () => Promise.reject('voll'));
		expect(await M.createSession('x')).toBe(false);
		expect(logs.error).toContain('Fehler: voll');
		expect(get(S.currentSessionId)).toBeNull();
	});

	// The rows are read again after the switch: the session left behind
	// shows what it stored meanwhile.
	it('resuming shows the stored totals and messages, then reads the rows again', async () => {
		await M.loadSessions();
		bridge.calls.length = 0;
		await M.resumeSession('b');
		expect(get(S.currentSessionId)).toBe('b');
		expect(get(S.sessionStats)).toEqual({ totalTokensIn: 7, totalTokensOut: 20, totalCost: 0.25, messageCount: 3 });
		expect(ids()).toEqual(['b1']);
		expect(bridge.callsOf('list_sessions')).toEqual([{ limit: 50 }]);
		expect(bridge.callsOf('get_active_session')).toEqual([]);
		// The current one again: nothing.
		bridge.calls.length = 0;
		await M.resumeSession('b');
		expect(bridge.calls).toEqual([]);
	});

	it('deleting another session keeps the chat; deleting the current one empties it', async () => {
		await M.loadSessions();
		await M.deleteSession('b');
		expect(ids()).toEqual(['a1', 'a2']);
		expect(get(S.currentSessionId)).toBe('a');

		active = null;
		S.sessionStats.set({ totalTokensIn: 5, totalTokensOut: 5, totalCost: 5, messageCount: 5 });
		await M.deleteSession('a');
		expect(get(S.currentSessionId)).toBeNull();
		expect(ids()).toEqual([]);
		expect(get(S.sessionStats)).toEqual(S.zeroStats());
	});

	it('a failed delete changes nothing', async () => {
		await M.loadSessions();
		bridge.answers.set('delete_session', () => Promise.reject('gesperrt'));
		bridge.calls.length = 0;
		await M.deleteSession('a');
		expect(get(S.currentSessionId)).toBe('a');
		expect(bridge.callsOf('list_sessions')).toEqual([]);
		expect(logs.error).toContain('Fehler: gesperrt');
	});
});

describe('older sessions', () => {
	// 120 sessions, newest first, as list_sessions pages them.
	let all: SessionRecord[];
	beforeEach(() => {
		all = Array.from({ length: 120 }, (_, i) => session(`s${i}`));
		active = null;
		bridge.answers.set('list_sessions', (a) => {
			const offset = (a.offset as number | undefined) ?? 0;
			return all.slice(offset, offset + (a.limit as number));
		});
	});
	const listed = () => get(M.sessions).map((s) => s.id);

	it('reads page after page at the end of the list until a short page, and a reload keeps them', async () => {
		await M.loadSessions();
		expect(get(M.sessions)).toHaveLength(50);
		expect(get(M.moreSessions)).toBe(true);
		expect(await M.loadOlderSessions()).toBe(50);
		expect(await M.loadOlderSessions()).toBe(20);
		expect(get(M.moreSessions)).toBe(false);
		expect(await M.loadOlderSessions()).toBe(0);
		expect(listed()).toEqual(all.map((s) => s.id));
		expect(bridge.callsOf('list_sessions')).toEqual([
			{ limit: 50 },
			{ limit: 50, offset: 50 },
			{ limit: 50, offset: 100 }
		]);
		await M.loadSessions();
		expect(bridge.callsOf('list_sessions').at(-1)).toEqual({ limit: 120 });
		expect(listed()).toHaveLength(120);
	});

	it('lists a session once when it moved to the top between two pages', async () => {
		await M.loadSessions();
		// s60 was used meanwhile: it is the newest now and shifts the rest down.
		all = [all[60], ...all.slice(0, 60), ...all.slice(61)];
		await M.loadOlderSessions();
		expect(new Set(listed()).size).toBe(listed().length);
		expect(listed().slice(0, 50)).toEqual(all.slice(1, 51).map((s) => s.id));
	});

	it('asks once while a page is on its way; a failure is shown at the list', async () => {
		const F = await import('$lib/failure');
		await M.loadSessions();
		const slow = held<SessionRecord[]>();
		bridge.answers.set('list_sessions', slow.answer);
		const first = M.loadOlderSessions();
		expect(await M.loadOlderSessions()).toBe(0);
		slow.fail('Die Abfrage lieferte keine Zeile');
		expect(await first).toBe(0);
		expect(bridge.callsOf('list_sessions')).toHaveLength(2);
		expect(F.failureText(get(F.failureAt('sessions'))!)).toBe(
			'Ältere Sessions laden fehlgeschlagen: Die Abfrage lieferte keine Zeile'
		);
		expect(listed()).toHaveLength(50);
	});

	it.each([
		[0, 1000, 600, false],
		[200, 1000, 600, true],
		[400, 1000, 600, true],
		[0, 500, 600, true]
	])('scrolled to %i of %i in a box of %i: near the end %s', (scrollTop, scrollHeight, clientHeight, near) => {
		expect(M.nearEnd({ scrollTop, scrollHeight, clientHeight })).toBe(near);
	});
});

describe('a chat brought back from its own window', () => {
	it('shows every stored message in order, the questions typed there included', async () => {
		await M.loadSessions();
		S.chatDetached.set(true);
		// Meanwhile the other window asked twice; the answers reached this
		// window too: once stored by this window (r1), once by the other
		// under its own id (r2 there, r2-hier here).
		const answer = (id: string) => ({ ...record(id, 'a'), role: 'assistant' });
		stored.a = [record('a1', 'a'), record('a2', 'a'), record('q1', 'a'), answer('r1'), record('q2', 'a'), answer('r2')];
		S.messages.update((l) => [
			...l,
			{ id: 'r1', role: 'assistant', content: 'Text r1', timestamp: new Date() },
			{ id: 'r2-hier', role: 'assistant', content: 'Text r2', timestamp: new Date() },
			{ id: 'notiz', role: 'system', content: 'Nur hier', timestamp: new Date() }
		]);
		await M.chatReattached();
		expect(get(S.chatDetached)).toBe(false);
		expect(ids()).toEqual(['a1', 'a2', 'q1', 'r1', 'q2', 'r2', 'notiz']);
	});

	it('follows a session the other window made current, with its totals', async () => {
		await M.loadSessions();
		active = session('b', { token_input: 42 });
		await M.chatReattached();
		expect(get(S.currentSessionId)).toBe('b');
		expect(ids()).toEqual(['b1']);
		expect(get(S.sessionStats).totalTokensIn).toBe(42);
	});
});
