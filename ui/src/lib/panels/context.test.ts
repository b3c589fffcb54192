import { describe, expect, it } from 'vitest';
import { emptyContextForm, entryIcon, entryLabel, readEntries, storedEntry, tokenEstimate, valueLine, type ContextForm } from './context';

const form = (over: Partial<ContextForm>): ContextForm => ({ ...emptyContextForm(), ...over });

describe('key and value forms', () => {
	const now = 1765900000123;
	it.each([
		[{ type: 'user_info', value: 'Anna, Tischlerin' }, 'user_info', 'Anna, Tischlerin'],
		[{ type: 'rule', name: 'kein-push', value: 'Nie force-push' }, 'rule:kein-push', 'Nie force-push'],
		[{ type: 'rule', name: '', value: 'Ohne Namen' }, `rule:${now}`, 'Ohne Namen'],
		[
			{ type: 'cred', name: 'dolibarr-test', value: 'db.lan:3306' },
			'cred:dolibarr-test',
			'{"name":"dolibarr-test","host":"db.lan:3306","db_or_path":null,"inject_pattern":null}'
		],
		[
			{ type: 'cred', name: '', value: 'db.lan' },
			'cred:default',
			'{"name":"Unbenannt","host":"db.lan","db_or_path":null,"inject_pattern":null}'
		],
		[
			{ type: 'project', name: '', value: 'Pallwick' },
			'project:current',
			'{"id":"default","name":"Pallwick","current_phase":null,"working_dir":null}'
		],
		[
			{ type: 'project', name: 'pw', value: 'Pallwick' },
			'project:pw',
			'{"id":"pw","name":"Pallwick","current_phase":null,"working_dir":null}'
		]
	] as [Partial<ContextForm>, string, string][])('%o → %s', (over, key, value) => {
		expect(storedEntry(form({ priority: 3, ...over }), now)).toEqual({ key, value, priority: 3 });
	});

	it('refuses a blank value and keeps the name as typed', () => {
		expect(storedEntry(form({ value: '   \n' }), now)).toBeNull();
		expect(storedEntry(form({ type: 'rule', name: ' x ', value: 'v' }), now)?.key).toBe('rule: x ');
	});

	it('gives two unnamed rules at two moments two keys, and two unnamed accesses one', () => {
		const a = storedEntry(form({ value: 'a' }), 1)!.key;
		const b = storedEntry(form({ value: 'b' }), 2)!.key;
		expect(a).not.toBe(b);
		expect(storedEntry(form({ type: 'cred', value: 'x' }), 1)!.key).toBe(storedEntry(form({ type: 'cred', value: 'y' }), 2)!.key);
	});
});

describe('showing an entry', () => {
	it.each([
		['user_info', '👤', 'User-Info'],
		['rule:kein-push', '⚠️', 'kein-push'],
		['cred:db', '🔑', 'db'],
		['project:pw', '📁', 'pw'],
		['custom-key', '📌', 'custom-key'],
		['user_info_x', '📌', 'user_info_x']
	])('%s: %s %s', (key, icon, label) => {
		expect(entryIcon(key)).toBe(icon);
		expect(entryLabel(key)).toBe(label);
	});

	it.each([
		['cred:db', '{"host":"db.lan","db_or_path":"/srv/x"}', 'db.lan / /srv/x'],
		['cred:db', '{"host":"db.lan","db_or_path":null}', 'db.lan'],
		['project:p', '{"name":"Pallwick","current_phase":"Beta"}', 'Pallwick (Beta)'],
		['project:p', '{"name":"Pallwick","current_phase":null}', 'Pallwick'],
		['cred:db', 'kein JSON', 'kein JSON'],
		['rule:x', '{"host":"not read for rules"}', '{"host":"not read for rules"}'],
		['rule:x', 'r'.repeat(101), `${'r'.repeat(100)}...`],
		['rule:x', 'r'.repeat(100), 'r'.repeat(100)]
	])('%s %s → %s', (key, value, line) => {
		expect(valueLine(key, value)).toBe(line);
	});

	it('estimates tokens as a quarter of the characters, rounded up', () => {
		expect([tokenEstimate(''), tokenEstimate('abc'), tokenEstimate('abcd'), tokenEstimate('abcde')]).toEqual([0, 1, 1, 2]);
	});

	it('reads the triples and leaves out what is not one', () => {
		expect(readEntries([['k', 'v', 1], ['bad'], null, ['k2', 'v2', 3]])).toEqual([
			{ key: 'k', value: 'v', priority: 1 },
			{ key: 'k2', value: 'v2', priority: 3 }
		]);
		expect(readEntries(null)).toEqual([]);
	});
});
