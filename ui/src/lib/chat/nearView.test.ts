// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

// A stand-in for the engine's observer: records what it watches and lets
// the test say which nodes came near the view.
class FakeObserver {
	static made: FakeObserver[] = [];
	watched = new Set<Element>();
	constructor(
		private callback: (entries: { target: Element; isIntersecting: boolean }[]) => void,
		public options: { rootMargin?: string }
	) {
		FakeObserver.made.push(this);
	}
	observe(node: Element) {
		this.watched.add(node);
	}
	unobserve(node: Element) {
		this.watched.delete(node);
	}
	disconnect() {
		this.watched.clear();
	}
	report(near: Element[], far: Element[] = []) {
		this.callback([
			...near.map((target) => ({ target, isIntersecting: true })),
			...far.map((target) => ({ target, isIntersecting: false }))
		]);
	}
}

let N: typeof import('./nearView');

beforeEach(async () => {
	FakeObserver.made = [];
	vi.stubGlobal('IntersectionObserver', FakeObserver);
	vi.resetModules();
	N = await import('./nearView');
});

afterEach(() => vi.unstubAllGlobals());

describe('whenNear', () => {
	it('watches all waiting rows with one observer and draws each once, when it comes near', () => {
		const rows = [document.createElement('div'), document.createElement('div'), document.createElement('div')];
		const drawn = rows.map(() => vi.fn());
		rows.forEach((row, i) => N.whenNear(row, drawn[i]));
		expect(FakeObserver.made).toHaveLength(1);
		const observer = FakeObserver.made[0];
		expect(observer.watched.size).toBe(3);

		observer.report([rows[1]], [rows[0]]);
		observer.report([rows[1]]);
		expect(drawn.map((f) => f.mock.calls.length)).toEqual([0, 1, 0]);
		// A drawn row is no longer watched.
		expect(observer.watched.has(rows[1])).toBe(false);
		expect(observer.watched.size).toBe(2);
	});

	it('stops watching a row that left before it came near, and never draws it', () => {
		const row = document.createElement('div');
		const drawn = vi.fn();
		const end = N.whenNear(row, drawn);
		end();
		end();
		const observer = FakeObserver.made[0];
		expect(observer.watched.size).toBe(0);
		observer.report([row]);
		expect(drawn).not.toHaveBeenCalled();
	});

	it('draws at once where the engine cannot tell what is near', async () => {
		vi.stubGlobal('IntersectionObserver', undefined);
		vi.resetModules();
		N = await import('./nearView');
		const drawn = vi.fn();
		N.whenNear(document.createElement('div'), drawn);
		expect(drawn).toHaveBeenCalledTimes(1);
	});
});
