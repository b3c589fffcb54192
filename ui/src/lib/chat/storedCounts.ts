// How many questions and answers each session has stored: what its row in
// the session list and the chat's header show, the same figure in both
// places, also for a long chat whose older pages were never read. It is
// asked for again whenever a message of a session was stored.
import { writable } from 'svelte/store';
import { invoke } from '$lib/api';
import { log } from '$lib/log';

export const storedCounts = writable<Record<string, number>>({});

// The latest question per session: an older answer that arrives after a
// newer one is dropped.
const asked = new Map<string, number>();
let questions = 0;

export async function refreshCounts(sessionIds: string[]): Promise<void> {
	const ids = [...new Set(sessionIds.filter((id) => id))];
	if (ids.length === 0) return;
	const mine = ++questions;
	for (const id of ids) asked.set(id, mine);
	let answer: unknown;
	try {
		answer = await invoke('count_chat_messages', { sessionIds: ids });
	} catch (e) {
		log.warn('Nachrichten der Sessions konnten nicht gezählt werden:', e);
		return;
	}
	if (answer === null || typeof answer !== 'object') return;
	const counts = answer as Record<string, unknown>;
	storedCounts.update((known) => {
		const next = { ...known };
		for (const id of ids) {
			const n = counts[id];
			if (asked.get(id) === mine && typeof n === 'number' && Number.isFinite(n)) next[id] = n;
		}
		return next;
	});
}

// Whether storing this message changes the session's count.
export function counts(role: string): boolean {
	return role === 'user' || role === 'assistant';
}

// The stored count of a session; 0 while none is known.
export function countOf(counts: Record<string, number>, sessionId: string | null): number {
	return sessionId && Object.hasOwn(counts, sessionId) ? counts[sessionId] : 0;
}
