import { afterEach, describe, expect, it, vi } from 'vitest';
import { WARM_PANELS, warmInTurn } from './panelWarm';
import { MIDDLE_TABS, RIGHT_TABS } from './tabs';

describe('warming the list panels in turn', () => {
	let frames: ((t: number) => void)[];
	let cancelled: number[];
	const settle = () => new Promise((r) => setTimeout(r, 0));
	// Runs the next frame's callbacks, then what they set off.
	async function nextFrame() {
		const due = frames;
		frames = [];
		due.forEach((f, i) => cancelled.includes(i) || f(0));
		cancelled = [];
		await settle();
	}

	afterEach(() => vi.unstubAllGlobals());

	function stubFrames() {
		frames = [];
		cancelled = [];
		vi.stubGlobal('requestAnimationFrame', (f: (t: number) => void) => frames.push(f) - 1);
		vi.stubGlobal('cancelAnimationFrame', (id: number) => cancelled.push(id));
	}

	it('shows each panel for three frames, one after the other, after the chat has had its own', async () => {
		stubFrames();
		const seen: (string | null)[] = [];
		warmInTurn(['a', 'b'], () => Promise.resolve(), (w) => seen.push(w));
		const byFrame: (string | null)[][] = [];
		for (let i = 0; i < 12; i++) {
			await nextFrame();
			byFrame.push(seen.splice(0));
		}
		// Three frames of the chat's, one to start in, then a and b with three each.
		expect(byFrame).toEqual([[], [], [], ['a'], [], [], [null], ['b'], [], [], [null], []]);
		expect(frames).toEqual([]);
	});

	it('passes over a panel whose code cannot be fetched', async () => {
		stubFrames();
		const seen: (string | null)[] = [];
		warmInTurn(['gone', 'b'], (w) => (w === 'gone' ? Promise.reject(new Error('x')) : Promise.resolve()), (w) => seen.push(w));
		for (let i = 0; i < 10; i++) await nextFrame();
		expect(seen).toEqual(['b', null]);
	});

	it('ended while a panel shows, takes it away and shows nothing more', async () => {
		stubFrames();
		const seen: (string | null)[] = [];
		const end = warmInTurn(['a', 'b'], () => Promise.resolve(), (w) => seen.push(w));
		for (let i = 0; i < 4; i++) await nextFrame();
		expect(seen).toEqual(['a']);
		end();
		for (let i = 0; i < 10; i++) await nextFrame();
		expect(seen).toEqual(['a', null]);
	});

	it('does nothing without frames', () => {
		vi.stubGlobal('requestAnimationFrame', undefined);
		const seen: unknown[] = [];
		warmInTurn(['a'], () => Promise.resolve(), (w) => seen.push(w))();
		expect(seen).toEqual([]);
	});

	it('names panels of the tab strips', () => {
		const panels = [...MIDDLE_TABS, ...RIGHT_TABS].map((t) => t.panel);
		for (const w of WARM_PANELS) expect(panels).toContain(w.panel);
	});
});
