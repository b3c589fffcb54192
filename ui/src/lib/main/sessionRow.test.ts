import { afterEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import { zeroStats } from '$lib/stores';
import { relativeTime, type SessionRecord } from './sessions';
import { MINUTE_MS, minuteClock, rowTotals } from './sessionRow';

const row = (id: string): SessionRecord => ({
	id,
	claude_session_id: null,
	title: id,
	working_dir: null,
	message_count: 3,
	token_input: 0,
	token_output: 0,
	cost_usd: 0.5,
	status: 'active',
	created_at: '2026-01-01T10:00:00Z',
	updated_at: '2026-01-01T10:00:00Z',
	last_message: null
});

describe('session row', () => {
	afterEach(() => vi.useRealTimers());

	it('ages the shown time once a minute while watched, and stops when nobody watches', () => {
		vi.useFakeTimers();
		vi.setSystemTime(new Date('2026-01-01T10:00:30Z'));
		const shown: string[] = [];
		const stop = minuteClock.subscribe((now) => shown.push(relativeTime('2026-01-01T10:00:00Z', now)));
		vi.advanceTimersByTime(MINUTE_MS);
		vi.advanceTimersByTime(MINUTE_MS);
		expect(shown).toEqual(['gerade eben', 'vor 1 Min', 'vor 2 Min']);
		stop();
		expect(vi.getTimerCount()).toBe(0);
		// A new watcher starts from the present, not from the first value.
		vi.setSystemTime(new Date('2026-01-01T12:00:30Z'));
		expect(relativeTime('2026-01-01T10:00:00Z', get(minuteClock))).toBe('vor 2 Std');
	});

	// The count is the stored questions and answers of every row, never the
	// number of results; the cost follows the running total of the current
	// session only.
	it('counts stored messages in every row and follows the current cost', () => {
		const stats = { ...zeroStats(), messageCount: 7, totalCost: 1.25 };
		const counts = { a: 12, b: 5 };
		expect(rowTotals(row('a'), 'a', stats, counts)).toEqual({ messages: 12, cost: 1.25 });
		expect(rowTotals(row('b'), 'a', stats, counts)).toEqual({ messages: 5, cost: 0.5 });
		expect(rowTotals(row('b'), null, stats, counts)).toEqual({ messages: 5, cost: 0.5 });
		// Not counted yet, or a name a plain object has of its own.
		expect(rowTotals(row('constructor'), null, stats, counts).messages).toBe(0);
	});
});
