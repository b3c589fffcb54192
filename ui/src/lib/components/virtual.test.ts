import { describe, expect, it } from 'vitest';
import { openingScrollTop, visibleRange } from './virtual';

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

	it.each([
		// rows, at the end → first row drawn, last row drawn
		[1000, true, 940, 1000],
		[1000, false, 0, 61],
		[30, true, 0, 30],
		[0, true, 0, 0]
	])('%i rows opening at the end %s: rows %i to %i', (n, atEnd, start, end) => {
		const top = openingScrollTop(n, 24, 1200, atEnd);
		const range = visibleRange(top, 1200, 24, n, 10);
		expect(range).toEqual({ start, end });
		// The view the list opens with is filled.
		expect((range.end - range.start) * 24).toBeGreaterThanOrEqual(Math.min(n * 24, 1200));
	});
});
