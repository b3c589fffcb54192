// The answer as it streams: pieces of text grow the open answer, the chat
// list follows once per frame, and the result closes and stores it. What
// belongs to an agent turn is stored by the window that owns the turn
// (turns.ts), for the session the turn was sent for.
import { get } from 'svelte/store';
import { invoke } from '$lib/api';
import { isStored, saveMessage } from '$lib/chat/saving';
import { log } from '$lib/log';
import { contextUsage, messages, processingPhase, sessionStats, type PageMessage, type SessionStats } from '$lib/stores';
import { endTurn, openTurn, shows, turnOrShown, type OpenAnswer, type Turn } from '$lib/turns';
import { fields, notAwaited, number, text, type Payload } from './shared';

// Closes the turn's open answer. What it holds and was not stored yet (an
// answer stopped before its result, or text that came after it) is stored
// as far as it came, by the window that owns the turn. An answer that got
// no text (stopped before the first word) leaves the chat: an empty bubble
// says nothing, and nothing is stored for it. A wait it showed is over.
export function closeAnswer(t: Turn | null = openTurn()): void {
	const answer = t?.answer;
	if (!t || !answer) return;
	t.answer = null;
	if (pending === answer) flushPieces();
	if (answer.message.status !== undefined) {
		const { status: _, ...rest } = answer.message;
		answer.message = rest;
		replaceInList(rest);
	}
	if (!answer.message.content.trim()) {
		messages.update((list) => list.filter((m) => m.id !== answer.message.id));
		return;
	}
	if (t.owned && !isStored(answer.message)) {
		void saveMessage(answer.message, t.sessionId);
	}
}

// The agents went idle: the turn and its answer are over.
export function closeTurn(): void {
	closeAnswer(endTurn());
}

// Replaces a message in the chat list, when it is still there. Looked for
// from the end, where the open answer stands, since this runs with every
// frame of a streaming answer, however long the session is.
function replaceInList(message: PageMessage): void {
	messages.update((list) => {
		const at = list.findLastIndex((m) => m.id === message.id);
		if (at < 0) return list;
		const next = list.slice();
		next[at] = message;
		return next;
	});
}

// Pieces arrive one event each, often thousands a second; the list changes
// once per frame with all of them, so the answer is drawn once per frame.
let pending: OpenAnswer | null = null;
let flushScheduled = false;
// How much of which answer the list shows.
let listed: { answer: OpenAnswer | null; length: number } = { answer: null, length: 0 };

// What one frame converts and lays out at most: only the open tail of a
// growing answer is converted again, so a frame's cost follows the text it
// adds. A long answer that arrives at once (some pages of text) is drawn in
// one frame, since a second frame would lay out and paint the list once
// more; more than that is revealed over the next frames, each showing all
// of the answer up to a line end.
export const REVEAL_PER_FRAME = 25000;
// A hidden window gets no frames: text that waits longer than this for one
// is shown whole, as nobody watches it being drawn. A window in view that is
// only slow to draw (a long session, a busy machine) goes on by the frame's
// allowance instead: converting all of a long answer at once would stall it
// for far longer than the frame it waits for.
const HIDDEN_AFTER_MS = 100;

function pageHidden(): boolean {
	return typeof document === 'undefined' || document.visibilityState === 'hidden';
}

// Where a frame's reveal of `text` from `shown` on ends: all of it when it
// fits the allowance, else after the last line feed within it, else at the
// allowance, never between the halves of a surrogate pair.
export function revealEnd(text: string, shown: number, allowance = REVEAL_PER_FRAME): number {
	if (text.length - shown <= allowance) return text.length;
	let end = shown + allowance;
	const line = text.lastIndexOf('\n', end - 1);
	if (line >= shown) return line + 1;
	const c = text.charCodeAt(end - 1);
	if (c >= 0xd800 && c <= 0xdbff) end--;
	return end;
}

function reveal(allowance: number): void {
	flushScheduled = false;
	const a = pending;
	if (!a) return;
	const text = a.message.content;
	const end = revealEnd(text, listed.answer === a ? listed.length : 0, allowance);
	listed = { answer: a, length: end };
	if (end >= text.length) {
		pending = null;
		replaceInList(a.message);
		return;
	}
	replaceInList({ ...a.message, content: text.slice(0, end) });
	scheduleFlush();
}

// All text so far into the list, as any other event must see it.
export function flushPieces(): void {
	reveal(Infinity);
}

// Raised by each schedule, so that a frame asked for by an earlier one
// does nothing.
let flushTicket = 0;

function scheduleFlush(): void {
	if (flushScheduled) return;
	flushScheduled = true;
	const mine = ++flushTicket;
	// Another event may have shown all of it meanwhile.
	const step = (allowance: number) => {
		if (flushScheduled && mine === flushTicket) reveal(allowance);
	};
	if (typeof requestAnimationFrame !== 'function') {
		setTimeout(() => step(Infinity), 0);
		return;
	}
	const hidden = setTimeout(() => step(pageHidden() ? Infinity : REVEAL_PER_FRAME), HIDDEN_AFTER_MS);
	requestAnimationFrame(() => {
		clearTimeout(hidden);
		step(REVEAL_PER_FRAME);
	});
}

export function onClaudeText(payload: unknown): void {
	processingPhase.set('streaming');
	const piece = text(fields(payload), 'text');
	const answer = openTurn()?.answer;
	if (!answer || piece === undefined) return;
	// The answer itself is always whole; its entry in the list follows once
	// per frame. Text means the agent's service answers again: no more wait.
	const { status: _, ...rest } = answer.message;
	answer.message = { ...rest, content: answer.message.content + piece };
	if (pending && pending !== answer) flushPieces();
	pending = answer;
	scheduleFlush();
}

// The open answer of the agent an event names; an event without a name
// means the open answer.
function answerOf(p: Payload): OpenAnswer | null {
	const answer = openTurn()?.answer ?? null;
	const agentId = text(p, 'agentId');
	return answer && (agentId === undefined || agentId === answer.agentId) ? answer : null;
}

// An attempt was given up and is tried again: the answer is what stands
// now, without the given-up attempt's text, also where that text was
// received but not drawn yet.
export function onTextReset(payload: unknown): void {
	const p = fields(payload);
	const answer = answerOf(p);
	const now = text(p, 'text');
	if (!answer || now === undefined) return;
	answer.message = { ...answer.message, content: now };
	if (pending === answer) pending = null;
	flushScheduled = false;
	listed = { answer, length: now.length };
	replaceInList(answer.message);
}

// The agent's service asked to wait (overloaded, too many requests): the
// open answer shows the German status line until text arrives or the turn
// ends; the next attempt's line replaces it.
export function onRetry(payload: unknown): void {
	const p = fields(payload);
	const line = text(p, 'text');
	log.info('🔁 Neuer Versuch:', p.attempt, '/', p.maxRetries, p.status, line);
	const answer = answerOf(p);
	if (!answer || !line) return;
	answer.message = { ...answer.message, status: line };
	replaceInList(answer.message);
}

function withResult(s: SessionStats, input: number, output: number, cost: number): SessionStats {
	return {
		totalTokensIn: s.totalTokensIn + input,
		totalTokensOut: s.totalTokensOut + output,
		totalCost: s.totalCost + cost,
		messageCount: s.messageCount + 1
	};
}

export async function onClaudeResult(payload: unknown): Promise<void> {
	const p = fields(payload);
	const cost = number(p, 'cost');
	const tokens = p.tokens !== null && typeof p.tokens === 'object' ? fields(p.tokens) : undefined;
	const model = text(p, 'model');
	const claudeSessionId = text(p, 'session_id');
	log.info('📊 Ergebnis:', cost === undefined ? '-' : `$${cost.toFixed(4)}`, p.tokens, model, claudeSessionId);

	// The turn this result ends, or none: then it counts for the shown session.
	const t = turnOrShown();
	const answer = t.answer;
	if (answer) {
		const done: PageMessage = {
			...answer.message,
			content: answer.message.content.trim() ? answer.message.content : (text(p, 'text') ?? '')
		};
		if (model) done.model = model;
		delete done.status;
		answer.message = done;
		replaceInList(done);
		if (done.content.trim() && t.owned) await saveMessage(done, t.sessionId);
	}

	// The label keeps showing the chosen model: what a result reports is the
	// answer's, not the choice.

	if (claudeSessionId && t.sessionId && t.owned) {
		try {
			await invoke('set_claude_session_id', { sessionId: t.sessionId, claudeSessionId });
			log.info('🔗 Claude Session-ID gespeichert:', claudeSessionId);
		} catch (e) {
			log.warn('Claude Session-ID konnte nicht gespeichert werden:', e);
		}
	}

	if (tokens || (cost !== undefined && cost !== 0)) {
		const input = (tokens && number(tokens, 'input')) ?? 0;
		const output = (tokens && number(tokens, 'output')) ?? 0;
		// Whether the session is shown is judged now: the user may have
		// switched while the calls above ran.
		const shown = shows(t);
		const totals = withResult(shown ? get(sessionStats) : t.stats, input, output, cost ?? 0);
		t.stats = totals;
		if (shown) {
			sessionStats.set(totals);
			if (input !== 0) contextUsage.update((u) => ({ ...u, inputTokens: input, outputTokens: output }));
		}
		if (t.sessionId && t.owned) {
			notAwaited(
				invoke('update_session_stats', {
					sessionId: t.sessionId,
					tokenInput: totals.totalTokensIn,
					tokenOutput: totals.totalTokensOut,
					costUsd: totals.totalCost,
					messageCount: totals.messageCount
				}),
				'warn',
				'Session-Stats speichern fehlgeschlagen:'
			);
		}
	}
}
