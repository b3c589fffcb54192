// Pure parts of the settings tab: its tables, the search over its sections,
// prices and badges, and the masking of stored secrets.
import { formatCost } from '$lib/format';

export const CATEGORIES: { id: string; label: string; icon: string }[] = [
	{ id: 'general', label: 'Allgemein', icon: '⚙️' },
	{ id: 'model', label: 'Modell', icon: '🤖' },
	{ id: 'commands', label: 'Commands', icon: '⌨️' },
	{ id: 'hooks', label: 'Hooks', icon: '🪝' },
	{ id: 'permissions', label: 'Berechtigungen', icon: '🛡️' },
	{ id: 'about', label: 'Über', icon: 'ℹ️' }
];

export const MODES: { id: string; name: string; icon: string; description: string }[] = [
	{ id: 'solo', name: 'Solo', icon: '🎯', description: 'Main Agent macht alles selbst' },
	{ id: 'handlanger', name: 'Handlanger', icon: '👷', description: 'Main denkt, Sub-Agents führen aus' },
	{ id: 'experten', name: 'Experten', icon: '🧠', description: 'Jeder Agent denkt selbst' },
	{ id: 'auto', name: 'Auto', icon: '🔄', description: 'Automatisch basierend auf Aufgabe' }
];

const MODEL_ICONS: Record<string, string> = { haiku: '🐦', sonnet: '📝', opus: '🎭' };

export function modelIcon(id: string): string {
	return Object.hasOwn(MODEL_ICONS, id) ? MODEL_ICONS[id] : '🤖';
}

const PRICES: Record<string, [number, number]> = { haiku: [0.25, 1.25], sonnet: [3, 15], opus: [15, 75] };

// "In: 3,00 $/1M · Out: 15,00 $/1M" parts, or null for a model without prices.
export function priceLine(id: string): { input: string; output: string } | null {
	if (!Object.hasOwn(PRICES, id)) return null;
	const [i, o] = PRICES[id];
	return { input: `In: ${formatCost(i)}/1M`, output: `Out: ${formatCost(o)}/1M` };
}

export function commandBadge(category: string): { icon: string; label: string; kind: string } {
	switch (category) {
		case 'builtin':
			return { icon: '📦', label: 'Eingebaut', kind: 'builtin' };
		case 'custom':
			return { icon: '📝', label: 'Custom', kind: 'custom' };
		case 'skill':
			return { icon: '⚡', label: 'Skill', kind: 'skill' };
		default:
			return { icon: '📄', label: category, kind: 'other' };
	}
}

// The last part of a command file's path.
export function sourceName(source: string): string {
	return source.slice(source.lastIndexOf('/') + 1);
}

export interface SlashCommand {
	name: string;
	description: string;
	category: string;
	source: string;
}

export interface HookInfo {
	name: string;
	event: string;
	enabled: boolean;
	description: string;
}

export interface Model {
	id: string;
	name: string;
	description: string;
}

export function commandCounts(commands: SlashCommand[]): { builtin: number; custom: number; skill: number } {
	const n = (c: string) => commands.filter((x) => x.category === c).length;
	return { builtin: n('builtin'), custom: n('custom'), skill: n('skill') };
}

export type Section = 'mode' | 'appearance' | 'model' | 'commands' | 'hooks' | 'permissions' | 'about';

export interface SearchView {
	sections: Section[];
	commands: SlashCommand[];
	hooks: HookInfo[];
}

const BY_CATEGORY: Record<string, Section[]> = {
	general: ['mode', 'appearance'],
	model: ['model'],
	commands: ['commands'],
	hooks: ['hooks'],
	permissions: ['permissions'],
	about: ['about']
};

// What the content shows: the selected category while the search is empty,
// else every section that matches, case ignored on both sides.
export function searchView(
	search: string,
	category: string,
	models: Model[],
	commands: SlashCommand[],
	hooks: HookInfo[]
): SearchView {
	if (search === '') return { sections: BY_CATEGORY[category] ?? [], commands, hooks };
	const q = search.toLowerCase();
	const has = (text: string | null | undefined) => (text ?? '').toLowerCase().includes(q);
	const cmds = commands.filter((c) => has(c.name) || has(c.description));
	const hks = hooks.filter((h) => has(h.name) || has(h.event));
	const sections: Section[] = [];
	if (MODES.some((m) => has(m.name))) sections.push('mode');
	if (models.some((m) => has(m.name))) sections.push('model');
	if (cmds.length > 0) sections.push('commands');
	if (hks.length > 0) sections.push('hooks');
	if ('berechtigungen permissions'.includes(q)) sections.push('permissions');
	if ('version update über about'.includes(q)) sections.push('about');
	return { sections, commands: cmds, hooks: hks };
}

// Stored settings are shown, but never a value whose key names a secret.
const SECRET_KEY = /pass(word)?|secret|token|api[_-]?key|credential|private/i;

export function shownSetting(key: string, value: unknown): string {
	const text = typeof value === 'string' ? value : JSON.stringify(value);
	if (SECRET_KEY.test(key) && text !== '' && text !== 'null') return '••••••••';
	return text;
}
