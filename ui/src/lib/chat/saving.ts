// Storing a chat message in the session it belongs to. Every road that
// stores goes through here, so that a message is written once per content,
// and a failed write shows near the chat input, as the message will be
// gone after a restart.
import { get } from 'svelte/store';
import { invoke } from '$lib/api';
import { dismissFailure, reportFailure } from '$lib/failure';
import { log } from '$lib/log';
import { currentSessionId, toChatMessageRecord, type PageMessage } from '$lib/stores';
import { firstChars } from '$lib/text';
import { counts, refreshCounts } from './storedCounts';

// Id to the content last written under it, and to the content on its way.
const written = new Map<string, string>();
const writing = new Map<string, string>();

// Whether the message is stored, or being stored, as it reads now.
export function isStored(message: PageMessage): boolean {
	return written.get(message.id) === message.content || writing.get(message.id) === message.content;
}

// Id to the note its failed write left near the chat input; a later
// write of the same message that succeeds takes that note back.
const noted = new Map<string, number>();

const EXCERPT_CHARS = 40;

// Which message could not be stored, in the user's words: the note stands
// below the list, away from the message.
export function saveAction(message: PageMessage): string {
	const what = message.role === 'user' ? 'Nachricht' : message.role === 'assistant' ? 'Antwort' : 'Meldung';
	const flat = message.content.replace(/\s+/g, ' ').trim();
	const excerpt = firstChars(flat, EXCERPT_CHARS);
	return `${what} „${excerpt}${excerpt.length < flat.length ? '…' : ''}“ speichern`;
}

export const SAVE_HINT = 'nach einem Neustart fehlt sie';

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
		noted.set(message.id, reportFailure('chat', saveAction(message), e, 'Fehler beim Speichern der Nachricht:', SAVE_HINT));
		return false;
	} finally {
		if (writing.get(message.id) === message.content) writing.delete(message.id);
	}
	written.set(message.id, message.content);
	log.info('💾 Nachricht gespeichert:', message.role);
	const note = noted.get(message.id);
	if (note !== undefined) {
		noted.delete(message.id);
		dismissFailure('chat', note);
	}
	if (counts(message.role)) void refreshCounts([sessionId]);
	return true;
}
