import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import { captureConsole, installFakeBridge, settle, type FakeBridge } from '$lib/testing';

type Stores = typeof import('$lib/stores');
type Ask = typeof import('./ask');

let bridge: FakeBridge;
let S: Stores;
let A: Ask;

beforeEach(async () => {
	vi.resetModules();
	bridge = installFakeBridge();
	captureConsole();
	S = await import('$lib/stores');
	A = await import('./ask');
	bridge.answers.set('create_session', () => ({ id: 'sess-1', title: 'x' }));
	bridge.answers.set('send_message', () => 'Nachricht gesendet. Antwort folgt über Events.');
});

afterEach(() => {
	vi.unstubAllGlobals();
	vi.restoreAllMocks();
});

// The send road's commands; the count of stored messages is a side read.
const commands = () => bridge.calls.map(([c]) => c).filter((c) => c !== 'count_chat_messages');

describe('a spoken question', () => {
	it('goes the chat way and catches an answer that beats the acknowledgement', async () => {
		// The agent answers and stops before send_message itself returns.
		bridge.answers.set('send_message', () => {
			S.addMessage('assistant', '  Es ist **neun** Uhr. ');
			bridge.deliver('all-stopped');
			return 'Nachricht gesendet. Antwort folgt über Events.';
		});
		const asked = A.ask('Wie spät ist es?', () => true, 60000);
		expect(await asked.answer).toBe('Es ist **neun** Uhr.');
		expect(commands()).toEqual(['create_session', 'save_message', 'send_message']);
		expect(bridge.callsOf('save_message')[0].message).toMatchObject({
			session_id: 'sess-1',
			role: 'user',
			content: 'Wie spät ist es?'
		});
		expect(get(S.messages).map((m) => m.role)).toEqual(['user', 'assistant']);
		expect(bridge.listened()).not.toContain('all-stopped');
	});

	it.each([
		['an earlier answer and none of this run', ['Frühere Antwort'], [], ''],
		['an earlier answer and this run\'s own', ['Frühere Antwort'], ['  Neue Antwort '], 'Neue Antwort'],
		['this run wrote only an empty message', [], ['  '], ''],
		['no answer ever', [], [], '']
	])('answers only what this run wrote: %s', async (_name, earlier, during, answer) => {
		S.currentSessionId.set('sess-1');
		for (const text of earlier) S.addMessage('assistant', text);
		const asked = A.ask('Und jetzt?', () => true, 60000);
		await settle();
		expect(bridge.listened()).toContain('all-stopped');
		for (const text of during) S.addMessage('assistant', text);
		bridge.deliver('all-stopped');
		expect(await asked.answer).toBe(answer);
	});

	it.each([
		['the wait runs out', (q: { abandon(): void }) => void q, 0],
		['the conversation ends', (q: { abandon(): void }) => q.abandon(), 60000]
	])('has no answer when %s, and stops listening', async (_what, act, timeout) => {
		S.currentSessionId.set('sess-1');
		const asked = A.ask('Hallo?', () => true, timeout);
		await settle();
		act(asked);
		expect(await asked.answer).toBeNull();
		expect(bridge.listened()).not.toContain('all-stopped');
	});

	it('fails when the question cannot be sent; the note above the chat input shows why', async () => {
		S.currentSessionId.set('sess-1');
		bridge.answers.set('send_message', () => Promise.reject('Broken pipe'));
		const asked = A.ask('Hallo?', () => true, 60000);
		await expect(asked.answer).rejects.toThrow('Die Frage konnte nicht gesendet werden');
		expect(get(S.messages).map((m) => m.content)).toEqual(['Hallo?']);
		const F = await import('$lib/failure');
		expect(F.failureText(get(F.failureAt('chat'))!)).toBe('Nachricht senden fehlgeschlagen: Broken pipe');
		expect(bridge.listened()).not.toContain('all-stopped');
	});

	it('sends nothing for a conversation that ended meanwhile', async () => {
		S.currentSessionId.set('sess-1');
		const asked = A.ask('Hallo?', () => false, 60000);
		expect(await asked.answer).toBeNull();
		expect(commands()).toEqual([]);
	});
});
