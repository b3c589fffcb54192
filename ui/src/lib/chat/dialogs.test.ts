import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import { captureConsole, installFakeBridge, type FakeBridge } from '$lib/testing';

type Stores = typeof import('$lib/stores');
type Dialogs = typeof import('./dialogs');

let bridge: FakeBridge;
let S: Stores;
let G: Dialogs;
let logs: ReturnType<typeof captureConsole>;

beforeEach(async () => {
	vi.resetModules();
	bridge = installFakeBridge();
	logs = captureConsole();
	S = await import('$lib/stores');
	G = await import('./dialogs');
});

afterEach(() => {
	vi.unstubAllGlobals();
	vi.restoreAllMocks();
});

describe('compacting', () => {
	it('reads its numbers from the estimate and the stored count', () => {
		expect(G.compactingFigures(41234, 120)).toEqual({ nowK: 41, messages: 120, afterK: 11 });
		expect(G.compactingFigures(42000, 31)).toEqual({ nowK: 42, messages: 31, afterK: 41 });
	});

	it.each([
		// estimate, shown, working, stored, opens
		[40000, false, false, 100, false],
		[40001, false, false, 100, true],
		[40001, true, false, 100, false],
		[40001, false, true, 100, false],
		// Nothing to fold: compacting keeps 30, so 30 or fewer never open it.
		[99000, false, false, 30, false],
		[99000, false, false, 13, false],
		[99000, false, false, 31, true]
	])('estimate %i, shown %s, working %s, %i stored: opens %s', (estimate, shown, working, stored, opens) => {
		expect(G.shouldOfferCompacting(estimate, shown, working, stored)).toBe(opens);
	});

	// A window reads the newest 50 messages of a long chat; the offer counts
	// the session's stored messages, so its prediction is below the estimate.
	it.each([
		// stored in the session, each message's length, opens, count shown, ~k afterwards
		[120, 2000, true, 120, 15],
		[60, 4000, true, 60, 30],
		[30, 8000, false, 0, 0],
		[13, 13000, false, 0, 0]
	])('a paged chat of %i stored messages of %i characters: opens %s', async (stored, length, opens, count, afterK) => {
		const H = await import('./history');
		const L = await import('./messageList');
		const records = Array.from({ length: stored }, (_, i) => ({
			id: `m${i}`,
			session_id: 's1',
			role: 'user',
			content: 'x'.repeat(length),
			model: null,
			agent_id: null,
			timestamp: new Date(Date.UTC(2026, 0, 1, 0, 0, i)).toISOString()
		}));
		bridge.answers.set('load_messages', (a) => records.slice(-(a.limit as number)));
		bridge.answers.set('estimate_older_messages', () => ({
			count: Math.max(0, stored - 50),
			tokens: Math.max(0, stored - 50) * (length / 4)
		}));
		bridge.answers.set('count_messages', () => stored);
		S.currentSessionId.set('s1');
		L.replaceMessages(await H.loadNewest('s1'));
		// Only a full page may have older messages to count.
		if (stored >= 50) await vi.waitFor(() => expect(bridge.callsOf('estimate_older_messages').length).toBe(1));
		await new Promise((r) => setTimeout(r, 0));
		const loaded = get(S.messages);
		expect(loaded.length).toBe(Math.min(50, stored));
		const estimate = L.estimateTokens(loaded) + get(H.olderPart).tokens;
		expect(estimate).toBe((stored * length) / 4);

		const offer = new G.CompactingOffer();
		const current = () => 's1';
		const shown = await offer.consider(estimate, 's1', false, loaded.length, current);
		expect(shown).toBe(opens ? count : null);
		if (opens) {
			const figures = G.compactingFigures(estimate, shown!);
			expect(figures.afterK).toBe(afterK);
			expect(figures.afterK).toBeLessThan(figures.nowK);
		}
		// Asked once per length of the list; once shown, never again for the session.
		expect(await offer.consider(estimate, 's1', false, loaded.length, current)).toBeNull();
		expect(await offer.consider(estimate, 's1', false, loaded.length + 1, current)).toBeNull();
		expect(bridge.callsOf('count_messages')).toEqual(opens ? [{ sessionId: 's1' }] : [{ sessionId: 's1' }, { sessionId: 's1' }]);
		offer.reset();
		expect(await offer.consider(estimate, 's1', false, loaded.length + 1, current)).toBe(opens ? count : null);
	});

	it('is not offered for a session that is no longer shown, nor while the store cannot count', async () => {
		const offer = new G.CompactingOffer();
		bridge.answers.set('count_messages', () => 100);
		expect(await offer.consider(50000, 's1', false, 5, () => 's2')).toBeNull();
		bridge.answers.set('count_messages', () => Promise.reject('weg'));
		expect(await offer.consider(50000, 's1', false, 6, () => 's1')).toBeNull();
		expect(logs.warn).toEqual(['Nachrichten der Session konnten nicht gezählt werden: weg']);
		expect(await offer.consider(50000, null, false, 7, () => null)).toBeNull();
	});

	it.each([
		[0, '~0.0k Token', 'ok'],
		[20000, '~20.0k Token', 'ok'],
		[20001, '~20.0k Token', 'warning'],
		[40001, '~40.0k Token', 'danger'],
		[1250, '~1.3k Token', 'ok']
	])('header for %i', (estimate, text, level) => {
		expect(G.headerTokens(estimate)).toBe(text);
		expect(G.tokenLevel(estimate)).toBe(level);
	});

	const list = [
		{ id: '1', role: 'user' as const, content: 'Frage', timestamp: new Date() },
		{ id: '2', role: 'assistant' as const, content: 'Antwort', timestamp: new Date() }
	];

	it('archives the conversation, then folds and tells how many', async () => {
		bridge.answers.set('extract_context_before_compacting', () => ({ decisions: [] }));
		bridge.answers.set('compact_session', () => 12);
		await G.compactSession('sess-1', list);
		expect(bridge.calls).toEqual([
			[
				'extract_context_before_compacting',
				{ sessionId: 'sess-1', messagesJson: '[{"role":"user","content":"Frage"},{"role":"assistant","content":"Antwort"}]' }
			],
			['compact_session', { sessionId: 'sess-1', keepLast: 30 }]
		]);
		expect(get(S.messages).map((m) => [m.role, m.content])).toEqual([
			[
				'system',
				'📦 Compacting: 12 ältere Nachrichten wurden zusammengefasst. Die letzten 30 bleiben erhalten. Kritischer Kontext wurde archiviert.'
			]
		]);
	});

	it('goes on when the archive fails, and shows nothing when nothing was folded', async () => {
		bridge.answers.set('extract_context_before_compacting', () => Promise.reject('kein Archiv'));
		bridge.answers.set('compact_session', () => 0);
		await G.compactSession('sess-1', list);
		expect(bridge.callsOf('compact_session')).toHaveLength(1);
		expect(logs.warn).toContain('Context-Extraction fehlgeschlagen (nicht kritisch): kein Archiv');
		expect(get(S.messages)).toEqual([]);
	});

	it('shows a failed compacting above the chat input, not in the conversation', async () => {
		bridge.answers.set('compact_session', () => Promise.reject('database is locked'));
		await G.compactSession('sess-1', list);
		expect(get(S.messages)).toEqual([]);
		const F = await import('$lib/failure');
		expect(F.failureText(get(F.failureAt('chat'))!)).toBe('Compacting fehlgeschlagen: database is locked');
		expect(logs.error).toContain('Compacting fehlgeschlagen: database is locked');
	});
});

describe('remember', () => {
	const form = (over = {}) => ({ ...G.freshForm(), title: 'Titel', ...over });

	it.each([
		['a blank title', { title: '   ' }, 'Inhalt'],
		['an empty content', {}, '  \n ']
	])('refuses %s', (_name, over, content) => {
		expect(G.rememberEntry(form(over), content)).toEqual({ error: 'Titel und Inhalt sind erforderlich' });
	});

	it.each([
		['  ', null],
		[' a, b ', 'a, b']
	])('tags %j are sent as %j', (tags, sent) => {
		expect(G.rememberEntry(form({ tags, priority: '3' as unknown as number }), ' Inhalt ')).toEqual({
			category: 'pattern',
			title: 'Titel',
			content: 'Inhalt',
			tags: sent,
			priority: 3,
			status: 'active',
			source: 'chat',
			related_ids: null
		});
	});

	it('saves, or shows the failure in the dialog', async () => {
		const F = await import('$lib/failure');
		const note = F.failureAt(G.REMEMBER);
		const entry = G.rememberEntry(form(), 'x');
		if ('error' in entry) throw new Error(entry.error);
		bridge.answers.set('save_knowledge', () => 7);
		expect(await G.saveRemembered(entry)).toBe(true);
		expect(bridge.callsOf('save_knowledge')).toEqual([{ entry }]);
		expect(get(note)).toBeNull();
		bridge.answers.set('save_knowledge', () => Promise.reject('Keine Insert-ID'));
		expect(await G.saveRemembered(entry)).toBe(false);
		expect(F.failureText(get(note)!)).toBe('In Wissensbasis speichern fehlgeschlagen: Keine Insert-ID');
		expect(get(F.failureAt('chat'))).toBeNull();
	});
});

describe('backdrop', () => {
	it.each([
		['press and release on the backdrop', 'backdrop', 'backdrop', true],
		['a selection dragged out of the dialog', 'dialog', 'backdrop', false],
		['a press on the backdrop released in the dialog', 'backdrop', 'dialog', false],
		['a click inside the dialog', 'dialog', 'dialog', false]
	])('%s', (_, pressed, released, closes) => {
		const backdrop = {};
		const at = (where: string) => ({ target: where === 'backdrop' ? backdrop : {}, currentTarget: backdrop });
		const close = vi.fn();
		const click = G.backdropClick(close);
		click.press(at(pressed) as unknown as Event);
		click.click(at(released) as unknown as Event);
		expect(close).toHaveBeenCalledTimes(closes ? 1 : 0);
	});
});
