// The compacting and remember dialogs, apart from drawing them.
import { invoke } from '$lib/api';
import { attempt, reportFailure } from '$lib/failure';
import { roundDecimal } from '$lib/format';
import { log } from '$lib/log';
import { addMessage, type PageMessage } from '$lib/stores';

export const COMPACT_THRESHOLD = 40000;
export const WARNING_TOKENS = 20000;
export const KEEP_LAST = 30;

export type TokenLevel = 'ok' | 'warning' | 'danger';

export function tokenLevel(estimate: number): TokenLevel {
	if (estimate > COMPACT_THRESHOLD) return 'danger';
	if (estimate > WARNING_TOKENS) return 'warning';
	return 'ok';
}

// "~12.3k Token" in the header.
export function headerTokens(estimate: number): string {
	return `~${roundDecimal(estimate, 1, -3)}k Token`;
}

export interface CompactingFigures {
	nowK: number;
	messages: number;
	afterK: number;
}

// `stored`: the session's stored messages, not the rows a window has read
// (a long chat is read in pages).
export function compactingFigures(estimate: number, stored: number): CompactingFigures {
	return {
		nowK: Math.round(estimate / 1000),
		messages: stored,
		afterK: stored > 0 ? Math.ceil((estimate * KEEP_LAST) / stored / 1000) : 0
	};
}

// The cheap part of the decision, before the store is asked for its count.
export function mayOfferCompacting(estimate: number, shown: boolean, processing: boolean): boolean {
	return estimate > COMPACT_THRESHOLD && !shown && !processing;
}

// Whether the dialog opens by itself, once per session: only when
// compacting would fold something, that is more messages are stored than
// it keeps.
export function shouldOfferCompacting(estimate: number, shown: boolean, processing: boolean, stored: number): boolean {
	return mayOfferCompacting(estimate, shown, processing) && stored > KEEP_LAST;
}

// The chat's decision to offer compacting. The store is asked for the
// session's count only when the estimate is large, and once per length of
// the list, not on every change of it.
export class CompactingOffer {
	shown = false;
	private askedAt = -1;
	private asking = false;

	// A session became current: the dialog may be offered once for it.
	reset(): void {
		this.shown = false;
		this.askedAt = -1;
	}

	// Answers the stored count to show when the dialog is to open now, else
	// null. `current` says whether the session is still the one shown.
	async consider(
		estimate: number,
		sessionId: string | null,
		processing: boolean,
		listLength: number,
		current: () => string | null
	): Promise<number | null> {
		if (!sessionId || this.asking || !mayOfferCompacting(estimate, this.shown, processing)) return null;
		if (listLength === this.askedAt) return null;
		this.askedAt = listLength;
		this.asking = true;
		let stored: number;
		try {
			stored = await invoke<number>('count_messages', { sessionId });
		} catch (e) {
			log.warn('Nachrichten der Session konnten nicht gezählt werden:', e);
			return null;
		} finally {
			this.asking = false;
		}
		if (current() !== sessionId || !shouldOfferCompacting(estimate, this.shown, processing, stored)) return null;
		this.shown = true;
		return stored;
	}
}

// Archives what the conversation decided, then folds the older messages
// of the session; the chat list itself stays until the session is loaded
// again.
export async function compactSession(sessionId: string, list: PageMessage[]): Promise<void> {
	try {
		const extract = await invoke('extract_context_before_compacting', {
			sessionId,
			messagesJson: JSON.stringify(list.map((m) => ({ role: m.role, content: m.content })))
		});
		log.info('📦 Kontext extrahiert vor Compacting:', extract);
	} catch (e) {
		log.warn('Context-Extraction fehlgeschlagen (nicht kritisch):', e);
	}
	try {
		const folded = await invoke<number>('compact_session', { sessionId, keepLast: KEEP_LAST });
		if (folded > 0) {
			addMessage(
				'system',
				`📦 Compacting: ${folded} ältere Nachrichten wurden zusammengefasst. Die letzten ${KEEP_LAST} bleiben erhalten. Kritischer Kontext wurde archiviert.`
			);
		}
	} catch (e) {
		reportFailure('chat', 'Compacting', e);
	}
}

export const CATEGORIES: [string, string][] = [
	['dolibarr', 'Dolibarr'],
	['fints', 'FinTS/Banking'],
	['pattern', 'Pattern/Code'],
	['projekt', 'Projekt'],
	['setup', 'Setup/Config'],
	['ids', 'IDs/Referenzen']
];

export const PRIORITIES: [number, string][] = [
	[1, '1 - Kritisch'],
	[2, '2 - Wichtig'],
	[3, '3 - Normal'],
	[4, '4 - Niedrig']
];

export interface RememberForm {
	category: string;
	title: string;
	tags: string;
	priority: number;
}

export function freshForm(): RememberForm {
	return { category: 'pattern', title: '', tags: '', priority: 2 };
}

export interface KnowledgeInput {
	category: string;
	title: string;
	content: string;
	tags: string | null;
	priority: number;
	status: string;
	source: string;
	related_ids: null;
}

// The entry to save, or the error to show instead.
export function rememberEntry(form: RememberForm, content: string): KnowledgeInput | { error: string } {
	const title = form.title.trim();
	const body = content.trim();
	if (!title || !body) return { error: 'Titel und Inhalt sind erforderlich' };
	const tags = form.tags.trim();
	return {
		category: form.category,
		title,
		content: body,
		tags: tags || null,
		priority: Number(form.priority),
		status: 'active',
		source: 'chat',
		related_ids: null
	};
}

// Answers whether the entry was saved; a failure shows in the dialog.
export function saveRemembered(entry: KnowledgeInput): Promise<boolean> {
	return attempt(REMEMBER, 'In Wissensbasis speichern', () => invoke('save_knowledge', { entry }));
}

// Where the remember dialog shows a failed save.
export const REMEMBER = 'remember';

// A click closes a dialog through its backdrop only when both the press and
// the release were on the backdrop itself: a selection dragged out of the
// dialog ends in a click on the backdrop too, and must keep the dialog.
export function backdropClick(close: () => void) {
	let pressedOnBackdrop = false;
	return {
		press(e: Pick<Event, 'target' | 'currentTarget'>) {
			pressedOnBackdrop = e.target === e.currentTarget;
		},
		click(e: Pick<Event, 'target' | 'currentTarget'>) {
			const closes = pressedOnBackdrop && e.target === e.currentTarget;
			pressedOnBackdrop = false;
			if (closes) close();
		}
	};
}
