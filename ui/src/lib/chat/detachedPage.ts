// The detached chat window's own start: it marks the document and loads the
// active session's messages, without waiting for the root layout's start-up
// (which loads the same messages once more). Both merge: whichever comes
// second keeps what the first brought and what was typed meanwhile.
import { invoke } from '$lib/api';
import { log } from '$lib/log';
import { currentSessionId } from '$lib/stores';
import { mergeMessages } from './messageList';
import { loadNewest } from './history';

export const DETACHED_CLASS = 'detached-window';

export async function loadDetachedChat(): Promise<void> {
	try {
		const session = await invoke<{ id: string } | null>('get_active_session');
		if (!session) return;
		currentSessionId.set(session.id);
		const records = await loadNewest(session.id);
		if (records.length > 0) {
			mergeMessages(records);
			log.info(`💬 Chat-Window: ${records.length} Nachrichten geladen`);
		}
	} catch (e) {
		log.warn('Chat-Window: Session laden fehlgeschlagen:', e);
	}
}
