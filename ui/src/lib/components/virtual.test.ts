import { describe, expect, it } from 'vitest';
import { visibleRange } from './virtual';

describe('visible rows', () => {
	it.each([
		// scrollTop, height, rowHeight, count, overscan → start, end
		[0, 220, 22, 1000, 10, 0, 21],
		[2200, 220, 22, 1000, 10, 90, 121],
		[22 * 990, 220, 22, 1000, 10, 980, 1000],
		[999999, 220, 22, 1000, 10, 989, 1000],
		[0, 220, 22, 5, 10, 0, 5],
		[0, 0, 22, 1000, 0, 0, 1],
		[-50, 220, 22, 1000, 0, 0, 11],
		[0, 220, 22, 0, 10, 0, 0],
		[0, 220, 0, 10, 10, 0, 0]
	])('top %i, height %i, rows of %i, %i rows, margin %i: %i to %i', (top, h, rh, n, over, start, end) => {
		expect(visibleRange(top, h, rh, n, over)).toEqual({ start, end });
	});

	it('always covers the rows in view', () => {
		for (let top = 0; top < 22 * 100; top += 7) {
			const { start, end } = visibleRange(top, 300, 22, 100, 0);
			expect(start * 22).toBeLessThanOrEqual(top);
			expect(end * 22).toBeGreaterThanOrEqual(Math.min(top + 300, 22 * 100));
		}
	});
});
