// Pure parts of the costs tab: the totals over the stored sessions, the
// latency figures and error rate of the monitor events, and the formats.
import { roundDecimal } from '$lib/format';
import type { SessionRecord } from '$lib/main/sessions';
import type { PageMonitorEvent } from '$lib/stores';
import { parseTime } from '$lib/time';

// 999, "1.5k", "2.3M".
export function tokenText(count: number): string {
	if (count >= 1_000_000) return `${roundDecimal(count, 1, -6)}M`;
	if (count >= 1000) return `${roundDecimal(count, 1, -3)}k`;
	return String(Math.round(count));
}

// "850ms", "1.2s".
export function msText(ms: number): string {
	return ms >= 1000 ? `${roundDecimal(ms, 1, -3)}s` : `${ms}ms`;
}

// The fields the totals read, each of which may be missing from a record.
export type StoredSession = {
	[K in 'title' | 'cost_usd' | 'token_input' | 'token_output' | 'created_at']?: SessionRecord[K] | null;
};

export interface Totals {
	totalSessions: number;
	totalCost: number;
	totalTokensIn: number;
	totalTokensOut: number;
	todayCost: number;
	todaySessions: number;
}

export function zeroTotals(): Totals {
	return { totalSessions: 0, totalCost: 0, totalTokensIn: 0, totalTokensOut: 0, todayCost: 0, todaySessions: 0 };
}

function sameLocalDay(a: Date, b: Date): boolean {
	return a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
}

const num = (v: number | null | undefined): number => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

// "Today" is the user's calendar day: a session made at 00:30 local time
// counts as today although its UTC stamp still names yesterday.
export function sessionTotals(sessions: StoredSession[], now: Date): Totals {
	const t = zeroTotals();
	t.totalSessions = sessions.length;
	for (const s of sessions) {
		t.totalCost += num(s.cost_usd);
		t.totalTokensIn += num(s.token_input);
		t.totalTokensOut += num(s.token_output);
		const created = s.created_at ? parseTime(s.created_at) : null;
		if (created && !Number.isNaN(created.getTime()) && sameLocalDay(created, now)) {
			t.todayCost += num(s.cost_usd);
			t.todaySessions += 1;
		}
	}
	return t;
}

export interface Latency {
	min: number;
	p50: number;
	p95: number;
	max: number;
}

export function latencyStats(events: PageMonitorEvent[]): Latency | null {
	const d = events
		.filter((e) => e.type === 'api' && typeof e.durationMs === 'number' && e.durationMs !== 0)
		.map((e) => e.durationMs as number)
		.sort((a, b) => a - b);
	if (d.length === 0) return null;
	return { min: d[0], p50: d[Math.floor(d.length * 0.5)], p95: d[Math.floor(d.length * 0.95)], max: d[d.length - 1] };
}

export function errorRate(events: PageMonitorEvent[]): number {
	if (events.length === 0) return 0;
	return Math.round((events.filter((e) => e.type === 'error').length / events.length) * 100);
}

// The input share in whole per cent, or null when the session has no tokens.
export function inputShare(tokensIn: number, tokensOut: number): number | null {
	const all = tokensIn + tokensOut;
	return all > 0 ? Math.round((tokensIn / all) * 100) : null;
}

export function shortTitle(title: string, max = 25): string {
	const chars = Array.from(title);
	return chars.length > max ? `${chars.slice(0, max).join('')}...` : title;
}

export interface CostsView {
	totals: Totals;
	recent: StoredSession[];
}

// The load behind the panel and its refresh button: a failure keeps what
// was shown and is logged.
export async function loadCosts(
	list: () => Promise<StoredSession[]>,
	previous: CostsView,
	now: () => Date,
	onError: (e: unknown) => void
): Promise<CostsView> {
	try {
		const sessions = await list();
		return { totals: sessionTotals(sessions, now()), recent: sessions.slice(0, 5) };
	} catch (e) {
		onError(e);
		return previous;
	}
}
