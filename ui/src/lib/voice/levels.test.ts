import { describe, expect, it } from 'vitest';
import { bargesIn, chatSilenceStep, rms, spectrumLevel, talkSilenceStep } from './levels';

// Runs a watch over (time, level) frames; answers the time it stopped, or null.
function stopsAt<S>(frames: [number, number][], start: S, step: (s: S, level: number, now: number) => { stop: boolean } & S) {
	let state = start;
	for (const [now, level] of frames) {
		const next = step(state, level, now);
		if (next.stop) return now;
		state = next;
	}
	return null;
}

const frames = (from: number, to: number, level: (t: number) => number): [number, number][] => {
	const out: [number, number][] = [];
	for (let t = from; t <= to; t += 16) out.push([t, level(t)]);
	return out;
};

describe('chat dictation level and silence', () => {
	it('scales the spectrum average by 1.5 and caps it at 100', () => {
		expect(spectrumLevel(new Uint8Array(128))).toBe(0);
		expect(spectrumLevel(new Uint8Array(128).fill(10))).toBe(15);
		expect(spectrumLevel(new Uint8Array(128).fill(255))).toBe(100);
	});

	const run = (list: [number, number][], hasDataFrom = 0) =>
		stopsAt(list, { silenceStart: null as number | null }, (s, level, now) =>
			chatSilenceStep(s.silenceStart, level, now, now >= hasDataFrom)
		);

	it.each([
		['silence after the first chunk stops after more than 1.5 s', frames(0, 4000, () => 0), 100, 1616],
		['silence before the first chunk does not count', frames(0, 4000, () => 0), 1000, 2512],
		['sound of 15 restarts the count', frames(0, 4000, (t) => (t === 1008 ? 15 : 14.9)), 0, 2528],
		['steady speech never stops', frames(0, 4000, () => 40), 0, null]
	])('%s', (_what, list, dataFrom, stop) => {
		expect(run(list, dataFrom)).toBe(stop);
	});
});

describe('conversation level and silence', () => {
	it('measures the root mean square', () => {
		expect(rms(new Float32Array(2048))).toBe(0);
		expect(rms(Float32Array.from([0.5, -0.5, 0.5, -0.5]))).toBeCloseTo(0.5);
	});

	// Frame times are those of a page that has run for a while (never 0).
	const run = (list: [number, number][], listenStart = 1000) =>
		stopsAt(list, { silenceStart: 0 }, (s, level, now) => talkSilenceStep(s.silenceStart, listenStart, level, now));

	it.each([
		['silence from the first moment ends just after 1800 ms', frames(1000, 6000, () => 0), 2808],
		['a level of exactly 0.03 is sound and restarts the count', frames(1000, 6000, (t) => (t === 1992 ? 0.03 : 0.029)), 3816],
		['sound within the first 500 ms never ends it early', frames(1000, 6000, (t) => (t < 1400 ? 0.2 : 0)), 3208],
		['speech keeps it going', frames(1000, 6000, () => 0.1), null]
	])('%s', (_what, list, stop) => {
		expect(run(list)).toBe(stop);
	});

	it('the shortest turn applies even after a long silence', () => {
		// Silence began long before this turn: it still listens for 500 ms.
		expect(talkSilenceStep(1, 10000, 0, 10400).stop).toBe(false);
		expect(talkSilenceStep(1, 10000, 0, 10501).stop).toBe(true);
	});

	it('barges in only above three times the silence level', () => {
		expect(bargesIn(0.09)).toBe(false);
		expect(bargesIn(0.0901)).toBe(true);
	});
});
