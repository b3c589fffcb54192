// The rules of the spoken conversation that do not touch the microphone:
// which recordings and transcripts go on, which answer is spoken and how,
// what the panel shows.
import type { PageMessage } from '$lib/stores';
import { timeHM } from '$lib/time';

export type Phase = 'idle' | 'listening' | 'transcribing' | 'waiting' | 'speaking';

export interface VoiceAvailability {
	whisper_available: boolean;
	piper_available: boolean;
	whisper_model: string;
	piper_model: string;
	openai_available: boolean;
}

export interface LogEntry {
	role: 'user' | 'assistant';
	text: string;
	time: string;
}

export const MIN_RECORDING_BYTES = 1000;
export const MIN_TRANSCRIPT_CHARS = 2;
export const ANSWER_TIMEOUT_MS = 120000;
export const MAX_SPOKEN_CHARS = 600;
export const MIN_SENTENCE_CUT = 200;
export const LOG_KEPT = 6;
export const LOG_TEXT_CHARS = 120;

export const PHASES: Record<Phase, { icon: string; label: string }> = {
	listening: { icon: '🎤', label: 'Höre zu…' },
	transcribing: { icon: '⏳', label: 'Transkribiere…' },
	waiting: { icon: '🤔', label: 'Claude denkt nach…' },
	speaking: { icon: '🔊', label: 'Claude spricht…' },
	idle: { icon: '💬', label: 'Bereit' }
};

export function isReady(status: VoiceAvailability | null): boolean {
	return !!status && status.whisper_available && status.piper_available;
}

// What the panel says when speech is not ready; recognition is named first.
export function notReadyText(status: VoiceAvailability): string {
	if (!status.whisper_available) return `Whisper nicht verfügbar. Modell: ${status.whisper_model}`;
	if (!status.piper_available) return `Piper-TTS nicht verfügbar. Modell: ${status.piper_model}`;
	return '';
}

export function recordingLongEnough(bytes: number): boolean {
	return bytes >= MIN_RECORDING_BYTES;
}

// The transcript that is sent, or null when it is too short to be a question.
export function acceptedTranscript(answer: unknown): string | null {
	const text = typeof answer === 'string' ? answer.trim() : '';
	return text.length < MIN_TRANSCRIPT_CHARS ? null : text;
}

// The newest assistant text of the chat, trimmed; null when there is none.
// `before`: the ids the chat held before the question; an answer among them
// belongs to an earlier run and is not this one's.
export function latestAnswer(list: PageMessage[], before?: ReadonlySet<string>): string | null {
	for (let i = list.length - 1; i >= 0; i--) {
		const m = list[i];
		if (before?.has(m.id)) continue;
		if (m.role === 'assistant' && m.content.trim()) return m.content.trim();
	}
	return null;
}

// What the conversation says when a run produced no text.
export const NO_ANSWER = 'Darauf kam keine Antwort.';

// Markdown and addresses read badly aloud: they are removed, white space is
// folded, and a long answer is cut at a sentence end where one is near.
export function speakableText(text: string): string {
	let t = text
		.replace(/```[\s\S]*?```/g, '')
		.replace(/`[^`]+`/g, '')
		.replace(/[*_~#]+/g, '')
		.replace(/https?:\/\/\S+/g, '')
		.replace(/\s+/g, ' ')
		.trim();
	if (t.length > MAX_SPOKEN_CHARS) {
		const period = t.lastIndexOf('.', MAX_SPOKEN_CHARS);
		t = period > MIN_SENTENCE_CUT ? t.slice(0, period + 1) : t.slice(0, MAX_SPOKEN_CHARS) + '…';
	}
	return t;
}

// A new entry at the end; only the newest six stay.
export function withLogEntry(log: LogEntry[], role: LogEntry['role'], text: string, now: Date): LogEntry[] {
	return [...log, { role, text, time: timeHM(now) }].slice(-LOG_KEPT);
}

export function shownLogText(text: string): string {
	return text.length > LOG_TEXT_CHARS ? text.slice(0, LOG_TEXT_CHARS) + '…' : text;
}

// Work of a conversation carries on only while that conversation runs: each
// start takes a new generation, and every step after a wait asks whether
// its generation is still the running one.
export class Generations {
	private current = 0;
	private running = false;

	start(): number {
		this.current += 1;
		this.running = true;
		return this.current;
	}

	end(): void {
		this.running = false;
		this.current += 1;
	}

	live(generation: number): boolean {
		return this.running && generation === this.current;
	}
}
