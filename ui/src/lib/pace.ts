// Figures that change with every piece of a streaming answer (the footer's
// tokens and cost, the chat's token estimate) are shown at most a few times
// a second: nobody reads a figure that changes sixty times a second, and
// each change costs the engine a layout and a paint of its box.
import { readable, type Readable } from 'svelte/store';

export const PACE_MS = 250;

// `source` as it is shown: a change after a quiet spell of `every` ms at
// once, with the others of the same task, later ones together at the end of
// that spell. Any change of a store
// in `now` (the session shown, the working state that ends a turn) shows
// what waits at once, and lets the changes made in the same task through at
// once too, as a session switch sets its figures right after the session.
export function paced<T>(source: Readable<T>, now: Readable<unknown>[] = [], every = PACE_MS): Readable<T> {
	return readable<T>(undefined as T, (set) => {
		let latest: T;
		let waiting = false;
		let quietUntil = 0;
		let timer: ReturnType<typeof setTimeout> | undefined;
		let open = false;

		const show = () => {
			clearTimeout(timer);
			timer = undefined;
			waiting = false;
			quietUntil = Date.now() + every;
			set(latest);
		};
		const endOfSpell = () => {
			timer = undefined;
			if (waiting) show();
		};

		// The changes one event makes together (a result's tokens, cost and
		// count) are shown together.
		const openForThisTask = () => {
			if (open) return;
			open = true;
			queueMicrotask(() => (open = false));
		};

		let first = true;
		const end = source.subscribe((value) => {
			latest = value;
			if (first || open) {
				first = false;
				show();
				return;
			}
			const wait = quietUntil - Date.now();
			if (wait <= 0 && timer === undefined) {
				show();
				openForThisTask();
			} else {
				waiting = true;
				timer ??= setTimeout(endOfSpell, Math.max(0, wait));
			}
		});

		const ends = now.map((store) => {
			let firstNow = true;
			return store.subscribe(() => {
				if (firstNow) {
					firstNow = false;
					return;
				}
				if (waiting) show();
				openForThisTask();
			});
		});

		return () => {
			end();
			ends.forEach((e) => e());
			clearTimeout(timer);
		};
	});
}
