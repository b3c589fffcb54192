// Pure parts of the sticky-context tab: the key and value forms the native
// side reads, and how a stored entry is shown.

export type EntryType = 'user_info' | 'rule' | 'cred' | 'project';

export const ENTRY_TYPES: { id: EntryType; label: string; icon: string }[] = [
	{ id: 'user_info', label: 'User-Info', icon: '👤' },
	{ id: 'rule', label: 'Kritische Regel', icon: '⚠️' },
	{ id: 'cred', label: 'Zugang (Credential)', icon: '🔑' },
	{ id: 'project', label: 'Projekt-Info', icon: '📁' }
];

export const PRIORITIES: [number, string][] = [
	[1, 'Kritisch (immer zuerst)'],
	[2, 'Hoch'],
	[3, 'Normal'],
	[4, 'Niedrig']
];

export interface StickyEntry {
	key: string;
	value: string;
	priority: number;
}

export interface ContextForm {
	type: EntryType;
	name: string;
	value: string;
	priority: number;
}

export function emptyContextForm(): ContextForm {
	return { type: 'rule', name: '', value: '', priority: 2 };
}

// The key and stored value of the form, or null while the value is blank.
// An access entry holds only a host hint: no password ever goes into it.
export function storedEntry(form: ContextForm, nowMs: number): { key: string; value: string; priority: number } | null {
	if (form.value.trim() === '') return null;
	switch (form.type) {
		case 'user_info':
			return { key: 'user_info', value: form.value, priority: form.priority };
		case 'rule':
			return { key: `rule:${form.name || String(nowMs)}`, value: form.value, priority: form.priority };
		case 'cred':
			return {
				key: `cred:${form.name || 'default'}`,
				value: JSON.stringify({ name: form.name || 'Unbenannt', host: form.value, db_or_path: null, inject_pattern: null }),
				priority: form.priority
			};
		case 'project':
			return {
				key: `project:${form.name || 'current'}`,
				value: JSON.stringify({ id: form.name || 'default', name: form.value, current_phase: null, working_dir: null }),
				priority: form.priority
			};
	}
}

const PREFIXES: [string, string][] = [
	['rule:', '⚠️'],
	['cred:', '🔑'],
	['project:', '📁']
];

export function entryIcon(key: string): string {
	if (key === 'user_info') return '👤';
	return PREFIXES.find(([p]) => key.startsWith(p))?.[1] ?? '📌';
}

export function entryLabel(key: string): string {
	if (key === 'user_info') return 'User-Info';
	const prefix = PREFIXES.find(([p]) => key.startsWith(p))?.[0];
	return prefix ? key.slice(prefix.length) : key;
}

function parsed(value: string): Record<string, unknown> | null {
	try {
		const v = JSON.parse(value);
		return v !== null && typeof v === 'object' && !Array.isArray(v) ? v : null;
	} catch {
		return null;
	}
}

const given = (v: unknown): v is string | number => (typeof v === 'string' && v !== '') || typeof v === 'number';

export function valueLine(key: string, value: string): string {
	const v = key.startsWith('cred:') || key.startsWith('project:') ? parsed(value) : null;
	if (v && key.startsWith('cred:') && typeof v.host === 'string')
		return given(v.db_or_path) ? `${v.host} / ${v.db_or_path}` : v.host;
	if (v && key.startsWith('project:') && typeof v.name === 'string')
		return given(v.current_phase) ? `${v.name} (${v.current_phase})` : v.name;
	const chars = Array.from(value);
	return chars.length > 100 ? `${chars.slice(0, 100).join('')}...` : value;
}

export function tokenEstimate(preview: string): number {
	return Math.ceil(preview.length / 4);
}

// The triples of `list_sticky_context`; anything else is left out.
export function readEntries(answer: unknown): StickyEntry[] {
	if (!Array.isArray(answer)) return [];
	return answer
		.filter((t): t is [string, string, number] => Array.isArray(t) && typeof t[0] === 'string' && typeof t[1] === 'string')
		.map(([key, value, priority]) => ({ key, value, priority: Number(priority) }));
}

export const NAME_LABELS: Record<EntryType, string> = {
	user_info: '',
	rule: 'Name der Regel',
	cred: 'Name des Zugangs',
	project: 'ID'
};

export const VALUE_LABELS: Record<EntryType, string> = {
	user_info: 'User-Info',
	rule: 'Regel-Text',
	cred: 'Host (z.B. db.example.lan:3306)',
	project: 'Projektname'
};
