// What a session row shows that moves on after the list was loaded: the
// "vor …" time ages with the clock, the count follows what the chat stores,
// and the current session's cost follows its running total.
import { readable } from 'svelte/store';
import { countOf } from '$lib/chat/storedCounts';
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

// The count is the session's stored questions and answers, as the chat's
// header shows it; the cost the current session's running total, else the
// stored one.
export function rowTotals(
	s: SessionRecord,
	current: string | null,
	stats: SessionStats,
	counts: Record<string, number>
): { messages: number; cost: number } {
	return { messages: countOf(counts, s.id), cost: s.id === current ? stats.totalCost : s.cost_usd };
}
