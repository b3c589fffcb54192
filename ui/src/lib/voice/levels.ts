// When a recording ends by itself. The chat's dictation measures the
// loudness of the frequency spectrum, the spoken conversation the root mean
// square of the samples; both end after a stretch of silence.

// ----- chat dictation -----
export const CHAT_FFT_SIZE = 256;
export const CHAT_LEVEL_FACTOR = 1.5;
export const CHAT_SILENCE_LEVEL = 15;
export const CHAT_SILENCE_MS = 1500;

// The input level from 0 to 100: the average of the frequency bins, scaled.
export function spectrumLevel(bins: ArrayLike<number>): number {
	if (bins.length === 0) return 0;
	let sum = 0;
	for (let i = 0; i < bins.length; i++) sum += bins[i];
	return Math.min(100, (sum / bins.length) * CHAT_LEVEL_FACTOR);
}

export interface ChatSilence {
	// When the current stretch of silence began, or null.
	silenceStart: number | null;
	stop: boolean;
}

// One frame of the dictation's silence watch. Silence counts only once the
// recorder has delivered data, so the first moments never end a recording.
export function chatSilenceStep(silenceStart: number | null, level: number, now: number, hasData: boolean): ChatSilence {
	if (!hasData) return { silenceStart, stop: false };
	if (level >= CHAT_SILENCE_LEVEL) return { silenceStart: null, stop: false };
	if (silenceStart === null) return { silenceStart: now, stop: false };
	return { silenceStart, stop: now - silenceStart > CHAT_SILENCE_MS };
}

// ----- spoken conversation -----
export const TALK_FFT_SIZE = 2048;
export const TALK_SILENCE_LEVEL = 0.03;
export const TALK_SILENCE_MS = 1800;
export const TALK_MIN_TURN_MS = 500;
export const BARGE_IN_LEVEL = TALK_SILENCE_LEVEL * 3;

export function rms(samples: ArrayLike<number>): number {
	if (samples.length === 0) return 0;
	let sum = 0;
	for (let i = 0; i < samples.length; i++) sum += samples[i] * samples[i];
	return Math.sqrt(sum / samples.length);
}

export interface TalkSilence {
	// When the current stretch of silence began, 0 when none.
	silenceStart: number;
	stop: boolean;
}

// One frame of a listening turn: more than 1800 ms of silence ends it, but
// never within its first 500 ms. A level of exactly the threshold is sound.
export function talkSilenceStep(silenceStart: number, listenStart: number, level: number, now: number): TalkSilence {
	if (level >= TALK_SILENCE_LEVEL) return { silenceStart: 0, stop: false };
	const start = silenceStart === 0 ? now : silenceStart;
	return { silenceStart: start, stop: now - start > TALK_SILENCE_MS && now - listenStart > TALK_MIN_TURN_MS };
}

// Speaking loudly while an answer is spoken cuts it short.
export function bargesIn(level: number): boolean {
	return level > BARGE_IN_LEVEL;
}
