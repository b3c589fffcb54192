// The detached chat window's own start: it marks the document and loads the
// active session's messages, without waiting for the root layout's start-up
// (which loads the same messages once more).
import { invoke } from '$lib/api';
import { log } from '$lib/log';
import { currentSessionId, setMessages } from '$lib/stores';
import { loadNewest } from './history';

export const DETACHED_CLASS = 'detached-window';

export async function loadDetachedChat(): Promise<void> {
	try {
		const session = await invoke<{ id: string } | null>('get_active_session');
		if (!session) return;
		currentSessionId.set(session.id);
		const records = await loadNewest(session.id);
		if (records.length > 0) {
			setMessages(records);
			log.info(`💬 Chat-Window: ${records.length} Nachrichten geladen`);
		}
	} catch (e) {
		log.warn('Chat-Window: Session laden fehlgeschlagen:', e);
	}
}
