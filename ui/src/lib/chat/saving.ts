// Storing a chat message in the session it belongs to. Every road that
// stores goes through here, so that a message is written once per content,
// and a failed write is marked on the message itself: the chat shows it, as
// the message will be gone after a restart.
import { get } from 'svelte/store';
import { invoke } from '$lib/api';
import { log } from '$lib/log';
import { currentSessionId, messages, toChatMessageRecord, type PageMessage } from '$lib/stores';
import { counts, refreshCounts } from './storedCounts';

// Id to the content last written under it, and to the content on its way.
const written = new Map<string, string>();
const writing = new Map<string, string>();

// Whether the message is stored, or being stored, as it reads now.
export function isStored(message: PageMessage): boolean {
	return written.get(message.id) === message.content || writing.get(message.id) === message.content;
}

// Ids whose message shows a failed write; a successful write looks the
// list through only for these.
const marked = new Set<string>();

function markFailure(id: string, reason: string | undefined): void {
	if (reason === undefined && !marked.delete(id)) return;
	if (reason !== undefined) marked.add(id);
	const list = get(messages);
	const at = list.findIndex((m) => m.id === id);
	if (at < 0 || list[at].saveError === reason) return;
	const next = { ...list[at] };
	if (reason === undefined) delete next.saveError;
	else next.saveError = reason;
	messages.set(list.map((m, i) => (i === at ? next : m)));
}

// Stores the message in the given session, by default the one shown, and
// answers whether it is stored now; without a session nothing is. Storing
// it again overwrites its row, as the id stays the same.
export async function saveMessage(
	message: PageMessage,
	sessionId: string | null = get(currentSessionId)
): Promise<boolean> {
	if (!sessionId) return false;
	writing.set(message.id, message.content);
	try {
		await invoke('save_message', { message: toChatMessageRecord(message, sessionId) });
	} catch (e) {
		log.error('Fehler beim Speichern der Nachricht:', e);
		markFailure(message.id, String(e));
		return false;
	} finally {
		if (writing.get(message.id) === message.content) writing.delete(message.id);
	}
	written.set(message.id, message.content);
	log.info('💾 Nachricht gespeichert:', message.role);
	markFailure(message.id, undefined);
	if (counts(message.role)) void refreshCounts([sessionId]);
	return true;
}

// What the chat shows below a message whose write failed.
export function saveFailureText(reason: string): string {
	return `⚠️ Nicht gespeichert: ${reason} – nach einem Neustart fehlt diese Nachricht.`;
}
