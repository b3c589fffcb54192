import { afterEach, describe, expect, it, vi } from 'vitest';
import type { PageMonitorEvent } from '$lib/stores';
import {
	errorRate,
	inputShare,
	latencyStats,
	loadCosts,
	msText,
	sessionTotals,
	shortTitle,
	tokenText,
	zeroTotals
} from './costs';

const ev = (type: string, durationMs?: number): PageMonitorEvent => {
	const e: PageMonitorEvent = { id: 'x', timestamp: new Date(), type, summary: '', details: {} };
	if (durationMs !== undefined) e.durationMs = durationMs;
	return e;
};

describe('formats', () => {
	it.each([
		[0, '0'],
		[999, '999'],
		[1000, '1.0k'],
		[1500, '1.5k'],
		[2_345_678, '2.3M'],
		[1_000_000, '1.0M']
	])('tokens %i → %s', (v, t) => expect(tokenText(v)).toBe(t));

	it.each([
		[850, '850ms'],
		[999, '999ms'],
		[1000, '1.0s'],
		[1234, '1.2s']
	])('ms %i → %s', (v, t) => expect(msText(v)).toBe(t));

	it.each([
		['x'.repeat(25), 'x'.repeat(25)],
		['x'.repeat(26), `${'x'.repeat(25)}...`]
	])('title %s', (title, shown) => expect(shortTitle(title)).toBe(shown));

	it.each([
		[0, 0, null],
		[0, 50, 0],
		[1, 2, 33],
		[3, 1, 75]
	])('share of %i in and %i out: %s', (i, o, share) => expect(inputShare(i, o)).toBe(share));
});

describe('session totals', () => {
	afterEach(() => vi.unstubAllEnvs());

	it('sums every session and counts today by the local calendar day', () => {
		// 00:30 local on the 17th is still the 16th in UTC east of Greenwich.
		const now = new Date(2026, 11, 17, 12, 0, 0);
		const earlyToday = new Date(2026, 11, 17, 0, 30, 0);
		const lateYesterday = new Date(2026, 11, 16, 23, 59, 0);
		const t = sessionTotals(
			[
				{ cost_usd: 1.5, token_input: 100, token_output: 50, created_at: earlyToday.toISOString() },
				{ cost_usd: 0.25, token_input: null, token_output: 10, created_at: lateYesterday.toISOString() },
				{ cost_usd: null, created_at: 'kein Datum' },
				{}
			],
			now
		);
		expect(t).toEqual({
			totalSessions: 4,
			totalCost: 1.75,
			totalTokensIn: 100,
			totalTokensOut: 60,
			todayCost: 1.5,
			todaySessions: 1
		});
	});

	it('reads the stamps the store writes, with fraction digits and offsets', () => {
		const now = new Date(2026, 11, 17, 12, 0, 0);
		const stamp = `${new Date(2026, 11, 17, 8, 0, 0).toISOString().slice(0, 19)}.123456789+00:00`;
		expect(sessionTotals([{ cost_usd: 2, created_at: stamp }], now).todaySessions).toBe(1);
	});

	it('keeps the previous figures when the load fails', async () => {
		const previous = { totals: { ...zeroTotals(), totalSessions: 3 }, recent: [{ title: 'a' }] };
		const errors: unknown[] = [];
		const kept = await loadCosts(() => Promise.reject('kaputt'), previous, () => new Date(), (e) => errors.push(e));
		expect(kept).toBe(previous);
		expect(errors).toEqual(['kaputt']);
		const loaded = await loadCosts(
			() => Promise.resolve(Array.from({ length: 7 }, (_, i) => ({ title: `s${i}` }))),
			previous,
			() => new Date(),
			() => {}
		);
		expect(loaded.totals.totalSessions).toBe(7);
		expect(loaded.recent.map((s) => s.title)).toEqual(['s0', 's1', 's2', 's3', 's4']);
	});
});

describe('latency and errors', () => {
	it('has no figures without a timed api event', () => {
		expect(latencyStats([])).toBeNull();
		expect(latencyStats([ev('api'), ev('api', 0), ev('tool', 50)])).toBeNull();
	});

	it('takes one event for every percentile', () => {
		expect(latencyStats([ev('api', 120)])).toEqual({ min: 120, p50: 120, p95: 120, max: 120 });
	});

	it('picks P50 and P95 by position over the sorted durations', () => {
		const events = Array.from({ length: 20 }, (_, i) => ev('api', 20 - i));
		expect(latencyStats([...events, ev('api'), ev('error', 999)])).toEqual({ min: 1, p50: 11, p95: 20, max: 20 });
	});

	it.each([
		[0, 0, 0],
		[10, 1, 10],
		[10, 6, 60],
		[3, 1, 33]
	])('%i events with %i errors: %i %%', (all, errors, rate) => {
		const events = Array.from({ length: all }, (_, i) => ev(i < errors ? 'error' : 'api'));
		expect(errorRate(events)).toBe(rate);
	});
});
