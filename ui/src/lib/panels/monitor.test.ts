import { describe, expect, it } from 'vitest';
import type { PageMonitorEvent } from '$lib/stores';
import { detailsTime, jsonExport, listTime, textExport, typeIcon, typeLabel } from './monitor';

const stats = { totalEvents: 3, apiCalls: 1, errors: 1, avgLatencyMs: 120 };
const at = new Date(2026, 2, 5, 9, 5, 7, 42);
const now = new Date(2026, 11, 17, 14, 0, 1, 0);

const events: PageMonitorEvent[] = [
	{ id: 'a', timestamp: at, type: 'api', summary: 'Antwort', details: { model: 'opus' }, durationMs: 120 },
	{ id: 'b', timestamp: at, type: 'error', summary: 'Kaputt', details: {}, agentId: 'agent-1', error: 'x' },
	{ id: 'c', timestamp: at, type: 'custom', summary: 'Eigen', details: { n: [1] }, durationMs: 0 }
];

describe('time forms', () => {
	it('writes the list and details times in German form', () => {
		expect(listTime(at)).toBe('09:05:07,042');
		expect(detailsTime(at)).toBe('5.3.2026, 09:05:07');
	});
});

describe('types', () => {
	it.each([
		['api', '🔵', 'API'],
		['error', '🔴', 'ERROR'],
		['debug', '⚪', 'DEBUG'],
		['custom', '⚪', 'CUSTOM'],
		['constructor', '⚪', 'CONSTRUCTOR']
	])('%s shows %s %s', (type, icon, label) => {
		expect(typeIcon(type)).toBe(icon);
		expect(typeLabel(type)).toBe(label);
	});
});

describe('JSON export', () => {
	it('keeps the key order and only the fields an event carries', () => {
		const doc = JSON.parse(jsonExport(events, 'all', stats, now));
		expect(Object.keys(doc)).toEqual(['exportedAt', 'filter', 'stats', 'events']);
		expect(doc.exportedAt).toBe(now.toISOString());
		expect(doc.stats).toEqual(stats);
		expect(doc.events.map((e: object) => Object.keys(e))).toEqual([
			['id', 'timestamp', 'type', 'summary', 'details', 'durationMs'],
			['id', 'timestamp', 'type', 'summary', 'details', 'agentId', 'error'],
			['id', 'timestamp', 'type', 'summary', 'details', 'durationMs']
		]);
		expect(doc.events[0].timestamp).toBe(at.toISOString());
	});

	it('is indented by two blanks and has an empty list under an empty filter', () => {
		const text = jsonExport([], 'error', stats, now);
		expect(text).toContain('\n  "filter": "error"');
		expect(JSON.parse(text).events).toEqual([]);
	});
});

describe('text export', () => {
	it('has its five header lines and one line per event', () => {
		const lines = textExport(events, now).split('\n');
		expect(lines.slice(0, 5)).toEqual([
			'Pallwick Monitor Log',
			'Exportiert: 17.12.2026, 14:00:01',
			'Events: 3',
			'─'.repeat(60),
			''
		]);
		expect(lines.slice(5)).toEqual([
			'09:05:07,042  🔵 API    Antwort [120ms]',
			'09:05:07,042  🔴 ERROR  Kaputt',
			'09:05:07,042  ⚪ CUSTOM Eigen'
		]);
	});

	it('has only the header with no events, and no line feed at the end', () => {
		const text = textExport([], now);
		expect(text.split('\n')).toHaveLength(5);
		expect(text.split('\n')[2]).toBe('Events: 0');
		expect(textExport(events, now).endsWith('\n')).toBe(false);
	});
});

describe('times of unreadable stamps', () => {
	it('shows an invalid date instead of throwing', () => {
		expect(listTime(new Date('kaputt'))).toBe('Invalid Date');
		expect(detailsTime(new Date(NaN))).toBe('Invalid Date');
	});
});
