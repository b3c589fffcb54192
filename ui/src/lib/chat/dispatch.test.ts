import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import { captureConsole, held, installFakeBridge, settle, type FakeBridge } from '$lib/testing';

type Stores = typeof import('$lib/stores');
type Dispatch = typeof import('./dispatch');
type List = typeof import('./messageList');
type Saving = typeof import('./saving');
type Failure = typeof import('$lib/failure');

let bridge: FakeBridge;
let S: Stores;
let W: Saving;
let D: Dispatch;
let L: List;
let F: Failure;
let logs: ReturnType<typeof captureConsole>;
let ends: (() => void)[];

const SESSION = { id: 'sess-1', title: 'x' };

beforeEach(async () => {
	vi.resetModules();
	bridge = installFakeBridge();
	logs = captureConsole();
	S = await import('$lib/stores');
	D = await import('./dispatch');
	L = await import('./messageList');
	W = await import('./saving');
	F = await import('$lib/failure');
	bridge.answers.set('create_session', () => SESSION);
	bridge.answers.set('send_message', () => 'Nachricht gesendet. Antwort folgt über Events.');
	ends = [];
});

afterEach(() => {
	ends.forEach((end) => end());
	vi.unstubAllGlobals();
	vi.restoreAllMocks();
});

// The chat panel's watchers, storing what the list watcher hands over.
function watch(): { estimate: () => number } {
	let estimate = 0;
	ends.push(L.watchList({ store: (m) => void W.saveMessage(m), estimate: (t) => (estimate = t) }));
	ends.push(D.watchQueue());
	return { estimate: () => estimate };
}

// The send road's commands; the count of stored messages is a side read.
const commands = () => bridge.calls.map(([c]) => c).filter((c) => c !== 'count_chat_messages');
const saved = () => bridge.callsOf('save_message').map((a) => (a.message as { content: string }).content);
const sent = () => bridge.callsOf('send_message').map((a) => a.message);
const contents = () => get(S.messages).map((m) => `${m.role}:${m.content}${m.queued ? ' (wartet)' : ''}`);
const noteText = () => {
	const note = get(F.failureAt('chat'));
	return note && F.failureText(note);
};

describe('sending', () => {
	it.each([false, true])('sends nothing for blank input (agent working: %s)', async (processing) => {
		watch();
		S.isProcessing.set(processing);
		S.currentInput.set('  \n ');
		await D.sendInput();
		expect(bridge.calls).toEqual([]);
		expect(get(S.messageQueue)).toEqual([]);
	});

	it('creates a session first, announces it once, stores the message before sending it', async () => {
		watch();
		const announced: unknown[] = [];
		await bridge.listen('session-created', (e) => announced.push(e.payload));
		vi.useFakeTimers({ toFake: ['Date'] });
		vi.setSystemTime(new Date(2026, 11, 14, 9, 5));
		S.currentInput.set('  Hallo  ');
		await D.sendInput();
		vi.useRealTimers();

		expect(bridge.callsOf('create_session')).toEqual([{ title: 'Session 14.12.2026 09:05' }]);
		expect(announced).toEqual([{ id: 'sess-1' }]);
		expect(commands()).toEqual(['create_session', 'save_message', 'send_message']);
		expect(bridge.callsOf('save_message')[0].message).toMatchObject({ session_id: 'sess-1', role: 'user', content: 'Hallo' });
		expect(sent()).toEqual(['Hallo']);
		expect(get(S.currentSessionId)).toBe('sess-1');
		expect(get(S.currentInput)).toBe('');
		expect(get(S.isProcessing)).toBe(true);
		expect(logs.log).toContain('📂 Auto-Session erstellt: Session 14.12.2026 09:05');
	});

	it('keeps the input and sends nothing when no session can be created', async () => {
		watch();
		bridge.answers.set('create_session', () => Promise.reject('disk I/O error'));
		S.currentInput.set('Hallo');
		await D.sendInput();
		expect(commands()).toEqual(['create_session']);
		expect(contents()).toEqual([]);
		expect(noteText()).toBe('Session erstellen fehlgeschlagen: disk I/O error');
		expect(get(S.currentInput)).toBe('Hallo');
		expect(get(S.isProcessing)).toBe(false);
	});

	it('shows a failed send above the input, keeps the question stored, and is idle again', async () => {
		watch();
		S.currentSessionId.set('sess-1');
		bridge.answers.set('send_message', () => Promise.reject('Bridge nicht gestartet'));
		S.currentInput.set('Hallo');
		await D.sendInput();
		await settle();
		expect(contents()).toEqual(['user:Hallo']);
		expect(noteText()).toBe('Nachricht senden fehlgeschlagen: Bridge nicht gestartet');
		expect(saved()).toEqual(['Hallo']);
		expect(get(S.isProcessing)).toBe(false);
		expect(logs.error).toContain('Fehler beim Senden: Bridge nicht gestartet');
	});

	it('still sends when storing fails, and stores nothing without a session', async () => {
		S.currentSessionId.set('sess-1');
		bridge.answers.set('save_message', () => Promise.reject('database is locked'));
		await D.dispatchText('eins');
		expect(sent()).toEqual(['eins']);
		expect(logs.error).toContain('Fehler beim Speichern der Nachricht: database is locked');

		bridge.calls.length = 0;
		S.currentSessionId.set(null);
		await W.saveMessage({ id: 'x', role: 'system', content: 'y', timestamp: new Date() });
		expect(bridge.calls).toEqual([]);
	});
});

describe('queue', () => {
	it('holds texts while the agent works and sends one each time it turns idle', async () => {
		watch();
		S.currentSessionId.set('sess-1');
		S.messages.set([{ id: 'a', role: 'assistant', content: 'vorher', timestamp: new Date() }]);
		S.isProcessing.set(true);
		for (const t of ['erste', 'zweite']) {
			S.currentInput.set(t);
			await D.sendInput();
		}
		await settle();
		expect(get(S.messageQueue)).toEqual(['erste', 'zweite']);
		expect(contents()).toEqual(['assistant:vorher', 'user:erste (wartet)', 'user:zweite (wartet)']);
		expect(sent()).toEqual([]);
		// Queued rows are stored only when they are sent: dropped unsent,
		// they must not come back as sent.
		expect(saved()).toEqual([]);

		S.isProcessing.set(false);
		await settle();
		expect(sent()).toEqual(['erste']);
		expect(get(S.messageQueue)).toEqual(['zweite']);
		expect(contents()).toEqual(['assistant:vorher', 'user:erste', 'user:zweite (wartet)']);
		expect(get(S.isProcessing)).toBe(true);

		S.isProcessing.set(false);
		await settle();
		expect(sent()).toEqual(['erste', 'zweite']);
		expect(get(S.messageQueue)).toEqual([]);
		expect(contents()).toEqual(['assistant:vorher', 'user:erste', 'user:zweite']);
		// Each row kept its id: stored again, never as a second row.
		const ids = new Set(bridge.callsOf('save_message').map((a) => (a.message as { id: string }).id));
		expect(ids.size).toBe(2);
	});

	it('unmarks the first still-marked entry of two equal texts', async () => {
		watch();
		S.currentSessionId.set('sess-1');
		S.isProcessing.set(true);
		for (let i = 0; i < 2; i++) {
			S.currentInput.set('gleich');
			await D.sendInput();
		}
		const [first, second] = get(S.messages).map((m) => m.id);
		S.isProcessing.set(false);
		await settle();
		expect(get(S.messages).map((m) => [m.id, !!m.queued])).toEqual([
			[first, false],
			[second, true]
		]);
	});

	it('dropping the queue removes the waiting texts from the chat', async () => {
		watch();
		S.isProcessing.set(true);
		S.currentInput.set('später');
		await D.sendInput();
		S.dropQueue();
		expect(get(S.messageQueue)).toEqual([]);
		expect(get(S.messages)).toEqual([]);
	});
});

describe('list watcher', () => {
	const msg = (id: string, content: string, role: 'user' | 'assistant' | 'system' = 'system') => ({
		id,
		role,
		content,
		timestamp: new Date()
	});
	const record = (id: string, content: string) => ({
		id,
		session_id: 'sess-1',
		role: 'user',
		content,
		model: null,
		agent_id: null,
		timestamp: '2026-01-01T00:00:00.000Z'
	});

	it('stores appended rows with content, not a list filled from empty, not blank rows', async () => {
		watch();
		S.currentSessionId.set('sess-1');
		S.messages.set([msg('1', 'geladen'), msg('2', 'auch')]);
		S.messages.update((l) => [...l, msg('3', 'neu'), msg('4', '', 'assistant'), msg('5', '  ')]);
		await settle();
		expect(saved()).toEqual(['neu']);
	});

	it('never stores rows that replaced the list, even when they extend it', async () => {
		watch();
		S.currentSessionId.set('sess-1');
		S.messages.set([msg('1', 'da')]);
		L.replaceMessages([record('1', 'da'), record('2', 'aus einer anderen Session')]);
		S.messages.set([msg('x', 'ganz'), msg('y', 'anders'), msg('z', 'und mehr')]);
		await settle();
		expect(saved()).toEqual([]);
	});

	it('a reload of the current session keeps what the page appended meanwhile', async () => {
		watch();
		S.currentSessionId.set('sess-1');
		const answer = msg('a', 'streamt', 'assistant');
		S.messages.set([msg('u', 'Frage', 'user'), answer]);
		L.mergeMessages([record('0', 'älter'), record('u', 'Frage')]);
		expect(get(S.messages).map((m) => m.id)).toEqual(['0', 'u', 'a']);
		expect(get(S.messages)[2]).toBe(answer);
		await settle();
		expect(saved()).toEqual([]);
	});

	it('estimates a quarter token per UTF-16 unit, rounded up per message', () => {
		const w = watch();
		S.messages.set([msg('1', 'abcde'), msg('2', '€'), msg('3', '')]);
		expect(w.estimate()).toBe(2 + 1 + 0);
		expect(L.estimateTokens([msg('1', 'x'.repeat(160004))])).toBe(40001);
	});
});

describe('editing and regenerating', () => {
	const five = () =>
		['u1', 'a1', 'u2', 'a2', 'u3'].map((id) => ({
			id,
			role: (id[0] === 'u' ? 'user' : 'assistant') as 'user' | 'assistant',
			content: `Inhalt ${id}`,
			timestamp: new Date(2020, 0, 1)
		}));

	it('editing the second user message keeps what was before it and sends the new text', async () => {
		watch();
		S.currentSessionId.set('sess-1');
		S.messages.set(five());
		expect(await D.editAndSend('u2', '  neu  ')).toBe(true);
		const list = get(S.messages);
		expect(list.map((m) => `${m.id}:${m.content}`)).toEqual(['u1:Inhalt u1', 'a1:Inhalt a1', 'u2:neu']);
		expect(list[2].timestamp.getFullYear()).toBeGreaterThan(2020);
		expect(saved()).toEqual(['neu']);
		expect(sent()).toEqual(['neu']);
		expect(commands()).not.toContain('create_session');
	});

	it.each([
		['no message', null, 'x'],
		['a blank text', 'u2', '   '],
		['a message no longer in the list', 'weg', 'x']
	])('editing does nothing with %s', async (_name, id, text) => {
		S.messages.set(five());
		expect(await D.editAndSend(id, text)).toBe(false);
		expect(bridge.calls).toEqual([]);
		expect(get(S.messages)).toHaveLength(5);
	});

	it('regenerating cuts the answer and sends the user message before it again', async () => {
		watch();
		S.currentSessionId.set('sess-1');
		S.messages.set(five().slice(0, 4));
		await D.regenerate('a2');
		expect(get(S.messages).map((m) => m.id)).toEqual(['u1', 'a1', 'u2']);
		expect(sent()).toEqual(['Inhalt u2']);
		expect(saved()).toEqual([]);
		expect(get(S.isProcessing)).toBe(true);
	});

	it('regenerating does nothing while the agent works or without a user message before', async () => {
		S.messages.set([{ id: 'a', role: 'assistant', content: 'x', timestamp: new Date() }]);
		await D.regenerate('a');
		expect(logs.error).toContain('Keine User-Nachricht zum Regenerieren gefunden');
		S.messages.set(five().slice(0, 2));
		S.isProcessing.set(true);
		await D.regenerate('a1');
		expect(bridge.calls).toEqual([]);
		expect(get(S.messages)).toHaveLength(2);
	});

	it('a failed regeneration is shown and ends the working state', async () => {
		S.currentSessionId.set('sess-1');
		bridge.answers.set('send_message', () => Promise.reject('kaputt'));
		S.messages.set(five().slice(0, 2));
		await D.regenerate('a1');
		expect(contents()).toEqual(['user:Inhalt u1']);
		expect(noteText()).toBe('Antwort neu generieren fehlgeschlagen: kaputt');
		expect(get(S.isProcessing)).toBe(false);
		expect(logs.error).toContain('Fehler beim Regenerieren: kaputt');
	});

	it('only the last assistant message with content may be regenerated', () => {
		const list = [...five().slice(0, 4), { id: 'leer', role: 'assistant' as const, content: '', timestamp: new Date() }];
		expect(L.lastAnswerId(list)).toBe('a2');
	});
});

describe('a text sent while a session is being created', () => {
	it('is refused and stays in the box: one session, one send', async () => {
		const creating = held<typeof SESSION>();
		bridge.answers.set('create_session', creating.answer);
		S.currentInput.set('eins');
		const first = D.sendInput();
		await settle();
		S.currentInput.set('zwei');
		const second = D.sendInput();
		creating.release(SESSION);
		await Promise.all([first, second]);
		expect(get(S.messageQueue)).toEqual([]);
		expect(bridge.callsOf('create_session')).toHaveLength(1);
		expect(sent()).toEqual(['eins']);
		expect(get(S.currentInput)).toBe('zwei');
	});
});
