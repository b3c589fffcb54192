// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { drawDiagram, diagramId, forgetRenderer, RENDERER_CONFIG, type Renderer } from './diagram';
import {
	append,
	asSlide,
	canGoBack,
	canGoOn,
	charPause,
	cleared,
	counter,
	initialShow,
	next,
	previous,
	slideKey,
	WELCOME,
	type Show
} from './slides';
import { Typist, type TypistState } from './typing';

const slide = (content: string, type = 'text') => ({ type, content });

describe('the slide show', () => {
	it('starts with the welcome slide and jumps to each slide that arrives', () => {
		let show = initialShow();
		expect(show.slides).toEqual([WELCOME]);
		expect(WELCOME.content).toBe(
			'🎓 Schulungsmodus bereit.\n\nClaude schickt dir hier Mindmaps, Flowcharts und animierten Code.'
		);
		expect(counter(show)).toBe('1 / 1');
		show = append(show, slide('a'));
		show = append(show, slide('b'));
		show = previous(previous(show));
		expect(show.index).toBe(0);
		show = append(show, slide('c'));
		expect([show.index, counter(show)]).toEqual([3, '4 / 4']);
	});

	it('does not step past either end', () => {
		const two: Show = append(initialShow(), slide('x'));
		expect(next(two)).toBe(two);
		expect(canGoOn(two)).toBe(false);
		const first = previous(two);
		expect(previous(first)).toBe(first);
		expect([canGoBack(first), canGoOn(first)]).toEqual([false, true]);
	});

	it('after clearing shows nothing, 1 / 0, and no step; the next slide reads 1 / 1', () => {
		const empty = cleared();
		expect(counter(empty)).toBe('1 / 0');
		expect([canGoBack(empty), canGoOn(empty)]).toEqual([false, false]);
		expect(next(empty)).toBe(empty);
		expect(counter(append(empty, slide('neu')))).toBe('1 / 1');
	});

	it('shows whatever a payload carries as far as its fields allow', () => {
		expect(asSlide({ type: 'code', content: 'x' })).toEqual({ type: 'code', content: 'x' });
		expect(asSlide({ type: 'quiz', content: 'q', language: 'de', title: 'T', extra: 1 })).toEqual({
			type: 'quiz',
			content: 'q',
			language: 'de',
			title: 'T'
		});
		expect(asSlide({ type: 7, content: null, title: 3 })).toEqual({ type: 'text', content: '' });
		expect(asSlide(null)).toEqual({ type: 'text', content: '' });
		expect(asSlide('text')).toEqual({ type: 'text', content: '' });
	});

	it.each([
		[{ key: 'ArrowRight' }, 'next'],
		[{ key: ' ' }, 'next'],
		[{ key: 'ArrowLeft' }, 'previous'],
		[{ key: 'p' }, 'toggle-typing'],
		[{ key: 'P' }, null],
		[{ key: 'ArrowRight', ctrlKey: true }, null],
		[{ key: 'ArrowUp' }, null],
		[{ key: 'Enter' }, null]
	])('key %j means %s', (e, meaning) => {
		expect(slideKey(e)).toBe(meaning);
	});
});

describe('typing code', () => {
	beforeEach(() => vi.useFakeTimers());
	afterEach(() => vi.useRealTimers());

	function typist(code: string, tempo: { wpm: number }) {
		const states: TypistState[] = [];
		const t = new Typist(code, () => tempo.wpm, (s) => states.push(s));
		return { t, typed: () => t.state.typed, states };
	}

	it.each([
		[400, 30],
		[180, 60000 / 900],
		[60, 200]
	])('at %i WPM a character every %f ms', (wpm, pause) => {
		expect(charPause(wpm)).toBeCloseTo(pause, 6);
		const { t, typed } = typist('abcd', { wpm });
		t.start();
		expect(typed()).toBe('a');
		vi.advanceTimersByTime(pause - 1);
		expect(typed()).toBe('a');
		vi.advanceTimersByTime(1);
		expect(typed()).toBe('ab');
		vi.advanceTimersByTime(pause * 2);
		expect(typed()).toBe('abcd');
		expect(t.state.typing).toBe(true);
		vi.advanceTimersByTime(pause);
		expect(t.state.typing).toBe(false);
		expect(vi.getTimerCount()).toBe(0);
	});

	it('a new tempo applies from the next character on', () => {
		const tempo = { wpm: 60 };
		const { t, typed } = typist('abc', tempo);
		t.start();
		tempo.wpm = 400;
		// The pause already running keeps its 200 ms.
		vi.advanceTimersByTime(199);
		expect(typed()).toBe('a');
		vi.advanceTimersByTime(1);
		expect(typed()).toBe('ab');
		vi.advanceTimersByTime(30);
		expect(typed()).toBe('abc');
	});

	it('pauses, resumes, resets and jumps to the end with one timer at most', () => {
		const { t, typed } = typist('hallo 👋', { wpm: 400 });
		t.start();
		t.start();
		expect(vi.getTimerCount()).toBe(1);
		vi.advanceTimersByTime(30);
		t.stop();
		expect([typed(), t.state.typing, vi.getTimerCount()]).toEqual(['ha', false, 0]);
		vi.advanceTimersByTime(1000);
		expect(typed()).toBe('ha');
		t.start();
		expect(typed()).toBe('hal');
		t.reset();
		expect([typed(), t.state.position, t.state.typing, vi.getTimerCount()]).toEqual(['', 0, false, 0]);
		t.finish();
		expect([typed(), t.state.typing]).toEqual(['hallo 👋', false]);
		// Started at the end it ends again at once.
		t.start();
		expect([typed(), t.state.typing, vi.getTimerCount()]).toEqual(['hallo 👋', false, 0]);
	});

	it('never types half of a character', () => {
		const { t, states } = typist('👋a', { wpm: 400 });
		t.start();
		vi.advanceTimersByTime(100);
		expect(states.map((s) => s.typed).filter((v, i, all) => all.indexOf(v) === i)).toEqual(['', '👋', '👋a']);
	});
});

describe('diagrams', () => {
	beforeEach(() => forgetRenderer());

	// A stand-in renderer that draws like the real one: into helper elements
	// of the document, which it leaves behind when the source is bad.
	function fakeRenderer(): Renderer & { config: Record<string, unknown> | null } {
		return {
			config: null,
			initialize(config) {
				this.config = config;
			},
			async render(id, source) {
				const helper = document.createElement('div');
				helper.id = `d${id}`;
				document.body.appendChild(helper);
				if (source.startsWith('kaputt')) throw new Error('Parse error on line 1');
				helper.remove();
				return {
					svg: `<svg id="${id}" xmlns="http://www.w3.org/2000/svg" onload="alert(1)"><style>#${id}{fill:red}</style><g class="node"><text>${source}</text></g><script>alert(2)</script><foreignObject><div onclick="x()">html</div></foreignObject><a href="javascript:alert(3)"><text>link</text></a></svg>`
				};
			}
		};
	}

	it('a bad diagram shows its error and leaves nothing behind; the next one draws', async () => {
		const renderer = fakeRenderer();
		const before = document.body.innerHTML;
		const bad = await drawDiagram('kaputt -->', 'mermaid-bad', async () => renderer);
		expect(bad).toEqual({ svg: null, error: 'Parse error on line 1' });
		expect(document.body.innerHTML).toBe(before);

		const good = await drawDiagram('graph TD', 'mermaid-good', async () => renderer);
		expect(good.error).toBeNull();
		const root = document.createElement('div');
		root.innerHTML = good.svg!;
		expect(root.querySelector('text')?.textContent).toBe('graph TD');
		expect(root.querySelector('style')?.textContent).toContain('fill:red');
		expect(root.querySelectorAll('script, foreignObject, foreignobject').length).toBe(0);
		const attributes = [...root.querySelectorAll('*')].flatMap((el) => [...el.attributes].map((a) => `${a.name}=${a.value}`));
		expect(attributes.filter((a) => /^on|javascript:/i.test(a))).toEqual([]);
	});

	it('configures the renderer once, strict, dark, without HTML labels', async () => {
		const renderer = fakeRenderer();
		const load = vi.fn(async () => renderer);
		await drawDiagram('a', 'mermaid-1', load);
		await drawDiagram('b', 'mermaid-2', load);
		expect(load).toHaveBeenCalledTimes(1);
		expect(renderer.config).toMatchObject({ startOnLoad: false, theme: 'dark', securityLevel: 'strict' });
		expect(renderer.config).toEqual(RENDERER_CONFIG);
		expect(renderer.config!.secure).toEqual(expect.arrayContaining(['securityLevel', 'htmlLabels']));
	});

	it('a failed load is an error text, and the next diagram tries again', async () => {
		const failed = await drawDiagram('a', 'mermaid-3', async () => {
			throw new Error('Laden fehlgeschlagen');
		});
		expect(failed.error).toBe('Laden fehlgeschlagen');
		const renderer = fakeRenderer();
		expect((await drawDiagram('b', 'mermaid-4', async () => renderer)).error).toBeNull();
	});

	it('ids are "mermaid-" with lower-case letters and digits', () => {
		expect(diagramId(() => 0.5)).toBe('mermaid-i');
		for (let i = 0; i < 20; i++) expect(diagramId()).toMatch(/^mermaid-[a-z0-9]+$/);
	});
});
