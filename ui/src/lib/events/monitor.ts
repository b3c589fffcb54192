// Monitor records, failures and the native side's notes for the user: a
// failed tool call is counted and looked up among the known problems, and
// what the user must know shows as a line in the chat.
import { emit, invoke } from '$lib/api';
import { log } from '$lib/log';
import { addMessage, addMonitorEvent } from '$lib/stores';
import { firstChars } from '$lib/text';
import { fields, number, text, type Payload } from './shared';

// Only the leading window derives these monitor records; they reach every
// window's store as a "monitor" event, which the leader stores once.
export function shareMonitorEvent(type: string, summary: string, details: Payload): void {
	emit('monitor', { type, summary, details }).catch((e) => {
		log.warn('Monitor-Event nicht an alle Fenster gesendet:', e);
		addMonitorEvent(type, summary, details);
	});
}

// The key under which equal errors are counted: paths, UUID-like parts,
// numbers, white space and case do not matter.
export function hashError(errorText: string): string {
	const normal = errorText
		.slice(0, 200)
		.replace(/\/[A-Za-z0-9_/.-]+/g, '<PATH>')
		.replace(/[0-9a-fA-F]{8}-[0-9a-fA-F]{4}/g, '<UUID>')
		.replace(/[0-9]+/g, '<N>')
		.replace(/\s+/g, ' ')
		.trim()
		.toLowerCase();
	let h = 0;
	for (let i = 0; i < normal.length; i++) h = (Math.imul(h, 31) + normal.charCodeAt(i)) | 0;
	return `err_${Math.abs(h).toString(36)}`;
}

// Counts the error; its third occurrence without a knowledge entry becomes
// one. An entry that could not be saved is tried again the next time.
export async function trackError(errorText: string, tool: string): Promise<void> {
	try {
		const errorHash = hashError(errorText);
		const errorMessage = firstChars(errorText, 1000);
		const answer = await invoke<[number, number | null]>('track_error', { errorHash, errorMessage, tool });
		const [count, kbId] = answer;
		log.info(`📊 Fehler-Tracking: ${errorHash} → ${count}x (KB: ${kbId ?? 'noch nicht'})`);
		if (count < 3 || (kbId !== null && kbId !== undefined)) return;
		log.info(`🆕 Auto-Pattern: Fehler ${count}x aufgetreten, speichere in KB...`);
		const id = await invoke<number>('auto_save_error_pattern', {
			errorHash,
			errorMessage,
			tool,
			occurrenceCount: count
		});
		await invoke('set_error_kb_pattern', { errorHash, kbPatternId: id });
		shareMonitorEvent('hook', `Auto-Pattern erstellt: KB #${id} (${count}x ${tool})`, {
			errorHash,
			kbId: id,
			occurrenceCount: count,
			tool
		});
	} catch (e) {
		log.debug('Fehler-Tracking fehlgeschlagen:', e);
	}
}

export async function detectIssue(output: string, tool: string, toolId: string | undefined): Promise<void> {
	try {
		const found = await invoke('detect_issue', { errorMessage: output, context: tool });
		if (found === null || typeof found !== 'object') return;
		const pattern = found as Payload;
		log.info('🔍 Bekanntes Problem erkannt:', pattern.name);
		shareMonitorEvent('error', `Bekanntes Problem: ${pattern.name}`, {
			patternId: pattern.id,
			beschreibung: pattern.description,
			loesung: pattern.new_approach,
			toolId,
			tool,
			fehlerAuszug: firstChars(output, 200)
		});
	} catch (e) {
		log.debug('Pattern-Detektion fehlgeschlagen:', e);
	}
}

export function onMonitor(payload: unknown): void {
	const p = fields(payload);
	addMonitorEvent(text(p, 'type') ?? '', text(p, 'summary') ?? '', p.details, {
		agentId: text(p, 'agentId'),
		durationMs: number(p, 'durationMs'),
		error: text(p, 'error')
	});
}

// The agent no longer knows the conversation it was asked to go on with.
export const SESSION_RESET_TEXT =
	'Der Agent kennt die bisherige Unterhaltung nicht mehr und beginnt eine neue – ohne die früheren Nachrichten.';

export function onSessionReset(): void {
	log.warn('⚠️ Agent-Sitzung zurückgesetzt');
	addMessage('system', SESSION_RESET_TEXT);
}

// A note of the native side for the user, one line in the chat.
export function onNotice(payload: unknown): void {
	const line = text(fields(payload), 'text');
	if (line?.trim()) addMessage('system', line);
}
