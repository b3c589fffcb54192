import { afterEach, describe, expect, it, vi } from 'vitest';
import { captureConsole, installFakeBridge } from '$lib/testing';
import {
	NO_COMMAND,
	badge,
	filterCommands,
	keptPosition,
	loadCommands,
	paletteFromInput,
	paletteKey,
	type SlashCommand
} from './palette';

const cmd = (name: string, category = 'builtin'): SlashCommand => ({ name, description: `${name} tun`, category });
const ALL = ['help', 'clear', 'compact', 'config', 'cost', 'doctor', 'init', 'login', 'logout', 'review'].map((n) =>
	cmd(n)
);

afterEach(() => {
	vi.unstubAllGlobals();
	vi.restoreAllMocks();
});

describe('filter', () => {
	it.each([
		['', ['help', 'clear', 'compact', 'config', 'cost', 'doctor', 'init', 'login']],
		['COM', ['compact']],
		['act', ['compact']],
		['co', ['compact', 'config', 'cost']],
		['compact ', []]
	])('query %j shows %j', (query, names) => {
		expect(filterCommands(ALL, query).map((c) => c.name)).toEqual(names);
	});

	it('keeps the position unless the list shrank below it or is empty', () => {
		expect(keptPosition(2, 3)).toBe(2);
		expect(keptPosition(3, 3)).toBe(0);
		expect(keptPosition(1, 0)).toBe(0);
	});
});

describe('keys', () => {
	const three = ALL.slice(0, 3);

	it.each([
		['ArrowDown', 2, { taken: true, position: 0 }],
		['ArrowUp', 0, { taken: true, position: 2 }],
		['ArrowDown', 0, { taken: true, position: 1 }],
		['Enter', 1, { taken: true, position: 1, choose: three[1] }],
		['Tab', 2, { taken: true, position: 2, choose: three[2] }],
		['Escape', 1, { taken: true, position: 1, choose: NO_COMMAND }],
		['a', 1, { taken: false }]
	])('%s at %i', (key, position, outcome) => {
		expect(paletteKey(key, true, three, position)).toEqual(outcome);
	});

	it('takes no key while hidden or empty, so Enter sends', () => {
		expect(paletteKey('Enter', false, three, 0)).toEqual({ taken: false });
		expect(paletteKey('Enter', true, [], 0)).toEqual({ taken: false });
	});
});

describe('input coupling and badges', () => {
	it.each([
		['/', { open: true, query: '' }],
		['/com', { open: true, query: 'com' }],
		['/compact ', { open: true, query: 'compact ' }],
		['hallo /x', { open: false, query: '' }]
	])('%j', (input, state) => {
		expect(paletteFromInput(input)).toEqual(state);
	});

	it.each([
		['builtin', 'Built-in', 'var(--accent)'],
		['custom', 'Custom', 'var(--success)'],
		['skill', 'Skill', 'var(--warning)'],
		['plugin', 'plugin', 'var(--text-secondary)']
	])('%s badge', (category, label, color) => {
		expect(badge(category)).toEqual({ label, color });
	});
});

describe('loading', () => {
	it('answers the list, or null after logging a failure so that the next opening tries again', async () => {
		const bridge = installFakeBridge();
		const logs = captureConsole();
		bridge.answers.set('get_slash_commands', () => [cmd('help')]);
		expect(await loadCommands()).toEqual([cmd('help')]);
		bridge.answers.set('get_slash_commands', () => Promise.reject('kein HOME'));
		expect(await loadCommands()).toBeNull();
		expect(logs.error).toContain('Slash-Commands laden fehlgeschlagen: kein HOME');
	});
});
