import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

type Warm = typeof import('./warm');

describe('warm-ups taking turns', () => {
	let W: Warm;
	let frames: (() => void)[];
	const settle = () => new Promise((r) => setTimeout(r, 0));
	// Runs the next frame's callbacks, then what they set off.
	async function nextFrame() {
		const due = frames;
		frames = [];
		due.forEach((f) => f());
		await settle();
	}
	// What each step showed, frame by frame.
	async function byFrame(n: number, seen: string[]) {
		const out: string[][] = [];
		for (let i = 0; i < n; i++) {
			await nextFrame();
			out.push(seen.splice(0));
		}
		return out;
	}
	const step = (name: string, seen: string[], frames: number, prepare?: () => Promise<unknown>) => ({
		frames,
		prepare,
		show: (on: boolean) => seen.push(`${name} ${on ? 'an' : 'aus'}`)
	});

	beforeEach(async () => {
		vi.resetModules();
		frames = [];
		vi.stubGlobal('requestAnimationFrame', (f: () => void) => frames.push(f));
		W = await import('./warm');
	});

	afterEach(() => vi.unstubAllGlobals());

	it('shows the first in the frame after the first one, and each next one after the one before has gone', async () => {
		const seen: string[] = [];
		W.warmUp(step('chat', seen, 1));
		W.warmUp(step('a', seen, 3, () => Promise.resolve()));
		W.warmUp(step('b', seen, 3, () => Promise.resolve()));
		expect(await byFrame(12, seen)).toEqual([
			[],
			['chat an'],
			['chat aus'],
			['a an'],
			[],
			[],
			['a aus'],
			['b an'],
			[],
			[],
			['b aus'],
			[]
		]);
		expect(frames).toEqual([]);
	});

	it('passes over a step whose fetch fails', async () => {
		const seen: string[] = [];
		W.warmUp(step('weg', seen, 1, () => Promise.reject(new Error('x'))));
		W.warmUp(step('b', seen, 1, () => Promise.resolve()));
		for (let i = 0; i < 6; i++) await nextFrame();
		expect(seen).toEqual(['b an', 'b aus']);
	});

	it('ended while showing, takes the samples away and the next one follows', async () => {
		const seen: string[] = [];
		const end = W.warmUp(step('a', seen, 3));
		W.warmUp(step('b', seen, 1));
		await nextFrame();
		await nextFrame();
		expect(seen).toEqual(['a an']);
		end();
		end();
		for (let i = 0; i < 6; i++) await nextFrame();
		expect(seen).toEqual(['a an', 'a aus', 'b an', 'b aus']);
	});

	it('ended before its turn, shows nothing more', async () => {
		const seen: string[] = [];
		const end = W.warmUp(step('a', seen, 1));
		end();
		for (let i = 0; i < 6; i++) await nextFrame();
		expect(seen).toEqual(['a aus']);
		expect(frames).toEqual([]);
	});

	it('does nothing without frames', () => {
		const seen: string[] = [];
		vi.stubGlobal('requestAnimationFrame', undefined);
		W.warmUp(step('a', seen, 1))();
		expect(seen).toEqual([]);
	});
});
