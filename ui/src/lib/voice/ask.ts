// One spoken question to the agent and its answer. The question goes the
// chat's way (session ensured, message added and stored, then sent), so it
// is kept like a typed one; the answer is listened for before the question
// leaves, so that an answer quicker than the send's acknowledgement is not
// missed.
import { get } from 'svelte/store';
import { listen, type Unlisten } from '$lib/api';
import { dispatchText } from '$lib/chat/dispatch';
import { messages } from '$lib/stores';
import { ANSWER_TIMEOUT_MS, latestAnswer } from './conversation';

export interface Question {
	// The text this run answered once the agent has stopped ('' when it
	// answered none), null when the wait ran out or it was abandoned.
	answer: Promise<string | null>;
	// Ends the wait at once with no answer (the conversation ended).
	abandon(): void;
}

// Rejects (through `answer`) when the question could not be sent; `live`
// tells whether the conversation still wants it sent.
export function ask(question: string, live: () => boolean, timeoutMs = ANSWER_TIMEOUT_MS): Question {
	let settle!: (answer: string | null) => void;
	let fail!: (e: unknown) => void;
	const settled = new Promise<string | null>((resolve, reject) => {
		settle = resolve;
		fail = reject;
	});
	let done = false;
	let timer: ReturnType<typeof setTimeout> | undefined;
	let unlisten: Unlisten | null = null;
	const finish = (answer: string | null, error?: unknown) => {
		if (done) return;
		done = true;
		clearTimeout(timer);
		unlisten?.();
		if (error !== undefined) fail(error);
		else settle(answer);
	};

	// What the chat held before: an earlier run's answer is never this one's.
	const before = new Set(get(messages).map((m) => m.id));
	void (async () => {
		try {
			const end = await listen('all-stopped', () => finish(latestAnswer(get(messages), before) ?? ''));
			if (done) {
				end();
				return;
			}
			unlisten = end;
			if (!live()) return finish(null);
			if (!(await dispatchText(question))) return finish(null, new Error('Die Frage konnte nicht gesendet werden'));
			if (!done) timer = setTimeout(() => finish(null), timeoutMs);
		} catch (e) {
			finish(null, e);
		}
	})();

	return { answer: settled, abandon: () => finish(null) };
}
