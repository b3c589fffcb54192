import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { get, writable } from 'svelte/store';
import { captureConsole } from './testing';

type Frames = typeof import('./frames');

let F: Frames;
let frames: (() => void)[];
let ran: string[];

const KIND_NOTE = { own: '', shared: ' (geteilt)', none: ' (ohne Frame)' };
const job = (name: string) => (kind: keyof typeof KIND_NOTE) => ran.push(name + KIND_NOTE[kind]);
// Runs the next frame and tells what ran in it.
const frame = () => {
	ran = [];
	frames.shift()?.();
	return ran;
};

beforeEach(async () => {
	vi.resetModules();
	frames = [];
	ran = [];
	vi.stubGlobal('requestAnimationFrame', (f: () => void) => frames.push(f));
	F = await import('./frames');
});

afterEach(() => {
	vi.restoreAllMocks();
	vi.useRealTimers();
	vi.unstubAllGlobals();
});

describe('frames of their own', () => {
	it('gives the chat a frame first, but not more than two in a row while others wait; the others take turns', () => {
		F.inOwnFrame('title', 1, job('title'));
		F.inOwnFrame('right', 1, job('right'));
		F.inOwnFrame('chat', 1, job('chat 1'));
		F.inOwnFrame('chat', 2, job('chat 1b'));
		expect(frame()).toEqual(['chat 1', 'chat 1b']);
		F.inOwnFrame('chat', 1, job('chat 2'));
		expect(frame()).toEqual(['chat 2']);
		F.inOwnFrame('chat', 1, job('chat 3'));
		expect(frame()).toEqual(['title']);
		expect(frame()).toEqual(['chat 3']);
		// The title asks again, but the right pane waited longer.
		F.inOwnFrame('title', 1, job('title again'));
		expect(frame()).toEqual(['right']);
		expect(frame()).toEqual(['title again']);
		expect(frames).toEqual([]);
	});

	it('keeps only the latest job of a key, in its first place', () => {
		F.inOwnFrame('chat', 'a', job('a1'));
		F.inOwnFrame('chat', 'b', job('b'));
		F.inOwnFrame('chat', 'a', job('a2'));
		expect(frame()).toEqual(['a2', 'b']);
	});

	it('gives the next frame to a part changed outside its frames, with what it waits for; the others wait', () => {
		F.inOwnFrame('right', 1, job('right'));
		F.inOwnFrame('chat', 1, job('chat'));
		F.changed('chat');
		expect(frame()).toEqual(['chat (geteilt)']);
		expect(frame()).toEqual(['right']);
		// A change made in the part's own frame is drawn in it: the next
		// frame is not the part's for it.
		F.inOwnFrame('chat', 1, () => {
			F.changed('chat');
			F.inOwnFrame('title', 1, job('title'));
		});
		expect(frame()).toEqual([]);
		expect(frame()).toEqual(['title']);
	});

	it("a failing job leaves the frame's other jobs and the next frames", () => {
		const logs = captureConsole();
		F.inOwnFrame('chat', 1, () => {
			throw new Error('kaputt');
		});
		F.inOwnFrame('chat', 2, job('chat'));
		F.inOwnFrame('right', 1, job('right'));
		expect(frame()).toEqual(['chat']);
		expect(frame()).toEqual(['right']);
		expect(logs.error).toHaveLength(1);
	});

	it('runs everything without waiting when the window gets no frames, and a late frame then does nothing', () => {
		vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
		F.inOwnFrame('title', 1, job('title'));
		F.inOwnFrame('chat', 1, job('chat'));
		F.changed('right');
		vi.advanceTimersByTime(99);
		expect(ran).toEqual([]);
		vi.advanceTimersByTime(1);
		expect(ran).toEqual(['title (ohne Frame)', 'chat (ohne Frame)']);
		expect(frame()).toEqual([]);
		// A frame that comes does not leave a timer behind.
		F.inOwnFrame('chat', 1, job('chat'));
		expect(frame()).toEqual(['chat']);
		vi.advanceTimersByTime(1000);
		expect(ran).toEqual(['chat']);
	});

	it('runs at once, on a timer, where there are no frames at all', async () => {
		vi.stubGlobal('requestAnimationFrame', undefined);
		F.inOwnFrame('chat', 1, job('chat'));
		expect(ran).toEqual([]);
		await new Promise((r) => setTimeout(r, 0));
		expect(ran).toEqual(['chat (ohne Frame)']);
	});
});

describe('a store as a part shows it', () => {
	it('shows the first value at once and each later one, the latest only, in the part’s frame', () => {
		const source = writable(1);
		const shown: number[] = [];
		const end = F.gated(source, 'right').subscribe((v) => shown.push(v));
		expect(shown).toEqual([1]);
		source.set(2);
		source.set(3);
		F.inOwnFrame('title', 1, job('title'));
		expect(shown).toEqual([1]);
		frame();
		expect(shown).toEqual([1, 3]);
		expect(frame()).toEqual(['title']);
		end();
	});

	it('drops what waits when its last reader goes, and starts anew from the source', () => {
		const source = writable('a');
		const view = F.gated(source, 'right');
		const end = view.subscribe(() => {});
		source.set('b');
		end();
		expect(frame()).toEqual([]);
		expect(frames).toEqual([]);
		source.set('c');
		expect(get(view)).toBe('c');
	});

	it('reports changes of watched stores after their first value, and stops when ended', () => {
		const a = writable(0);
		const stop = F.watchChanges('chat', [a]);
		F.inOwnFrame('right', 1, job('right'));
		a.set(1);
		expect(frame()).toEqual([]);
		expect(frame()).toEqual(['right']);
		stop();
		a.set(2);
		F.inOwnFrame('right', 1, job('right'));
		expect(frame()).toEqual(['right']);
	});
});
