import { describe, expect, it } from 'vitest';
import { backdropCloser } from './backdrop';

describe('backdrop click', () => {
	const backdrop = {};
	const inside = {};
	it.each([
		[backdrop, backdrop, true],
		[inside, backdrop, false],
		[backdrop, inside, false],
		[inside, inside, false]
	])('pressed on %o, released on %o: closes %s', (down, up, closes) => {
		let closed = false;
		const c = backdropCloser(() => (closed = true));
		c.down({ target: down, currentTarget: backdrop });
		c.click({ target: up, currentTarget: backdrop });
		expect(closed).toBe(closes);
	});

	it('forgets the press after each click', () => {
		let closed = 0;
		const c = backdropCloser(() => closed++);
		c.down({ target: backdrop, currentTarget: backdrop });
		c.click({ target: backdrop, currentTarget: backdrop });
		c.click({ target: backdrop, currentTarget: backdrop });
		expect(closed).toBe(1);
	});
});
