// Pure parts of the knowledge tab: icons and labels, previews, the date of
// an entry and the arguments of a new entry.

export interface KnowledgeEntry {
	id: number;
	category: string;
	title: string;
	content: string;
	tags: string | null;
	priority: number;
	source: string | null;
	updated_at: string;
}

export interface KnowledgeResult {
	entry: KnowledgeEntry;
	relevance: number;
}

const CATEGORY_ICONS: Record<string, string> = {
	dolibarr: '📊',
	fints: '🏦',
	ids: '🔗',
	pattern: '📋',
	projekt: '📁',
	setup: '⚙️'
};

export function categoryIcon(category: string): string {
	return Object.hasOwn(CATEGORY_ICONS, category) ? CATEGORY_ICONS[category] : '📦';
}

const PRIORITY_LABELS: Record<number, string> = { 1: 'Kritisch', 2: 'Hoch', 3: 'Normal', 4: 'Niedrig' };

export function priorityLabel(priority: number): string {
	return Object.hasOwn(PRIORITY_LABELS, priority) ? PRIORITY_LABELS[priority] : '';
}

export const CATEGORY_CHOICES: [string, string][] = [
	['pattern', '📋 Pattern'],
	['dolibarr', '📊 Dolibarr'],
	['fints', '🏦 FinTS'],
	['setup', '⚙️ Setup'],
	['projekt', '📁 Projekt'],
	['ids', '🔗 IDs']
];

export const PRIORITY_CHOICES: [number, string][] = [
	[1, '1 - Kritisch'],
	[2, '2 - Hoch'],
	[3, '3 - Normal'],
	[4, '4 - Niedrig']
];

// The first `count` characters and "..." when there were more.
export function preview(text: string, count: number): string {
	const chars = Array.from(text ?? '');
	return chars.length > count ? `${chars.slice(0, count).join('')}...` : (text ?? '');
}

export function isBlank(text: string): boolean {
	return text.trim() === '';
}

// The server writes its own local time as "YYYY-MM-DD HH:MM:SS"; it is
// shown as written ("15.01.25"), not moved through this machine's zone.
export function entryDate(updatedAt: string | null | undefined): string {
	const m = /^(\d{4})-(\d{2})-(\d{2})/.exec(updatedAt ?? '');
	return m ? `${m[3]}.${m[2]}.${m[1].slice(2)}` : '';
}

export function relevanceText(relevance: number): string {
	return relevance.toFixed(1);
}

export function emptyListText(query: string): string {
	return query === '' ? 'Keine Einträge vorhanden' : `Keine Treffer für "${query}"`;
}

export interface KnowledgeForm {
	category: string;
	title: string;
	content: string;
	tags: string;
	priority: number;
	source: string;
}

export function emptyForm(): KnowledgeForm {
	return { category: 'pattern', title: '', content: '', tags: '', priority: 2, source: 'Pallwick' };
}

// Null when the form may not be saved yet.
export function newEntry(form: KnowledgeForm): Record<string, unknown> | null {
	if (isBlank(form.title) || isBlank(form.content)) return null;
	return {
		category: form.category,
		title: form.title,
		content: form.content,
		tags: form.tags === '' ? null : form.tags,
		priority: form.priority,
		source: form.source
	};
}
