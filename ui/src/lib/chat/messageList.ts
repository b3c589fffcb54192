// The chat list as the chat panel watches it: rows that the conversation
// appends are stored, rows that arrive by replacing the list (a session
// being loaded) are not, since they are stored already, and storing them
// again could file them under the wrong session.
import { get } from 'svelte/store';
import {
	fromChatMessageRecord,
	messages,
	type ChatMessageRecord,
	type PageMessage
} from '$lib/stores';

let replacing = 0;

// Runs a change of the list that the watcher must not take for appended rows.
export function asReplacement(change: () => void): void {
	replacing++;
	try {
		change();
	} finally {
		replacing--;
	}
}

// A session's stored messages in place of the list.
export function replaceMessages(records: ChatMessageRecord[]): void {
	asReplacement(() => messages.set(records.map(fromChatMessageRecord)));
}

// Stored rows first, in their order, each in the page's own (possibly newer)
// form where the page has it; then what only the page has, in its order: a
// message appended while the reload ran is kept. Rows the page holds in
// front of the first stored one it shares are older pages read before
// (the store answers the newest page) and stay in front.
export function mergeById(stored: PageMessage[], page: PageMessage[]): PageMessage[] {
	const onPage = new Map(page.map((m) => [m.id, m]));
	const storedIds = new Set(stored.map((m) => m.id));
	const shared = page.findIndex((m) => storedIds.has(m.id));
	const front = shared > 0 ? page.slice(0, shared) : [];
	const rest = shared > 0 ? page.slice(shared) : page;
	return [...front, ...stored.map((m) => onPage.get(m.id) ?? m), ...rest.filter((m) => !storedIds.has(m.id))];
}

// An answer that another window stored reached this window as well, under
// an id of this window's own: the page's copy goes when a stored answer that
// the page lacks has the same text.
export function withoutCopiedAnswers(stored: PageMessage[], page: PageMessage[]): PageMessage[] {
	const onPage = new Set(page.map((m) => m.id));
	const texts = new Map<string, number>();
	for (const m of stored)
		if (m.role === 'assistant' && !onPage.has(m.id)) texts.set(m.content, (texts.get(m.content) ?? 0) + 1);
	const storedIds = new Set(stored.map((m) => m.id));
	return page.filter((m) => {
		if (m.role !== 'assistant' || storedIds.has(m.id)) return true;
		const left = texts.get(m.content) ?? 0;
		if (left === 0) return true;
		texts.set(m.content, left - 1);
		return false;
	});
}

// The current session's stored messages merged into the list. `copies`:
// the list followed a chat that another window held (its answers came
// here too), so the page's copies of stored answers go.
export function mergeMessages(records: ChatMessageRecord[], copies = false): void {
	const stored = records.map(fromChatMessageRecord);
	asReplacement(() => {
		const page = get(messages);
		messages.set(mergeById(stored, copies ? withoutCopiedAnswers(stored, page) : page));
	});
}

// The messages of `next` that were appended to `previous`: none unless
// `next` starts with the same rows; none when `previous` was empty (a list
// filled from empty is a session being loaded) or the change replaced it.
export function appendedRows(previous: PageMessage[], next: PageMessage[]): PageMessage[] {
	if (replacing > 0 || previous.length === 0 || next.length <= previous.length) return [];
	for (let i = 0; i < previous.length; i++) if (previous[i].id !== next[i].id) return [];
	return next.slice(previous.length);
}

// The last assistant message with content: the one that may be regenerated,
// and, while the agent works, the answer still growing.
export function lastAnswerId(list: PageMessage[]): string | null {
	for (let i = list.length - 1; i >= 0; i--) if (list[i].role === 'assistant' && list[i].content) return list[i].id;
	return null;
}

export const CHARS_PER_TOKEN = 4;

export function estimateTokens(list: PageMessage[]): number {
	return list.reduce((sum, m) => sum + Math.ceil(m.content.length / CHARS_PER_TOKEN), 0);
}

export interface ListWatch {
	store(message: PageMessage): void;
	estimate(tokens: number): void;
}

// Subscribes to the list; answers the end of the subscription.
export function watchList(watch: ListWatch): () => void {
	let previous: PageMessage[] = [];
	return messages.subscribe((list) => {
		// A queued text is stored when it is sent: dropped unsent, it must
		// not come back as sent when the session is opened again.
		for (const m of appendedRows(previous, list)) if (m.content.trim() && !m.queued) watch.store(m);
		watch.estimate(estimateTokens(list));
		previous = list;
	});
}
