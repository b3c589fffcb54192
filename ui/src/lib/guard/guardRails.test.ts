import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import { captureConsole, held, installFakeBridge, settle, type FakeBridge } from '$lib/testing';
import type { Permission } from './guardRails';

let bridge: FakeBridge;
let logs: ReturnType<typeof captureConsole>;
let G: typeof import('./guardRails');

const rule = (id: string, over: Partial<Permission> = {}): Permission => ({
	id,
	pattern: 'npm install *',
	tool: null,
	path_pattern: null,
	permission_type: 'Permanent',
	action: 'Allow',
	created_at: '2026-04-21T10:18:00+02:00',
	use_count: 0,
	last_used: null,
	...over
});

beforeEach(async () => {
	vi.resetModules();
	bridge = installFakeBridge();
	logs = captureConsole();
	G = await import('./guardRails');
});

afterEach(() => {
	vi.unstubAllGlobals();
	vi.restoreAllMocks();
});

describe('load', () => {
	it('asks for the rules, then the blocked fragments, and stops loading', async () => {
		const rules = held<Permission[]>();
		bridge.answers.set('get_permissions', rules.answer);
		bridge.answers.set('get_blocked_patterns', () => ['rm -rf /']);
		const g = G.createGuardRails();
		expect(get(g.loading)).toBe(true);
		const done = g.load();
		await settle();
		expect(bridge.calls.map(([c]) => c)).toEqual(['get_permissions']);
		rules.release([rule('a')]);
		await done;
		expect(bridge.calls.map(([c]) => c)).toEqual(['get_permissions', 'get_blocked_patterns']);
		expect(get(g.rules).map((r) => r.id)).toEqual(['a']);
		expect(get(g.blocked)).toEqual(['rm -rf /']);
		expect(get(g.loading)).toBe(false);
	});

	it('keeps what it had when a call fails, and skips the second after the first', async () => {
		bridge.answers.set('get_permissions', () => Promise.reject('kaputt'));
		const g = G.createGuardRails();
		await g.load();
		expect(bridge.callsOf('get_blocked_patterns')).toEqual([]);
		expect(get(g.rules)).toEqual([]);
		expect(get(g.blocked)).toEqual([]);
		expect(get(g.loading)).toBe(false);
		expect(logs.error).toEqual(['Fehler beim Laden: kaputt']);

		bridge.answers.set('get_permissions', () => [rule('a')]);
		bridge.answers.set('get_blocked_patterns', () => Promise.reject('weg'));
		await g.load();
		expect(get(g.rules).map((r) => r.id)).toEqual(['a']);
		expect(logs.error[1]).toBe('Fehler beim Laden: weg');
	});
});

describe('form', () => {
	it('sends the pattern as typed, no tool as null, never a path, then closes and reloads', async () => {
		bridge.answers.set('get_permissions', () => [rule('neu')]);
		bridge.answers.set('get_blocked_patterns', () => []);
		const g = G.createGuardRails();
		g.toggleForm();
		expect(get(g.formOpen)).toBe(true);
		g.pattern.set('  git status  ');
		g.action.set('deny');
		g.type.set('session');
		await g.save();
		expect(bridge.callsOf('add_permission')).toEqual([
			{ pattern: '  git status  ', tool: null, pathPattern: null, permissionType: 'session', action: 'deny' }
		]);
		expect(get(g.pattern)).toBe('');
		expect(get(g.tool)).toBe('');
		expect(get(g.formOpen)).toBe(false);
		expect(get(g.action)).toBe('deny');
		expect(get(g.type)).toBe('session');
		expect(bridge.callsOf('get_permissions').length).toBe(1);
	});

	it('starts with allow and permanent, and names the tool when one is typed', async () => {
		const g = G.createGuardRails();
		g.pattern.set('ls *');
		g.tool.set('Bash');
		await g.save();
		expect(bridge.callsOf('add_permission')[0]).toMatchObject({ tool: 'Bash', permissionType: 'permanent', action: 'allow' });
	});

	it.each(['', '   ', '\t\n'])('neither saves nor tests the blank pattern %j', async (blank) => {
		const g = G.createGuardRails();
		g.pattern.set(blank);
		await g.save();
		await g.test();
		expect(bridge.calls).toEqual([]);
	});

	it('keeps the form open with its contents when saving fails', async () => {
		bridge.answers.set('add_permission', () => Promise.reject('Ungültige Aktion'));
		const g = G.createGuardRails();
		g.toggleForm();
		g.pattern.set('x');
		g.tool.set('Edit');
		await g.save();
		expect(get(g.formOpen)).toBe(true);
		expect(get(g.pattern)).toBe('x');
		expect(get(g.tool)).toBe('Edit');
		expect(bridge.callsOf('get_permissions')).toEqual([]);
		expect(logs.error).toEqual(['Fehler: Ungültige Aktion']);
	});

	it('closing keeps the fields', () => {
		const g = G.createGuardRails();
		g.toggleForm();
		g.pattern.set('x');
		g.toggleForm();
		expect(get(g.formOpen)).toBe(false);
		expect(get(g.pattern)).toBe('x');
	});
});

describe('test and remove', () => {
	it('tests as Bash without a tool and writes the decision, even a blocked one, to the console', async () => {
		const decision = { allowed: false, reason: 'Diese Aktion ist aus Sicherheitsgründen blockiert.', risk: 'blocked' };
		bridge.answers.set('check_action', () => decision);
		const g = G.createGuardRails();
		g.pattern.set(' rm -rf / ');
		await g.test();
		g.tool.set('Edit');
		await g.test();
		expect(bridge.callsOf('check_action')).toEqual([
			{ tool: 'Bash', command: ' rm -rf / ', path: null },
			{ tool: 'Edit', command: ' rm -rf / ', path: null }
		]);
		expect(logs.log).toEqual([`Check-Ergebnis: ${JSON.stringify(decision)}`, `Check-Ergebnis: ${JSON.stringify(decision)}`]);
		expect(get(g.rules)).toEqual([]);
	});

	const rule = { id: 'r1', pattern: 'npm install *', tool: null, path_pattern: null, permission_type: 'Permanent' as const, action: 'Allow' as const, created_at: '', use_count: 0, last_used: null };
	it.each([
		[
			'a blocked command',
			{ allowed: false, risk: 'blocked', reason: 'Diese Aktion ist aus Sicherheitsgründen blockiert.' },
			{ verdict: '🚫 Nicht erlaubt', risk: 'Risiko: Blockiert', rule: 'Immer blockiert', suggestion: null, reason: 'Diese Aktion ist aus Sicherheitsgründen blockiert.' }
		],
		[
			'a rule decision names the rule by its pattern',
			{ allowed: true, risk: 'moderate', matched_rule: 'r1' },
			{ verdict: '✅ Erlaubt', risk: 'Risiko: Mittel', rule: 'Regel: npm install *', suggestion: null, reason: null }
		],
		[
			'a rule no longer loaded',
			{ allowed: false, risk: 'critical', matched_rule: 'r9' },
			{ verdict: '🚫 Nicht erlaubt', risk: 'Risiko: Kritisch', rule: 'Regel r9 (nicht mehr in der Liste)', suggestion: null, reason: null }
		],
		[
			'no rule, not safe',
			{ allowed: false, risk: 'critical', needs_confirmation: true, suggested_pattern: 'git push *' },
			{ verdict: '🚫 Nicht erlaubt', risk: 'Risiko: Kritisch', rule: 'Bestätigung nötig', suggestion: 'git push *', reason: null }
		],
		[
			'no rule, safe',
			{ allowed: true, risk: 'safe', needs_confirmation: false, suggested_pattern: 'ls *' },
			{ verdict: '✅ Erlaubt', risk: 'Risiko: Unbedenklich', rule: 'Keine Regel', suggestion: 'ls *', reason: null }
		]
	])('shows the test of %s in the panel', async (_name, decision, shown) => {
		bridge.answers.set('get_permissions', () => [rule]);
		bridge.answers.set('get_blocked_patterns', () => []);
		bridge.answers.set('check_action', () => decision);
		const g = G.createGuardRails();
		await g.load();
		g.pattern.set('x');
		await g.test();
		expect(get(g.result)).toMatchObject(shown);
	});

	it('a failed test is shown in the panel and logged', async () => {
		const F = await import('$lib/failure');
		bridge.answers.set('check_action', () => Promise.reject('nein'));
		const g = G.createGuardRails();
		g.pattern.set('ls');
		await g.test();
		expect(logs.error).toEqual(['Fehler: nein']);
		expect(get(g.result)).toBeNull();
		expect(F.failureText(get(F.failureAt('guards'))!)).toBe('Aktion testen fehlgeschlagen: nein');
	});

	it('removes by id and reloads; a failure is only logged', async () => {
		bridge.answers.set('get_permissions', () => []);
		bridge.answers.set('get_blocked_patterns', () => []);
		const g = G.createGuardRails();
		await g.remove('abc');
		expect(bridge.callsOf('remove_permission')).toEqual([{ id: 'abc' }]);
		expect(bridge.callsOf('get_permissions').length).toBe(1);
		bridge.answers.set('remove_permission', () => Promise.reject('weg'));
		await g.remove('abc');
		expect(bridge.callsOf('get_permissions').length).toBe(1);
		expect(logs.error).toEqual(['Fehler: weg']);
	});
});

describe('panel', () => {
	it('puts stored texts into the page as text only', async () => {
		const source = (await import('./GuardRailsPanel.svelte?raw')).default;
		expect(source).not.toMatch(/\{@html|innerHTML/);
	});
});
