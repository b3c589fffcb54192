// A long chat comes in pages: a window opens with the newest messages and
// reads older ones while the user scrolls up to them, so a session of
// thousands of messages opens as fast, and as small, as a short one.
import { get, writable } from 'svelte/store';
import { invoke } from '$lib/api';
import { log } from '$lib/log';
import {
	currentSessionId,
	fromChatMessageRecord,
	messages,
	type ChatMessageRecord,
	type PageMessage
} from '$lib/stores';
import { asReplacement, estimateTokens } from './messageList';

export const PAGE_SIZE = 50;
// What a chat that the user has come back to the end of keeps of an older
// part read before (see releaseOlder).
export const KEEP_ROWS = 2 * PAGE_SIZE;
// How close to the top of the list the next older page is asked for.
export const OLDER_MARGIN_PX = 300;

// Whether the session shown may have stored messages older than the first
// one in the list. A page shorter than PAGE_SIZE was the first of the chat.
const older = { sessionId: null as string | null, more: false, loading: false };

export interface OlderPart {
	count: number;
	tokens: number;
}

// The stored messages before the first one of the list, not read yet: the
// chat's token estimate and the compacting offer count them too.
const NOTHING_OLDER: OlderPart = { count: 0, tokens: 0 };
export const olderPart = writable<OlderPart>(NOTHING_OLDER);

// Whether `sessionId` is the session read and may have older messages.
function mayHaveOlder(sessionId: string | null): boolean {
	return older.more && older.sessionId === sessionId;
}

// Asks what lies before `firstId`, unless the list has moved on meanwhile.
function measureOlder(sessionId: string, firstId: string | undefined): void {
	if (!older.more || !firstId) {
		olderPart.set(NOTHING_OLDER);
		return;
	}
	invoke<OlderPart>('estimate_older_messages', { sessionId, beforeId: firstId })
		.then((part) => {
			if (mayHaveOlder(sessionId) && get(messages)[0]?.id === firstId) olderPart.set(part);
		})
		.catch((e) => log.warn('Ältere Nachrichten konnten nicht gezählt werden:', e));
}

// The newest page of a session, oldest first, as load_messages answers it.
export async function loadNewest(sessionId: string): Promise<ChatMessageRecord[]> {
	const records = await invoke<ChatMessageRecord[]>('load_messages', { sessionId, limit: PAGE_SIZE });
	older.sessionId = sessionId;
	older.more = records.length === PAGE_SIZE;
	olderPart.set(NOTHING_OLDER);
	// Answered once the page is in the list, and checked against its first row.
	measureOlder(sessionId, records[0]?.id);
	return records;
}

// Whether an older page may still be read for the session shown.
export function hasOlder(): boolean {
	return mayHaveOlder(get(currentSessionId));
}

// Reads the page before the first message of the list and puts it in
// front. `beforeChange` runs just before the list changes (the chat holds
// its scroll position there). Answers the number of messages added; a
// session switched or a list replaced meanwhile drops the answer.
export async function loadOlder(beforeChange?: () => void): Promise<number> {
	const sessionId = get(currentSessionId);
	const first = get(messages)[0];
	if (!sessionId || !first || older.loading || !hasOlder()) return 0;
	older.loading = true;
	try {
		const records = await invoke<ChatMessageRecord[]>('load_messages', {
			sessionId,
			limit: PAGE_SIZE,
			beforeId: first.id
		});
		const now = get(messages);
		if (get(currentSessionId) !== sessionId || older.sessionId !== sessionId || now[0]?.id !== first.id) return 0;
		older.more = records.length === PAGE_SIZE;
		const have = new Set(now.map((m) => m.id));
		const fresh = records.filter((r) => !have.has(r.id)).map(fromChatMessageRecord);
		if (fresh.length === 0) return 0;
		beforeChange?.();
		asReplacement(() => messages.set([...fresh, ...now]));
		measureOlder(sessionId, fresh[0].id);
		return fresh.length;
	} catch (e) {
		// The first row is not stored (yet): there is nothing older to read.
		if (older.sessionId === sessionId) {
			older.more = false;
			olderPart.set(NOTHING_OLDER);
		}
		log.warn('Ältere Nachrichten konnten nicht geladen werden:', e);
		return 0;
	} finally {
		older.loading = false;
	}
}

// A long chat read far back, with the user at its end again, lets go of
// its older rows: they are stored and come back as pages when scrolled to,
// so that a session read whole does not keep thousands of rows drawn, each
// of them in the way of every frame of the next answer. Only a front of
// rows that `mayGo` (stored as shown, not being edited) leaves, and only
// once a page more than KEEP_ROWS stands in the list. Answers the number of
// rows that left; the chat's estimate still counts them.
export function releaseOlder(mayGo: (m: PageMessage) => boolean): number {
	const sessionId = get(currentSessionId);
	const list = get(messages);
	if (!sessionId || older.loading || list.length <= KEEP_ROWS + PAGE_SIZE) return 0;
	let n = 0;
	while (n < list.length - KEEP_ROWS && mayGo(list[n])) n++;
	if (n === 0) return 0;
	const gone = list.slice(0, n);
	older.sessionId = sessionId;
	older.more = true;
	olderPart.update((part) => ({ count: part.count + n, tokens: part.tokens + estimateTokens(gone) }));
	asReplacement(() => messages.set(list.slice(n)));
	return n;
}

// The whole chat of the session shown, for what must see all of it (the
// archiving before compacting): the list as it is when nothing older is
// left to read, else every stored message followed by those of the list
// not stored yet. A failed read answers the list.
export async function wholeChat(sessionId: string, list: PageMessage[]): Promise<PageMessage[]> {
	if (!mayHaveOlder(sessionId)) return list;
	try {
		const records = await invoke<ChatMessageRecord[]>('load_messages', { sessionId });
		const stored = new Set(records.map((r) => r.id));
		return [...records.map(fromChatMessageRecord), ...list.filter((m) => !stored.has(m.id))];
	} catch (e) {
		log.warn('Der ganze Chat konnte nicht gelesen werden:', e);
		return list;
	}
}

export interface Scroller {
	scrollTop: number;
	scrollHeight: number;
}

// Where the chat list stands after a change: at the end, following the
// conversation, when the change reached the end of the list (a message
// appended, an answer growing, another session shown); where it was for a
// change further up; and after older rows were put in front, the rows the
// user looked at stay where they were on screen.
export class ListPosition {
	private fromBottom: number | null = null;
	private lastSeen: unknown = undefined;

	hold(el: Scroller): void {
		this.fromBottom = el.scrollHeight - el.scrollTop;
	}

	// `last`: the list's last message as it is now.
	place(el: Scroller, last: unknown): void {
		const moved = last !== this.lastSeen;
		this.lastSeen = last;
		if (this.fromBottom !== null) {
			el.scrollTop = el.scrollHeight - this.fromBottom;
			this.fromBottom = null;
		} else if (moved) {
			el.scrollTop = el.scrollHeight;
		}
	}
}

export interface ViewBox extends Scroller {
	clientHeight: number;
	getBoundingClientRect(): { top: number };
}

export type RowBox = { getBoundingClientRect(): { top: number; bottom: number } };

// Keeps the chat where the user left it when its size changes: at its end
// when it was there, otherwise with the row that stood at the top of the
// view at the same place (a narrower chat makes rows taller, and an
// unchanged scroll position would show older messages).
export class ResizeAnchor {
	private atEnd = true;
	private row: RowBox | null = null;
	private offset = 0;

	// After every scroll, the user's or the chat's own; `rowsOf` answers the
	// rows in their order. At the end no row is needed; otherwise the first
	// row reaching into the view is found by halving: the chat scrolls with
	// every frame of an answer, and a long session must not be measured row
	// by row.
	note(el: ViewBox, rowsOf: () => ArrayLike<RowBox>): void {
		this.atEnd = atEnd(el);
		this.row = null;
		if (this.atEnd) return;
		const rows = rowsOf();
		const top = el.getBoundingClientRect().top;
		let low = 0;
		let high = rows.length;
		while (low < high) {
			const mid = (low + high) >> 1;
			if (rows[mid].getBoundingClientRect().bottom > top) high = mid;
			else low = mid + 1;
		}
		if (low < rows.length) {
			this.row = rows[low];
			this.offset = rows[low].getBoundingClientRect().top - top;
		}
	}

	// After the list's size changed.
	restore(el: ViewBox): void {
		if (this.atEnd) {
			el.scrollTop = el.scrollHeight;
		} else if (this.row) {
			const now = this.row.getBoundingClientRect().top - el.getBoundingClientRect().top;
			el.scrollTop += now - this.offset;
		}
	}
}

export function nearTop(el: Scroller): boolean {
	return el.scrollTop <= OLDER_MARGIN_PX;
}

// Whether the list shows its end.
export function atEnd(el: ViewBox): boolean {
	return el.scrollHeight - el.scrollTop - el.clientHeight <= 4;
}
