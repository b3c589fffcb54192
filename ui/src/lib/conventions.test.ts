import { describe, expect, it } from 'vitest';
import { newId } from './ids';
import { firstChars } from './text';
import { dayMonth, dayMonthYear, parseTime, timeHM, timeHMS, timeHMSms, toIsoUtc } from './time';

describe('identifiers', () => {
	it('are lower-case version-4 UUIDs, each new', () => {
		const ids = Array.from({ length: 200 }, newId);
		for (const id of ids) expect(id).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
		expect(new Set(ids).size).toBe(ids.length);
	});
});

describe('time stamps', () => {
	it('go out as UTC with milliseconds and Z', () => {
		expect(toIsoUtc(new Date(Date.UTC(2026, 2, 5, 8, 5, 7, 0)))).toBe('2026-03-05T08:05:07.000Z');
		expect(toIsoUtc(new Date(Date.UTC(2026, 11, 31, 23, 59, 59, 42)))).toBe('2026-12-31T23:59:59.042Z');
	});

	it.each([
		['2026-03-05T10:05:07+02:00', Date.UTC(2026, 2, 5, 8, 5, 7)],
		['2026-03-05T08:05:07.042Z', Date.UTC(2026, 2, 5, 8, 5, 7, 42)],
		['2026-03-05T10:05:07.123456789+02:00', Date.UTC(2026, 2, 5, 8, 5, 7, 123)],
		['2026-03-05T03:05:07.5-05:00', Date.UTC(2026, 2, 5, 8, 5, 7, 500)],
		['2026-03-05 08:05:07Z', Date.UTC(2026, 2, 5, 8, 5, 7)]
	])('%s is read as the same moment', (text, ms) => {
		expect(parseTime(text).getTime()).toBe(ms);
	});

	it('are shown in de-DE, in the local time of the user', () => {
		const d = new Date(2026, 2, 5, 9, 5, 7, 42);
		expect([timeHM(d), timeHMS(d), timeHMSms(d), dayMonth(d), dayMonthYear(d)]).toEqual([
			'09:05',
			'09:05:07',
			'09:05:07,042',
			'05.03.',
			'5.3.2026'
		]);
		// Received with another offset, shown at the local hour.
		const received = parseTime('2026-03-05T10:05:07+02:00');
		const local = new Date(Date.UTC(2026, 2, 5, 8, 5, 7));
		expect(timeHMS(received)).toBe(timeHMS(local));
	});
});

describe('texts cut for the native side', () => {
	it.each([
		['abc', 2, 'ab'],
		['abc', 5, 'abc'],
		['', 3, ''],
		// A pair is one character and is never split.
		['a😀b', 2, 'a😀'],
		['a😀b', 1, 'a'],
		['😀😀😀', 2, '😀😀'],
		// Lone halves already in the text count as one character each.
		['\ud83dx', 1, '\ud83d'],
		['x\ude00y', 2, 'x\ude00']
	])('%j cut to %d is %j', (text, count, cut) => {
		expect(firstChars(text, count)).toBe(cut);
	});

	it('gives JSON that the native side can read', () => {
		const cut = firstChars('x'.repeat(999) + '😀', 1000);
		expect(cut.endsWith('😀')).toBe(true);
		expect(JSON.stringify(cut)).not.toMatch(/\\ud[89ab]/i);
	});
});

describe('failures', () => {
	it('reach the user through the failure notes, never through a browser alert, and times have 24 hours', async () => {
		const sources = import.meta.glob(['/src/**/*.ts', '/src/**/*.svelte', '!/src/**/*.test.ts'], {
			query: '?raw',
			import: 'default',
			eager: true
		}) as Record<string, string>;
		expect(Object.keys(sources).length).toBeGreaterThan(50);
		const offenders = Object.entries(sources)
			.filter(([, text]) => /\b(window\.)?alert\(|toLocaleTimeString\(\)|hour12:\s*true/.test(text))
			.map(([file]) => file);
		expect(offenders).toEqual([]);
	});
});
