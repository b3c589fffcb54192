import { afterEach, describe, expect, it, vi } from 'vitest';
import { warmOnce } from './warm';

describe('warming the chat once', () => {
	let frames: ((t: number) => void)[];
	const nextFrame = () => frames.shift()!(0);

	afterEach(() => vi.unstubAllGlobals());

	function stubFrames() {
		frames = [];
		vi.stubGlobal('requestAnimationFrame', (f: (t: number) => void) => frames.push(f));
		vi.stubGlobal('cancelAnimationFrame', (id: number) => {
			frames[id - 1] = () => {};
		});
	}

	it('shows the samples in the frame after the first one and drops them in the next', () => {
		stubFrames();
		const shown: boolean[] = [];
		warmOnce((on) => shown.push(on));
		nextFrame();
		expect(shown).toEqual([]);
		nextFrame();
		expect(shown).toEqual([true]);
		nextFrame();
		expect(shown).toEqual([true, false]);
		expect(frames).toEqual([]);
	});

	it('ended early, shows nothing more', () => {
		stubFrames();
		const shown: boolean[] = [];
		const end = warmOnce((on) => shown.push(on));
		end();
		while (frames.length > 0) nextFrame();
		expect(shown).toEqual([false]);
	});

	it('does nothing without frames', () => {
		const shown: boolean[] = [];
		vi.stubGlobal('requestAnimationFrame', undefined);
		warmOnce((on) => shown.push(on))();
		expect(shown).toEqual([]);
	});
});
