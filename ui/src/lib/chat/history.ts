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
import { asReplacement } from './messageList';

export const PAGE_SIZE = 50;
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
	children: ArrayLike<{ getBoundingClientRect(): { top: number; bottom: number } }>;
}

// Keeps the chat where the user left it when its size changes: at its end
// when it was there, otherwise with the row that stood at the top of the
// view at the same place (a narrower chat makes rows taller, and an
// unchanged scroll position would show older messages).
export class ResizeAnchor {
	private atEnd = true;
	private row: { getBoundingClientRect(): { top: number; bottom: number } } | null = null;
	private offset = 0;

	// After every scroll, the user's or the chat's own.
	note(el: ViewBox): void {
		this.atEnd = el.scrollHeight - el.scrollTop - el.clientHeight <= 4;
		const top = el.getBoundingClientRect().top;
		this.row = null;
		for (let i = 0; i < el.children.length; i++) {
			const r = el.children[i].getBoundingClientRect();
			if (r.bottom > top) {
				this.row = el.children[i];
				this.offset = r.top - top;
				break;
			}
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
