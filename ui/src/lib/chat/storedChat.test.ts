// What the chat shows after an edit or a regeneration is what the store
// holds, in the same order, also once the session is read again.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import { captureConsole, installFakeBridge, settle, type FakeBridge } from '$lib/testing';
import type { ChatMessageRecord } from '$lib/stores';

type Stores = typeof import('$lib/stores');
type Dispatch = typeof import('./dispatch');
type List = typeof import('./messageList');
type History = typeof import('./history');
type Saving = typeof import('./saving');

let bridge: FakeBridge;
let S: Stores;
let W: Saving;
let D: Dispatch;
let L: List;
let H: History;
let failures: typeof import('$lib/failure');

// The messages table as the program keeps it: a row per id, read by time
// stamp and then by the order the rows were written.
interface Row extends ChatMessageRecord {
	seq: number;
}
let rows: Row[];
let seq: number;

function ordered(sessionId: string): Row[] {
	return rows
		.filter((r) => r.session_id === sessionId)
		.sort((a, b) => (a.timestamp < b.timestamp ? -1 : a.timestamp > b.timestamp ? 1 : a.seq - b.seq));
}

function installStore() {
	rows = [];
	seq = 0;
	bridge.answers.set('save_message', (a) => {
		const m = a.message as ChatMessageRecord;
		rows = rows.filter((r) => r.id !== m.id);
		rows.push({ ...m, seq: seq++ });
		return null;
	});
	bridge.answers.set('load_messages', (a) => {
		const all = ordered(a.sessionId as string);
		const limit = a.limit as number | undefined;
		let end = all.length;
		if (a.beforeId) end = all.findIndex((r) => r.id === a.beforeId);
		const page = limit === undefined ? all.slice(0, end) : all.slice(Math.max(0, end - limit), end);
		return page.map(({ seq: _, ...r }) => r);
	});
	bridge.answers.set('truncate_messages', (a) => {
		const all = ordered(a.sessionId as string);
		const at = all.findIndex((r) => r.id === a.messageId);
		if (at < 0) return null;
		const gone = new Set(all.slice(a.keep ? at + 1 : at).map((r) => r.id));
		rows = rows.filter((r) => !gone.has(r.id));
		return gone.size;
	});
	bridge.answers.set('estimate_older_messages', () => ({ count: 0, tokens: 0 }));
	bridge.answers.set('send_message', () => 'ok');
}

const SID = 's1';
let clock: number;
function stamp(): string {
	return new Date(Date.UTC(2026, 2, 5, 8, 0, clock++)).toISOString();
}
function record(id: string, role = id[0] === 'u' ? 'user' : id[0] === 'a' ? 'assistant' : 'system'): Row {
	return { id, session_id: SID, role, content: `Inhalt ${id}`, model: null, agent_id: null, timestamp: stamp(), seq: seq++ };
}

beforeEach(async () => {
	vi.resetModules();
	bridge = installFakeBridge();
	captureConsole();
	S = await import('$lib/stores');
	D = await import('./dispatch');
	L = await import('./messageList');
	H = await import('./history');
	W = await import('./saving');
	failures = await import('$lib/failure');
	installStore();
	clock = 0;
	S.currentSessionId.set(SID);
});

afterEach(() => {
	vi.unstubAllGlobals();
	vi.restoreAllMocks();
});

const shown = () => get(S.messages).map((m) => `${m.id}:${m.content}`);
const stored = () => ordered(SID).map((r) => `${r.id}:${r.content}`);

// The session as a window reads it: the newest page.
async function reload() {
	L.replaceMessages(await H.loadNewest(SID));
}

// The agent's answer arrives and is stored, as the event handling does it.
async function answer(id: string) {
	const m = S.addMessage('assistant', `Antwort ${id}`);
	await W.saveMessage(m);
}

type Step = { edit: string } | { regenerate: string };

describe('edit and regenerate keep chat and store alike', () => {
	it.each<[string, string[], string[], Step, string[]]>([
		[
			'editing the second question drops everything after it',
			['u1', 'a1', 'u2', 'a2', 'u3', 'a3'],
			[],
			{ edit: 'u2' },
			['u1:Inhalt u1', 'a1:Inhalt a1', 'u2:neu']
		],
		[
			'editing the last question drops only its answer',
			['u1', 'a1', 'u2', 'a2'],
			[],
			{ edit: 'u2' },
			['u1:Inhalt u1', 'a1:Inhalt a1', 'u2:neu']
		],
		[
			'regenerating drops the answer and what followed',
			['u1', 'a1', 'u2', 'a2', 's1'],
			[],
			{ regenerate: 'a2' },
			['u1:Inhalt u1', 'a1:Inhalt a1', 'u2:Inhalt u2']
		],
		[
			'a dropped queued text stored after the cut goes too',
			['u1', 'a1', 'u2', 'a2'],
			['uq'],
			{ regenerate: 'a2' },
			['u1:Inhalt u1', 'a1:Inhalt a1', 'u2:Inhalt u2']
		],
		[
			'an answer the store never got: the cut falls after its question',
			['u1', 'a1', 'u2'],
			['a2-nicht-gespeichert'],
			{ regenerate: 'a2-nicht-gespeichert' },
			['u1:Inhalt u1', 'a1:Inhalt a1', 'u2:Inhalt u2']
		]
	])('%s', async (_name, storedIds, extra, step, cut) => {
		for (const id of storedIds) rows.push(record(id));
		await reload();
		// `extra`: a queued text the user dropped (stored, not shown) or an
		// answer only the page has (shown, not stored).
		for (const id of extra) {
			if (id === 'uq') rows.push(record(id));
			else S.messages.update((l) => [...l, { id, role: 'assistant', content: `Inhalt ${id}`, timestamp: new Date() }]);
		}
		if ('edit' in step) expect(await D.editAndSend(step.edit, ' neu ')).toBe(true);
		else await D.regenerate(step.regenerate);
		expect(shown()).toEqual(cut);
		expect(stored()).toEqual(cut);

		S.isProcessing.set(false);
		await answer('neu');
		const after = shown();
		expect(after).toEqual([...cut, expect.stringMatching(/:Antwort neu$/)]);
		expect(stored()).toEqual(after);
		await reload();
		expect(shown()).toEqual(after);
	});

	it('keeps the older messages a paged window has not read', async () => {
		for (let i = 0; i < 60; i++) rows.push(record(i % 2 ? `a${i}` : `u${i}`));
		await reload();
		expect(get(S.messages)).toHaveLength(50);
		expect(await D.editAndSend('u58', 'neu')).toBe(true);
		await settle();
		expect(stored()).toHaveLength(59);
		expect(stored().slice(-2)).toEqual(['a57:Inhalt a57', 'u58:neu']);
		await reload();
		expect(shown().slice(-2)).toEqual(['a57:Inhalt a57', 'u58:neu']);
	});

	it('a store that refuses the cut leaves chat and store as they were, and says so', async () => {
		for (const id of ['u1', 'a1', 'u2', 'a2']) rows.push(record(id));
		await reload();
		bridge.answers.set('truncate_messages', () => Promise.reject('database is locked'));
		const note = failures.failureAt('chat');
		expect(await D.editAndSend('u1', 'neu')).toBe(false);
		expect(failures.failureText(get(note)!)).toBe('Nachricht bearbeiten fehlgeschlagen: database is locked');
		await D.regenerate('a2');
		expect(failures.failureText(get(note)!)).toBe('Antwort neu generieren fehlgeschlagen: database is locked');
		expect(shown()).toEqual(stored());
		expect(stored()).toHaveLength(4);
		expect(bridge.callsOf('send_message')).toEqual([]);
		expect(get(S.isProcessing)).toBe(false);
	});
});
