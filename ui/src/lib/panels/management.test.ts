import { describe, expect, it } from 'vitest';
import { coalesced, eventLabel, groupHooks, hookTime, type Hook } from './hooks';
import { categoryIcon, emptyForm, emptyListText, entryDate, newEntry, preview, priorityLabel, relevanceText } from './knowledge';
import { memoryIcon, readSummary } from './memory';
import { commandBadge, commandCounts, priceLine, searchView, shownSetting, type HookInfo, type SlashCommand } from './settings';

describe('knowledge formats', () => {
	it.each([
		['dolibarr', '📊'],
		['setup', '⚙️'],
		['fehler', '📦'],
		['__proto__', '📦']
	])('category %s has %s', (c, icon) => expect(categoryIcon(c)).toBe(icon));

	it.each([
		[1, 'Kritisch'],
		[2, 'Hoch'],
		[3, 'Normal'],
		[4, 'Niedrig'],
		[5, ''],
		[0, '']
	])('priority %i reads %s', (p, label) => expect(priorityLabel(p)).toBe(label));

	it.each([
		['2025-01-15 09:30:00', '15.01.25'],
		['2026-12-31 23:59:59', '31.12.26'],
		['2025-01-15T09:30:00Z', '15.01.25'],
		['', ''],
		['gestern', '']
	])('date %s → %s', (stamp, shown) => expect(entryDate(stamp)).toBe(shown));

	it('cuts previews on whole characters and adds "..."', () => {
		expect(preview('a'.repeat(100), 100)).toBe('a'.repeat(100));
		expect(preview('a'.repeat(101), 100)).toBe(`${'a'.repeat(100)}...`);
		expect(preview(`${'ö'.repeat(149)}😀😀`, 150)).toBe(`${'ö'.repeat(149)}😀...`);
	});

	it('says what the empty list means', () => {
		expect(emptyListText('')).toBe('Keine Einträge vorhanden');
		expect(emptyListText('   ')).toBe('Keine Treffer für "   "');
		expect(relevanceText(3.14159)).toBe('3.1');
	});

	it('builds a new entry only with title and content, tags null when empty', () => {
		expect(newEntry({ ...emptyForm(), title: '  ', content: 'x' })).toBeNull();
		expect(newEntry({ ...emptyForm(), title: 'T', content: '\n' })).toBeNull();
		expect(newEntry({ ...emptyForm(), title: ' T ', content: 'C' })).toEqual({
			category: 'pattern',
			title: ' T ',
			content: 'C',
			tags: null,
			priority: 2,
			source: 'Pallwick'
		});
		expect(newEntry({ ...emptyForm(), title: 'T', content: 'C', tags: 'a, b' })?.tags).toBe('a, b');
	});
});

describe('memory', () => {
	it('reads the summary and shows unknown categories with the box', () => {
		expect(readSummary({ total: 3, sticky: 1, by_category: { Pattern: 2, Neu: 1 } })).toEqual({
			total: 3,
			sticky: 1,
			by_category: { Pattern: 2, Neu: 1 }
		});
		expect(readSummary(null)).toEqual({ total: 0, sticky: 0, by_category: {} });
		expect([memoryIcon('GuardRail'), memoryIcon('MCP'), memoryIcon('Neu')]).toEqual(['🛡️', '🔌', '📦']);
	});
});

describe('hooks', () => {
	it.each([
		// Local midnight and noon read as 24-hour times, never AM/PM.
		[new Date(2026, 2, 5, 0, 40, 14).toISOString(), '00:40:14'],
		[new Date(2026, 2, 5, 12, 40, 14).toISOString(), '12:40:14'],
		[new Date(2026, 2, 5, 23, 5, 7).toISOString(), '23:05:07'],
		['kein Datum', 'kein Datum']
	])('shows the run at %s as %s', (stamp, shown) => {
		expect(hookTime(stamp)).toBe(shown);
	});

	const hook = (name: string, event: string): Hook => ({ name, event, enabled: true, description: '' });

	it('groups by event in the order the events first occur', () => {
		const groups = groupHooks([hook('a', 'PreToolUse'), hook('b', 'SessionStart'), hook('c', 'PreToolUse'), hook('d', 'Eigenes')]);
		expect(groups.map((g) => [g.event, g.hooks.map((h) => h.name)])).toEqual([
			['PreToolUse', ['a', 'c']],
			['SessionStart', ['b']],
			['Eigenes', ['d']]
		]);
		expect([eventLabel('PreToolUse'), eventLabel('AgentStarted'), eventLabel('Eigenes')]).toEqual([
			'🔧 Vor Tool-Aufruf',
			'🤖 Agent-Start',
			'Eigenes'
		]);
	});

	it('runs one load at a time and folds a burst into one more', async () => {
		let runs = 0;
		let release: () => void = () => {};
		const load = coalesced(
			() =>
				new Promise<void>((r) => {
					runs++;
					release = r;
				})
		);
		const first = load();
		const burst = [load(), load(), load()];
		expect(runs).toBe(1);
		release();
		await first;
		await Promise.resolve();
		await Promise.resolve();
		expect(runs).toBe(2);
		release();
		await Promise.all(burst);
		expect(runs).toBe(2);
		const later = load();
		expect(runs).toBe(3);
		release();
		await later;
	});
});

describe('settings search', () => {
	const models = [
		{ id: 'haiku', name: 'Claude Haiku', description: '' },
		{ id: 'opus', name: 'Claude Opus', description: '' }
	];
	const commands: SlashCommand[] = [
		{ name: 'compact', description: 'Verlauf kürzen', category: 'builtin', source: 'builtin' },
		{ name: 'deploy', description: 'Ausrollen', category: 'custom', source: '/home/a/.claude/commands/deploy.md' },
		{ name: 'review', description: 'Prüfen', category: 'skill', source: '/home/a/.claude/skills/review/SKILL.md' }
	];
	const hooks: HookInfo[] = [
		{ name: 'tool-logger', event: 'PreToolUse', enabled: true, description: '' },
		{ name: 'result-check', event: 'PostToolUse', enabled: true, description: '' },
		{ name: 'greeting', event: 'SessionStart', enabled: false, description: '' }
	];

	it.each([
		['', 'general', ['mode', 'appearance']],
		['', 'about', ['about']],
		['PERM', 'general', ['permissions']],
		['haiku', 'general', ['model']],
		['tool', 'general', ['hooks']],
		['solo', 'general', ['mode']],
		['ÜBER', 'general', ['about']],
		['deploy', 'general', ['commands']],
		['zzz', 'general', []]
	])('"%s" in %s shows %o', (search, category, sections) => {
		expect(searchView(search, category, models, commands, hooks).sections).toEqual(sections);
	});

	it('filters commands and hooks but never the models, and counts stay whole', () => {
		const v = searchView('tool', 'general', models, commands, hooks);
		expect(v.hooks.map((h) => h.name)).toEqual(['tool-logger', 'result-check']);
		expect(searchView('ausrollen', 'general', models, commands, hooks).commands.map((c) => c.name)).toEqual(['deploy']);
		expect(commandCounts(commands)).toEqual({ builtin: 1, custom: 1, skill: 1 });
	});

	it('prices, badges and the secret mask', () => {
		expect(priceLine('haiku')).toEqual({ input: 'In: 0,25 $/1M', output: 'Out: 1,25 $/1M' });
		expect(priceLine('opus')).toEqual({ input: 'In: 15,00 $/1M', output: 'Out: 75,00 $/1M' });
		expect(priceLine('gpt')).toBeNull();
		expect(commandBadge('mcp')).toEqual({ icon: '📄', label: 'mcp', kind: 'other' });
		expect(shownSetting('claude_model', 'opus')).toBe('opus');
		expect(shownSetting('active_session_id', 'abc')).toBe('abc');
		expect(shownSetting('update_token', 'ghp_123')).toBe('••••••••');
		expect(shownSetting('OPENAI_API_KEY', 'sk-1')).toBe('••••••••');
		expect(shownSetting('db_password', 'x')).toBe('••••••••');
		expect(shownSetting('db_password', '')).toBe('');
		expect(shownSetting('flags', { a: 1 })).toBe('{"a":1}');
	});
});
