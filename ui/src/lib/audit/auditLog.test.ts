import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import { captureConsole, installFakeBridge, type FakeBridge } from '$lib/testing';
import type { AuditEntry } from './auditLog';

let bridge: FakeBridge;
let logs: ReturnType<typeof captureConsole>;
let A: typeof import('./auditLog');

const entry = (id: string, over: Partial<AuditEntry> = {}): AuditEntry => ({
	id,
	timestamp: '2026-03-05T10:00:00+01:00',
	category: 'hook',
	action: 'create',
	item_id: `item-${id}`,
	item_name: `Eintrag ${id}`,
	old_value: null,
	new_value: null,
	reason: null,
	auto_corrected: false,
	session_id: null,
	...over
});

beforeEach(async () => {
	vi.resetModules();
	bridge = installFakeBridge();
	logs = captureConsole();
	A = await import('./auditLog');
});

afterEach(() => {
	vi.unstubAllGlobals();
	vi.restoreAllMocks();
});

describe('icons', () => {
	it.each([
		['guard_rail', '🛡️'],
		['guardrail', '🛡️'],
		['pattern', '📋'],
		['hook', '🪝'],
		['skill', '🎯'],
		['setting', '⚙️'],
		['mcp', '🔌'],
		['memory', '🧠'],
		['firmware', '📦'],
		['constructor', '📦'],
		['__proto__', '📦']
	])('category %s shows %s', (category, icon) => {
		expect(A.categoryIcon(category)).toBe(icon);
	});

	it.each([
		['create', '➕'],
		['update', '✏️'],
		['delete', '🗑️'],
		['enable', '✅'],
		['disable', '❌'],
		['explode', '•'],
		['toString', '•']
	])('action %s shows %s', (action, icon) => {
		expect(A.actionIcon(action)).toBe(icon);
	});
});

describe('age', () => {
	const now = new Date('2026-03-05T12:00:00Z');
	it.each([
		['2026-03-05T13:00:00+01:00', 'gerade eben'], // the same instant
		['2026-03-05T12:30:00Z', 'gerade eben'], // in the future
		['2026-03-05T11:59:01Z', 'gerade eben'],
		['2026-03-05T11:59:00Z', 'vor 1 Min'],
		['2026-03-05T11:01:00Z', 'vor 59 Min'],
		['2026-03-05T10:30:00Z', 'vor 1 Std'],
		['2026-03-04T12:00:01Z', 'vor 23 Std'],
		['2026-03-03T12:00:00Z', '3.3.2026'],
		['2026-03-03T12:00:00.123456789+00:00', '3.3.2026']
	])('%s reads %s', (stamp, text) => {
		expect(A.age(stamp, now)).toBe(text);
	});
});

describe('change and reason lines', () => {
	it.each([
		[{ a: 1 }, { a: 2 }, '{"a":1}', '{"a":2}'],
		[[1, 'zwei'], 'drei', '[1,"zwei"]', 'drei'],
		['alt', true, 'alt', 'true'],
		[5, 6.5, '5', '6.5'],
		[{}, [], '{}', '[]']
	])('shows %j → %j as text', (from, to, fromText, toText) => {
		expect(A.changeLine(entry('x', { old_value: from, new_value: to }))).toEqual({ from: fromText, to: toText });
	});

	it.each([
		['alt', null],
		[null, 'neu'],
		[false, 'neu'],
		['alt', 0],
		['', 'neu']
	])('shows no change line for %j → %j', (from, to) => {
		expect(A.changeLine(entry('x', { old_value: from, new_value: to }))).toBeNull();
	});

	it('shows a reason only when there is text', () => {
		expect(A.reasonLine(entry('x', { reason: 'weil' }))).toBe('💬 weil');
		expect(A.reasonLine(entry('x', { reason: '' }))).toBeNull();
		expect(A.reasonLine(entry('x'))).toBeNull();
	});
});

describe('panel state', () => {
	const entries = [
		entry('1', { category: 'guard_rail' }),
		entry('2', { category: 'mcp', auto_corrected: true }),
		entry('3', { category: 'memory' }),
		entry('4', { category: 'setting', auto_corrected: true })
	];

	it('loads the newest 50 once and filters without asking again', async () => {
		bridge.answers.set('get_audit_log', () => entries);
		const a = A.createAuditLog();
		expect(get(a.loading)).toBe(true);
		await a.load();
		expect(bridge.calls).toEqual([['get_audit_log', { limit: 50 }]]);
		expect(get(a.loading)).toBe(false);
		const ids = () => get(a.shown).map((e) => e.id);
		expect(ids()).toEqual(['1', '2', '3', '4']);
		a.filter.set('guard_rail');
		expect(ids()).toEqual(['1']);
		a.filter.set('auto');
		expect(ids()).toEqual(['2', '4']);
		a.filter.set('skill');
		expect(ids()).toEqual([]);
		a.showAll();
		expect(get(a.filter)).toBe('all');
		expect(ids()).toEqual(['1', '2', '3', '4']);
		expect(bridge.calls.length).toBe(1);
	});

	it('offers no filter for mcp and memory', () => {
		expect(A.FILTERS.map((f) => f.value)).toEqual(['all', 'auto', 'guard_rail', 'pattern', 'hook', 'skill', 'setting']);
		expect(A.FILTERS.map((f) => f.label)).toEqual([
			'Alle',
			'Auto-korrigiert',
			'Guard-Rails',
			'Vorgehensweisen',
			'Hooks',
			'Skills',
			'Einstellungen'
		]);
	});

	it('shows a failed load in the panel, logs it and lists nothing', async () => {
		bridge.answers.set('get_audit_log', () => Promise.reject('DB weg'));
		const a = A.createAuditLog();
		await a.load();
		expect(get(a.shown)).toEqual([]);
		expect(get(a.loading)).toBe(false);
		expect(logs.error).toEqual(['Fehler beim Laden des Audit-Logs: DB weg']);
		const F = await import('$lib/failure');
		expect(F.failureText(get(F.failureAt('audit'))!)).toBe('Audit-Log laden fehlgeschlagen: DB weg');
	});

	it('exports the shown entries as indented JSON', () => {
		const text = A.exportText([entries[1], entries[3]]);
		expect(JSON.parse(text)).toEqual([entries[1], entries[3]]);
		expect(text.split('\n')[1]).toBe('  {');
	});
});

describe('panel', () => {
	it('puts stored texts into the page as text only', async () => {
		const source = (await import('./AuditLog.svelte?raw')).default;
		expect(source).not.toMatch(/\{@html|innerHTML/);
	});
});

describe('export', () => {
	it('saves the shown entries through a download link to a blob', async () => {
		bridge.answers.set('get_audit_log', () => [entry('1', { category: 'hook' }), entry('2', { category: 'skill' })]);
		const blobs: Blob[] = [];
		const clicked: { href: string; download: string; attached: boolean }[] = [];
		const body = { children: [] as unknown[], appendChild: (n: unknown) => body.children.push(n) };
		const link = {
			href: '',
			download: '',
			rel: '',
			style: {} as Record<string, string>,
			click() {
				clicked.push({ href: link.href, download: link.download, attached: body.children.includes(link) });
			},
			remove() {
				body.children.splice(body.children.indexOf(link), 1);
			}
		};
		vi.stubGlobal('document', { body, createElement: () => link });
		vi.spyOn(URL, 'createObjectURL').mockImplementation((b) => {
			blobs.push(b as Blob);
			return 'blob:pallwick://localhost/1';
		});
		const revoke = vi.spyOn(URL, 'revokeObjectURL').mockImplementation(() => {});
		vi.useFakeTimers();
		try {
			const a = A.createAuditLog();
			await a.load();
			a.filter.set('skill');
			a.exportShown();
			expect(clicked).toEqual([{ href: 'blob:pallwick://localhost/1', download: 'audit-log.json', attached: true }]);
			expect(body.children).toEqual([]);
			expect(blobs[0].type).toBe('application/json');
			expect(JSON.parse(await blobs[0].text()).map((e: AuditEntry) => e.id)).toEqual(['2']);
			expect(revoke).not.toHaveBeenCalled();
			vi.runAllTimers();
			expect(revoke).toHaveBeenCalledWith('blob:pallwick://localhost/1');
		} finally {
			vi.useRealTimers();
		}
	});
});
