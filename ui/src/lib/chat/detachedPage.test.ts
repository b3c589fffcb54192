import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import { captureConsole, installFakeBridge, messageRecord, type FakeBridge } from '$lib/testing';

let bridge: FakeBridge;
let S: typeof import('$lib/stores');
let P: typeof import('./detachedPage');
let logs: ReturnType<typeof captureConsole>;

const record = messageRecord;

beforeEach(async () => {
	vi.resetModules();
	bridge = installFakeBridge('chat-detached');
	logs = captureConsole();
	S = await import('$lib/stores');
	P = await import('./detachedPage');
});

afterEach(() => {
	vi.unstubAllGlobals();
	vi.restoreAllMocks();
});

describe('the detached chat page', () => {
	it('shows the active session\'s messages at once', async () => {
		bridge.answers.set('get_active_session', () => ({ id: 's1', title: 'T' }));
		bridge.answers.set('load_messages', () => [record('a', 'eins'), record('b', 'zwei')]);
		await P.loadDetachedChat();
		expect(bridge.callsOf('load_messages')).toEqual([{ sessionId: 's1', limit: 50 }]);
		expect(get(S.currentSessionId)).toBe('s1');
		expect(get(S.messages).map((m) => m.content)).toEqual(['eins', 'zwei']);
		expect(logs.log).toEqual(['💬 Chat-Window: 2 Nachrichten geladen']);
	});

	it('merges with what the layout\'s start-up or a first question brought meanwhile', async () => {
		bridge.answers.set('get_active_session', () => ({ id: 's1', title: 'T' }));
		bridge.answers.set('load_messages', () => [record('a', 'eins'), record('b', 'zwei')]);
		S.currentSessionId.set('s1');
		S.messages.set([
			{ id: 'b', role: 'user', content: 'zwei', timestamp: new Date() },
			{ id: 'c', role: 'user', content: 'drei, gerade getippt', timestamp: new Date() }
		]);
		await P.loadDetachedChat();
		expect(get(S.messages).map((m) => m.id)).toEqual(['a', 'b', 'c']);
	});

	it.each([
		['no active session', null, []],
		['a session without messages', { id: 's1' }, []]
	])('%s: an empty chat and no line', async (_name, session, records) => {
		bridge.answers.set('get_active_session', () => session);
		bridge.answers.set('load_messages', () => records);
		await P.loadDetachedChat();
		expect(get(S.messages)).toEqual([]);
		expect(logs.log).toEqual([]);
	});

	it('a failed call is a warning and the chat starts empty', async () => {
		bridge.answers.set('get_active_session', () => ({ id: 's1' }));
		bridge.answers.set('load_messages', () => {
			throw 'database is locked';
		});
		await P.loadDetachedChat();
		expect(get(S.messages)).toEqual([]);
		expect(logs.warn).toEqual(['Chat-Window: Session laden fehlgeschlagen: database is locked']);
	});
});
