// The change-history panel: the newest audit entries, a filter over them,
// how each is shown, and the export of what is shown.
import { derived, get, writable } from 'svelte/store';
import { invoke } from '$lib/api';
import { saveFile } from '$lib/download';
import { reportFailure } from '$lib/failure';
import { dayMonthYear, parseTime } from '$lib/time';

export interface AuditEntry {
	id: string;
	timestamp: string;
	category: string;
	action: string;
	item_id: string;
	item_name: string;
	old_value: unknown;
	new_value: unknown;
	reason: string | null;
	auto_corrected: boolean;
	session_id: string | null;
}

export const LOAD_LIMIT = 50;
export const EXPORT_NAME = 'audit-log.json';

const CATEGORY_ICONS: Record<string, string> = {
	guard_rail: '🛡️',
	guardrail: '🛡️',
	pattern: '📋',
	hook: '🪝',
	skill: '🎯',
	setting: '⚙️',
	mcp: '🔌',
	memory: '🧠'
};

const ACTION_ICONS: Record<string, string> = {
	create: '➕',
	update: '✏️',
	delete: '🗑️',
	enable: '✅',
	disable: '❌'
};

export function categoryIcon(category: string): string {
	return Object.hasOwn(CATEGORY_ICONS, category) ? CATEGORY_ICONS[category] : '📦';
}

export function actionIcon(action: string): string {
	return Object.hasOwn(ACTION_ICONS, action) ? ACTION_ICONS[action] : '•';
}

export const FILTERS: { label: string; value: string }[] = [
	{ label: 'Alle', value: 'all' },
	{ label: 'Auto-korrigiert', value: 'auto' },
	{ label: 'Guard-Rails', value: 'guard_rail' },
	{ label: 'Vorgehensweisen', value: 'pattern' },
	{ label: 'Hooks', value: 'hook' },
	{ label: 'Skills', value: 'skill' },
	{ label: 'Einstellungen', value: 'setting' }
];

export function applyFilter(entries: AuditEntry[], filter: string): AuditEntry[] {
	if (filter === 'all') return entries;
	if (filter === 'auto') return entries.filter((e) => e.auto_corrected === true);
	return entries.filter((e) => e.category === filter);
}

const MINUTE = 60_000;
const HOUR = 60 * MINUTE;
const DAY = 24 * HOUR;

// How old the entry is as of `now`; one from the future is "gerade eben".
export function age(timestamp: string, now: Date): string {
	const then = parseTime(timestamp);
	const d = now.getTime() - then.getTime();
	if (!(d >= MINUTE)) return 'gerade eben';
	if (d < HOUR) return `vor ${Math.floor(d / MINUTE)} Min`;
	if (d < DAY) return `vor ${Math.floor(d / HOUR)} Std`;
	return dayMonthYear(then);
}

// A value as the change line shows it: texts as they are, anything else as
// its JSON text (an object never reads "[object Object]").
export function valueText(value: unknown): string {
	if (typeof value === 'string') return value;
	try {
		return JSON.stringify(value) ?? String(value);
	} catch {
		return String(value);
	}
}

// Both values present and neither false, 0 or the empty text.
export function changeLine(entry: AuditEntry): { from: string; to: string } | null {
	const shown = (v: unknown) => v !== null && v !== undefined && v !== false && v !== 0 && v !== '';
	if (!shown(entry.old_value) || !shown(entry.new_value)) return null;
	return { from: valueText(entry.old_value), to: valueText(entry.new_value) };
}

export function reasonLine(entry: AuditEntry): string | null {
	return entry.reason ? `💬 ${entry.reason}` : null;
}

export function exportText(entries: AuditEntry[]): string {
	return JSON.stringify(entries, null, 2);
}

export function createAuditLog() {
	const entries = writable<AuditEntry[]>([]);
	const filter = writable('all');
	const loading = writable(true);
	const shown = derived([entries, filter], ([$entries, $filter]) => applyFilter($entries, $filter));

	async function load(): Promise<void> {
		try {
			entries.set(await invoke<AuditEntry[]>('get_audit_log', { limit: LOAD_LIMIT }));
		} catch (e) {
			reportFailure('audit', 'Audit-Log laden', e, 'Fehler beim Laden des Audit-Logs:');
		} finally {
			loading.set(false);
		}
	}

	function exportShown(): void {
		saveFile(EXPORT_NAME, exportText(get(shown)), 'application/json');
	}

	function showAll(): void {
		filter.set('all');
	}

	return { entries, filter, loading, shown, load, exportShown, showAll };
}
