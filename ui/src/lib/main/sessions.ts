// The session list: the stored sessions, and what creating, resuming and
// deleting one does to the client stores, which always follow the session
// that is current.
import { get, writable } from 'svelte/store';
import { invoke } from '$lib/api';
import { germanDate, restoreQueue } from '$lib/chat/dispatch';
import { loadNewest } from '$lib/chat/history';
import { refreshCounts } from '$lib/chat/storedCounts';
import { mergeMessages, replaceMessages } from '$lib/chat/messageList';
import { formatCost } from '$lib/format';
import { reportFailure } from '$lib/failure';
import { log } from '$lib/log';
import { chatDetached, currentSessionId, resetConversation, sessionStats, zeroStats } from '$lib/stores';
import { dayMonth, parseTime } from '$lib/time';

export interface SessionRecord {
	id: string;
	claude_session_id: string | null;
	title: string;
	working_dir: string | null;
	message_count: number;
	token_input: number;
	token_output: number;
	cost_usd: number;
	status: string;
	created_at: string;
	updated_at: string;
	last_message: string | null;
}

export const LIST_LIMIT = 50;

export function statsOf(s: SessionRecord) {
	return {
		totalTokensIn: s.token_input,
		totalTokensOut: s.token_output,
		totalCost: s.cost_usd,
		messageCount: s.message_count
	};
}

// "Session 5.3.2026" when the field is left empty.
export function newSessionTitle(field: string, now: Date): string {
	return field.trim() || `Session ${germanDate(now)}`;
}

const MINUTE = 60_000;
const HOUR = 60 * MINUTE;

// When the row was last updated, as of the moment it is drawn.
export function relativeTime(updatedAt: string, now: Date): string {
	const then = parseTime(updatedAt);
	const d = now.getTime() - then.getTime();
	if (!(d >= MINUTE)) return 'gerade eben';
	if (d < HOUR) return `vor ${Math.floor(d / MINUTE)} Min`;
	if (d < 24 * HOUR) return `vor ${Math.floor(d / HOUR)} Std`;
	if (d < 48 * HOUR) return 'gestern';
	return dayMonth(then);
}

// "· 0,004 $", "· 1,50 $", or nothing for a session that cost nothing.
export function rowCost(usd: number): string {
	return usd > 0 ? `· ${formatCost(usd)}` : '';
}

export type Mark = '🟢' | '⏸️' | '⚪';

export function mark(s: SessionRecord, current: string | null): Mark {
	if (s.id === current) return '🟢';
	return s.claude_session_id ? '⏸️' : '⚪';
}

export const sessions = writable<SessionRecord[]>([]);
export const loading = writable(true);
// Whether older sessions than the ones listed may be stored: the last page
// read was a full one.
export const moreSessions = writable(false);
let readingOlder = false;

// How many sessions a reload asks for: the first page, or as many as the
// user has scrolled to, so that a reload does not take older ones away.
function reloadLimit(): number {
	return Math.max(LIST_LIMIT, get(sessions).length);
}

// Reads the next older page of sessions and appends what is new of it.
// Answers the number of sessions added.
export async function loadOlderSessions(): Promise<number> {
	if (readingOlder || !get(moreSessions)) return 0;
	readingOlder = true;
	try {
		const have = get(sessions);
		const page = await invoke<SessionRecord[]>('list_sessions', { limit: LIST_LIMIT, offset: have.length });
		moreSessions.set(page.length === LIST_LIMIT);
		const now = get(sessions);
		const ids = new Set(now.map((s) => s.id));
		const fresh = page.filter((s) => !ids.has(s.id));
		if (fresh.length === 0) return 0;
		await refreshCounts(fresh.map((s) => s.id));
		sessions.set([...get(sessions), ...fresh.filter((s) => !get(sessions).some((o) => o.id === s.id))]);
		return fresh.length;
	} catch (e) {
		reportFailure('sessions', 'Ältere Sessions laden', e);
		return 0;
	} finally {
		readingOlder = false;
	}
}

// Whether a scrolled list is near enough to its end to read the next page.
export function nearEnd(el: { scrollTop: number; scrollHeight: number; clientHeight: number }, margin = 200): boolean {
	return el.scrollHeight - el.scrollTop - el.clientHeight <= margin;
}

// The stored messages of `id` into the chat, unless another session became
// current meanwhile. The current session's own reload is merged, so that a
// message appended while it ran stays.
async function loadMessages(id: string, merge: boolean, copies = false): Promise<void> {
	try {
		const records = await loadNewest(id);
		if (get(currentSessionId) !== id) return;
		if (merge) mergeMessages(records, copies);
		else replaceMessages(records);
		log.info(`📨 ${records.length} Nachrichten geladen`);
		restoreQueue(id);
	} catch (e) {
		reportFailure('sessions', 'Nachrichten laden', e, 'Fehler beim Laden der Nachrichten:');
	}
}

// Rows carry what was stored when the list was read; what the chat stored
// since (in this or another session) is read again, so that a row never
// shows figures older than the last switch.
export async function refreshRows(): Promise<void> {
	try {
		const limit = reloadLimit();
		const list = await invoke<SessionRecord[]>('list_sessions', { limit });
		// Counted before the rows are drawn, which would show 0 meanwhile.
		await refreshCounts(list.map((s) => s.id));
		sessions.set(list);
		moreSessions.set(list.length === limit);
	} catch (e) {
		log.error('Fehler beim Laden der Sessions:', e);
	}
}

// `reattached`: the chat comes back from its own window (see chatReattached).
export async function loadSessions(reattached = false): Promise<void> {
	try {
		const limit = reloadLimit();
		const list = await invoke<SessionRecord[]>('list_sessions', { limit });
		const active = await invoke<SessionRecord | null>('get_active_session');
		await refreshCounts(list.map((s) => s.id));
		sessions.set(list);
		moreSessions.set(list.length === limit);
		const previous = get(currentSessionId);
		const id = active?.id ?? null;
		currentSessionId.set(id);
		// Another window made another session current: its totals, not the
		// ones of the session shown before.
		if (active && id !== previous) sessionStats.set(statsOf(active));
		if (id) await loadMessages(id, id === previous, reattached);
	} catch (e) {
		reportFailure('sessions', 'Sessions laden', e, 'Fehler beim Laden der Sessions:');
	} finally {
		loading.set(false);
	}
}

// The chat came back from its own window: what was typed there is stored
// but not in this window's list (the answers reached both windows). The
// session, which the other window may have changed, is read again and its
// messages merged in, in stored order.
export async function chatReattached(): Promise<void> {
	chatDetached.set(false);
	await loadSessions(true);
}

// Answers whether the session was created (the form stays open otherwise).
export async function createSession(field: string): Promise<boolean> {
	try {
		const session = await invoke<SessionRecord>('create_session', {
			title: newSessionTitle(field, new Date()),
			workingDir: null
		});
		currentSessionId.set(session.id);
		resetConversation();
		sessionStats.set(zeroStats());
	} catch (e) {
		reportFailure('sessions', 'Session erstellen', e, 'Fehler:');
		return false;
	}
	await loadSessions();
	return true;
}

export async function resumeSession(id: string): Promise<void> {
	if (id === get(currentSessionId)) return;
	try {
		const session = await invoke<SessionRecord>('resume_session', { id });
		currentSessionId.set(session.id);
		resetConversation();
		sessionStats.set(statsOf(session));
		await loadMessages(session.id, false);
	} catch (e) {
		reportFailure('sessions', 'Session fortsetzen', e, 'Fehler:');
		return;
	}
	await refreshRows();
}

export async function deleteSession(id: string): Promise<void> {
	try {
		await invoke('delete_session', { id });
	} catch (e) {
		reportFailure('sessions', 'Session löschen', e, 'Fehler:');
		return;
	}
	if (id === get(currentSessionId)) {
		currentSessionId.set(null);
		resetConversation();
		sessionStats.set(zeroStats());
	}
	await loadSessions();
}
