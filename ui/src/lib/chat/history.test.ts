import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import { captureConsole, held, installFakeBridge, messageRecord, type FakeBridge } from '$lib/testing';

let bridge: FakeBridge;
let S: typeof import('$lib/stores');
let H: typeof import('./history');
let L: typeof import('./messageList');
let logs: ReturnType<typeof captureConsole>;

// A stored chat of n messages m0..m(n-1), answered page by page as the
// program does: the `limit` messages before `beforeId`, oldest first.
function storedChat(n: number) {
	const all = Array.from({ length: n }, (_, i) =>
		messageRecord(`m${i}`, `Nachricht ${i}`, new Date(Date.UTC(2026, 2, 5, 8, 0, i)).toISOString())
	);
	return (args: Record<string, unknown>) => {
		const end = args.beforeId === undefined ? all.length : all.findIndex((m) => m.id === args.beforeId);
		if (end < 0) throw `Nachricht ${args.beforeId} gibt es in Session s1 nicht`;
		const limit = (args.limit as number | undefined) ?? all.length;
		return all.slice(Math.max(0, end - limit), end);
	};
}

async function open(n: number) {
	bridge.answers.set('load_messages', storedChat(n));
	S.currentSessionId.set('s1');
	L.replaceMessages(await H.loadNewest('s1'));
}

const ids = () => get(S.messages).map((m) => m.id);

beforeEach(async () => {
	vi.resetModules();
	bridge = installFakeBridge();
	logs = captureConsole();
	S = await import('$lib/stores');
	H = await import('./history');
	L = await import('./messageList');
});

afterEach(() => {
	vi.unstubAllGlobals();
	vi.restoreAllMocks();
});

describe('a long chat in pages', () => {
	it('counts the stored messages not read yet, and lets go of them as older pages arrive', async () => {
		bridge.answers.set('estimate_older_messages', (args: Record<string, unknown>) => {
			const before = Number(String(args.beforeId).slice(1));
			return { count: before, tokens: before * 3 };
		});
		await open(120);
		await vi.waitFor(() => expect(get(H.olderPart)).toEqual({ count: 70, tokens: 210 }));
		expect(bridge.callsOf('estimate_older_messages')).toEqual([{ sessionId: 's1', beforeId: 'm70' }]);
		await H.loadOlder();
		await vi.waitFor(() => expect(get(H.olderPart)).toEqual({ count: 20, tokens: 60 }));
		await H.loadOlder(); // the first page: nothing older is left
		expect(get(H.olderPart)).toEqual({ count: 0, tokens: 0 });
		expect(bridge.callsOf('estimate_older_messages').length).toBe(2);

		// A short chat has nothing before it, and nobody is asked.
		await open(30);
		expect(get(H.olderPart)).toEqual({ count: 0, tokens: 0 });
		expect(bridge.callsOf('estimate_older_messages').length).toBe(2);
	});

	it('gives the archiving before compacting the whole chat, unsaved rows of the list last', async () => {
		await open(120);
		const unsaved = { ...get(S.messages)[0], id: 'fresh', content: 'noch nicht gespeichert' };
		const whole = await H.wholeChat('s1', [...get(S.messages), unsaved]);
		expect(whole.map((m) => m.id)).toEqual([...Array.from({ length: 120 }, (_, i) => `m${i}`), 'fresh']);
		expect(bridge.callsOf('load_messages').at(-1)).toEqual({ sessionId: 's1' });

		// A chat read to its first message is taken as it stands.
		await open(30);
		const calls = bridge.callsOf('load_messages').length;
		expect((await H.wholeChat('s1', get(S.messages))).length).toBe(30);
		expect(bridge.callsOf('load_messages').length).toBe(calls);
	});

	it('opens with the newest page and reads older pages in front until the first message', async () => {
		await open(120);
		expect(bridge.callsOf('load_messages')).toEqual([{ sessionId: 's1', limit: H.PAGE_SIZE }]);
		expect(ids()[0]).toBe('m70');
		expect(ids().at(-1)).toBe('m119');
		expect(H.hasOlder()).toBe(true);

		expect(await H.loadOlder()).toBe(50);
		expect(bridge.callsOf('load_messages')[1]).toEqual({ sessionId: 's1', limit: H.PAGE_SIZE, beforeId: 'm70' });
		expect(await H.loadOlder()).toBe(20);
		expect(ids()).toEqual(Array.from({ length: 120 }, (_, i) => `m${i}`));
		expect(H.hasOlder()).toBe(false);
		expect(await H.loadOlder()).toBe(0);
		expect(bridge.callsOf('load_messages')).toHaveLength(3);
	});

	it.each([
		[0, 1, false],
		[30, 1, false],
		// A full page may be the whole chat: one more read finds nothing.
		[50, 2, false]
	])('a chat of %i messages takes %i reads', async (n, reads, more) => {
		await open(n);
		await H.loadOlder();
		expect(bridge.callsOf('load_messages')).toHaveLength(reads);
		expect(ids()).toHaveLength(n);
		expect(H.hasOlder()).toBe(more);
	});

	it('an older page that repeats rows the list already holds puts only the others in front, once each', async () => {
		await open(120);
		// The page before m70 as a store would answer it once m70..m72 moved
		// to equal stamps: it overlaps what the list shows.
		const page = [...storedChat(120)({ beforeId: 'm70', limit: 47 }), ...storedChat(120)({}).slice(70, 73)];
		bridge.answers.set('load_messages', () => page);
		expect(await H.loadOlder()).toBe(47);
		expect(ids()).toEqual(Array.from({ length: 97 }, (_, i) => `m${i + 23}`));
		expect(new Set(ids()).size).toBe(ids().length);
	});

	it('drops an older page that arrives after the session changed', async () => {
		await open(120);
		const slow = held<unknown>();
		bridge.answers.set('load_messages', slow.answer);
		const pending = H.loadOlder();
		S.currentSessionId.set('s2');
		L.replaceMessages([messageRecord('x', 'andere Session')]);
		slow.release(storedChat(120)({ limit: 50, beforeId: 'm70' }));
		expect(await pending).toBe(0);
		expect(ids()).toEqual(['x']);
	});

	it('a failed read is logged and ends the reading of older pages', async () => {
		await open(120);
		bridge.answers.set('load_messages', () => Promise.reject('Datenbank weg'));
		expect(await H.loadOlder()).toBe(0);
		expect(logs.warn.join('\n')).toContain('Ältere Nachrichten konnten nicht geladen werden: Datenbank weg');
		expect(H.hasOlder()).toBe(false);
		expect(ids()).toHaveLength(50);
	});

	it('older rows put in front are not stored again, and the position is held just before they arrive', async () => {
		const stored: string[] = [];
		const end = L.watchList({ store: (m) => stored.push(m.id), estimate: () => {} });
		await open(80);
		let lengthWhenHeld = -1;
		await H.loadOlder(() => (lengthWhenHeld = get(S.messages).length));
		end();
		expect(lengthWhenHeld).toBe(50);
		expect(ids()).toHaveLength(80);
		expect(stored).toEqual([]);
	});

	it('a reload of the current session keeps the older pages in front', async () => {
		await open(120);
		await H.loadOlder();
		S.addMessage('user', 'neu, noch nicht gespeichert');
		L.mergeMessages(await H.loadNewest('s1'));
		expect(ids().slice(0, 3)).toEqual(['m20', 'm21', 'm22']);
		expect(ids().slice(-2, -1)).toEqual(['m119']);
		expect(get(S.messages).at(-1)?.content).toBe('neu, noch nicht gespeichert');
		expect(ids()).toHaveLength(101);
	});
});

describe('a long chat read far back', () => {
	// The whole stored chat of n messages read into the list, page by page.
	async function readWhole(n: number) {
		bridge.answers.set('estimate_older_messages', () => ({ count: 0, tokens: 0 }));
		await open(n);
		while (H.hasOlder()) await H.loadOlder();
		expect(get(S.messages).length).toBe(n);
	}
	const storedOrShown = (m: import('$lib/stores').PageMessage) => S.isAsRead(m);

	it('lets go of all but the newest rows, counts them as not read, and reads them again when scrolled to', async () => {
		await readWhole(300);
		const added = S.addMessage('user', 'Neue Frage');
		const before = get(S.messages);
		const gone = H.releaseOlder((m) => storedOrShown(m) || m === added);
		expect(gone).toBe(301 - H.KEEP_ROWS);
		expect(ids()).toEqual(before.slice(gone).map((m) => m.id));
		expect(get(H.olderPart)).toEqual({ count: gone, tokens: L.estimateTokens(before.slice(0, gone)) });
		// Nothing leaves twice, and too short a list keeps everything.
		expect(H.releaseOlder(() => true)).toBe(0);

		expect(H.hasOlder()).toBe(true);
		await H.loadOlder();
		expect(ids().slice(0, H.PAGE_SIZE + 1)).toEqual([
			...Array.from({ length: H.PAGE_SIZE }, (_, i) => `m${gone - H.PAGE_SIZE + i}`),
			`m${gone}`
		]);
	});

	type Rows = import('$lib/stores').PageMessage[];
	const changedAt = (at: number) => (list: Rows) => ({
		list: list.map((m, i) => (i === at ? { ...m, content: `${m.content}!` } : m)),
		editing: null
	});
	it.each([
		['at its first row, changed since it was read', changedAt(0), 0],
		['at a row further on, changed since it was read', changedAt(120), 120],
		['at the row being edited', (list: Rows) => ({ list, editing: list[40].id }), 40]
	])('the release stops %s', async (_name, change, kept) => {
		await readWhole(260);
		const { list, editing } = change(get(S.messages));
		S.messages.set(list);
		expect(H.releaseOlder((m) => m.id !== editing && storedOrShown(m))).toBe(kept);
		expect(ids()).toEqual(list.slice(kept).map((m) => m.id));
	});
});

describe('the list position', () => {
	it('follows the end when the end changed, holds it for older rows put in front', () => {
		const el = { scrollTop: 40, scrollHeight: 1000 };
		const position = new H.ListPosition();
		const [a, b, c] = [{ id: 'a' }, { id: 'b' }, { id: 'b' }];
		position.place(el, a);
		expect(el.scrollTop).toBe(1000);

		el.scrollTop = 40;
		position.hold(el);
		el.scrollHeight = 3000; // the older rows came in above
		position.place(el, a);
		expect(el.scrollTop).toBe(2040);
		// A change further up (the last message the same) leaves the view.
		el.scrollTop = 1500;
		position.place(el, a);
		expect(el.scrollTop).toBe(1500);
		// A message appended, or the answer growing (a new object): the end.
		el.scrollHeight = 3100;
		position.place(el, b);
		expect(el.scrollTop).toBe(3100);
		el.scrollHeight = 3200;
		position.place(el, c);
		expect(el.scrollTop).toBe(3200);
	});

	it('asks for older rows only near the top', () => {
		expect(H.nearTop({ scrollTop: 0, scrollHeight: 500 })).toBe(true);
		expect(H.nearTop({ scrollTop: H.OLDER_MARGIN_PX, scrollHeight: 5000 })).toBe(true);
		expect(H.nearTop({ scrollTop: H.OLDER_MARGIN_PX + 1, scrollHeight: 5000 })).toBe(false);
	});
});

describe('a resize of the chat', () => {
	// A list of rows of the given heights, laid out from the list's top (100)
	// and scrolled; a narrower chat makes every row taller.
	function laidOut(heights: number[], scrollTop: number, clientHeight = 300) {
		const el = {
			heights,
			scrollTop,
			clientHeight,
			get scrollHeight() {
				return el.heights.reduce((a, b) => a + b, 0);
			},
			getBoundingClientRect: () => ({ top: 100 }),
			rows: heights.map((_, i) => ({
				getBoundingClientRect() {
					const top = 100 - el.scrollTop + el.heights.slice(0, i).reduce((a, b) => a + b, 0);
					return { top, bottom: top + el.heights[i] };
				}
			}))
		};
		return el;
	}

	it.each([
		// rows' heights before, scrolled to, heights after, scrolled to after
		['at the end it stays at the end', [200, 200, 200, 200], 500, [400, 400, 400, 400], 1600],
		['the row at the top keeps its place', [200, 200, 200, 200], 250, [400, 400, 400, 400], 450],
		['a row at the very top keeps its place', [200, 200, 200, 200], 0, [300, 300, 300, 300], 0],
		['wider, the row at the top still keeps its place', [400, 400, 400, 400], 900, [200, 200, 200, 200], 500],
		[
			'among many rows of their own heights, the one at the top keeps its place',
			[100, 50, 300, 20, 200, 80, 120, 60, 400],
			475,
			[200, 100, 600, 40, 400, 160, 240, 120, 800],
			945
		]
	])('%s', (_name, before, scrollTop, after, expected) => {
		const el = laidOut(before, scrollTop);
		const anchor = new H.ResizeAnchor();
		anchor.note(el, () => el.rows);
		el.heights = after;
		anchor.restore(el);
		expect(el.scrollTop).toBe(expected);
	});
});

