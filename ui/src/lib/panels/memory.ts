// Pure parts of the memory tab.

export interface MemorySummary {
	total: number;
	sticky: number;
	by_category: Record<string, number>;
}

const MEMORY_ICONS: Record<string, string> = {
	Critical: '🔑',
	Pattern: '📋',
	Preference: '⚙️',
	GuardRail: '🛡️',
	Hook: '🪝',
	Skill: '🎯',
	MCP: '🔌'
};

export function memoryIcon(category: string): string {
	return Object.hasOwn(MEMORY_ICONS, category) ? MEMORY_ICONS[category] : '📦';
}

export function emptySummary(): MemorySummary {
	return { total: 0, sticky: 0, by_category: {} };
}

// An answer of the wrong shape reads as nothing stored.
export function readSummary(answer: unknown): MemorySummary {
	const a = (answer ?? {}) as Partial<MemorySummary>;
	const count = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
	const byCategory: Record<string, number> = {};
	if (a.by_category && typeof a.by_category === 'object')
		for (const [k, v] of Object.entries(a.by_category)) byCategory[k] = count(v);
	return { total: count(a.total), sticky: count(a.sticky), by_category: byCategory };
}
