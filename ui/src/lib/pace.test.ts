import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { writable } from 'svelte/store';
import { paced, PACE_MS } from './pace';

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

function watch<T>(store: { subscribe: (f: (v: T) => void) => () => void }) {
	const seen: T[] = [];
	const end = store.subscribe((v) => seen.push(v));
	return { seen, end };
}

describe('a paced figure', () => {
	it('shows the first value and a change after a quiet spell at once, a stream a few times a second', async () => {
		const source = writable(0);
		const { seen, end } = watch(paced(source));
		expect(seen).toEqual([0]);
		vi.advanceTimersByTime(PACE_MS);
		source.set(1);
		expect(seen).toEqual([0, 1]);

		// One change every 16 ms for a second: the latest value each spell.
		// Each piece of a stream comes in a task of its own.
		for (let i = 2; i <= 63; i++) {
			await Promise.resolve();
			vi.advanceTimersByTime(16);
			source.set(i);
		}
		vi.advanceTimersByTime(PACE_MS);
		expect(seen.length).toBeLessThanOrEqual(2 + Math.ceil((63 * 16) / PACE_MS) + 1);
		expect(seen.at(-1)).toBe(63);
		for (let i = 1; i < seen.length; i++) expect(seen[i]).toBeGreaterThan(seen[i - 1]);
		end();
	});

	it('shows what waits at once when the session changes or a turn ends, and the same task’s changes too', async () => {
		const source = writable(0);
		const session = writable('a');
		const working = writable(true);
		const { seen, end } = watch(paced(source, [session, working]));
		vi.advanceTimersByTime(PACE_MS);
		source.set(1); // at once: a quiet spell came before
		source.set(2); // at once too: the same task
		expect(seen).toEqual([0, 1, 2]);
		await Promise.resolve();
		source.set(3); // waits: a later task within the spell
		expect(seen).toEqual([0, 1, 2]);
		working.set(false);
		expect(seen).toEqual([0, 1, 2, 3]);

		// A switch sets the session first and its figures right after.
		await Promise.resolve();
		source.set(4);
		session.set('b');
		source.set(40);
		expect(seen).toEqual([0, 1, 2, 3, 4, 40]);
		end();
	});

	it('leaves no timer behind when its last watcher goes', () => {
		const source = writable(0);
		const { end } = watch(paced(source));
		source.set(1);
		source.set(2);
		end();
		expect(vi.getTimerCount()).toBe(0);
	});
});
