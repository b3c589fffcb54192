import { describe, expect, it } from 'vitest';
import type { PageAgent } from '$lib/stores';
import { argsSummary, callerLabel, toolIcon } from './activity';

describe('argument summary', () => {
	const cmd45 = 'x'.repeat(45);
	const cmd30 = 'y'.repeat(30);
	it.each([
		[{ file_path: '/src/lib/main.rs' }, 'main.rs'],
		[{ file_path: '/src/lib/' }, ''],
		[{ file_path: 'plain.txt' }, 'plain.txt'],
		[{ pattern: 'fn main' }, '"fn main"'],
		[{ file_path: '/a/b.ts', pattern: 'x' }, 'b.ts'],
		[{ command: cmd45 }, `${'x'.repeat(30)}...`],
		[{ command: cmd30 }, cmd30],
		[{ command: `${'ä'.repeat(29)}😀x` }, `${'ä'.repeat(29)}😀...`],
		[{ url: 'https://example.org/a' }, 'https://example.org/a'],
		[{ other: 1 }, ''],
		[null, ''],
		['text', ''],
		[{ file_path: 42, command: 'ls' }, 'ls']
	])('%o → %s', (args, text) => {
		expect(argsSummary(args)).toBe(text);
	});
});

describe('caller and icon', () => {
	const agents = [{ id: 'e1', type: 'explore' }, { id: 'm1', type: 'main' }] as PageAgent[];
	it.each([
		['e1', 'Explore'],
		['m1', 'Main'],
		['gone', 'Main']
	])('agent %s is %s', (id, label) => {
		expect(callerLabel(id, agents)).toBe(label);
	});

	it.each([
		['Read', '📖'],
		['Edit', '✏️'],
		['Bash', '🖥️'],
		['WebSearch', '🔎'],
		['mcp__x', '🔧'],
		['toString', '🔧']
	])('%s has %s', (tool, icon) => {
		expect(toolIcon(tool)).toBe(icon);
	});
});
