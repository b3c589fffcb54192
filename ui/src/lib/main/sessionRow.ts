// What a session row shows that moves on after the list was loaded: the
// "vor …" time ages with the clock, and the current session's count and cost
// follow its running totals rather than the values it was loaded with.
import { readable } from 'svelte/store';
import type { SessionStats } from '$lib/stores';
import type { SessionRecord } from './sessions';

export const MINUTE_MS = 60_000;

// The time the rows are drawn against, renewed every minute while anyone
// watches it.
export const minuteClock = readable(new Date(), (set) => {
	set(new Date());
	const timer = setInterval(() => set(new Date()), MINUTE_MS);
	return () => clearInterval(timer);
});

export function rowTotals(
	s: SessionRecord,
	current: string | null,
	stats: SessionStats
): { messages: number; cost: number } {
	if (s.id === current) return { messages: stats.messageCount, cost: stats.totalCost };
	return { messages: s.message_count, cost: s.cost_usd };
}
