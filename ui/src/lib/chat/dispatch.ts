// The one road of a typed text to the agent, shared by the chat panel and
// its companions: queue it while the agent works, otherwise make sure there
// is a session, add and store the user's message, and send it.
import { get } from 'svelte/store';
import { emit, invoke } from '$lib/api';
import { newId } from '$lib/ids';
import { reportFailure } from '$lib/failure';
import { log } from '$lib/log';
import { modelCommandName, runModelCommand } from '$lib/model';
import {
	currentInput,
	currentSessionId,
	isProcessing,
	messageQueue,
	messages,
	type PageMessage
} from '$lib/stores';
import { forgetSent, noteSent } from '$lib/turns';
import { asReplacement } from './messageList';
import { isStored, saveMessage } from './saving';

function twoDigits(n: number): string {
	return String(n).padStart(2, '0');
}

// 5.3.2026: the German numeric date without leading zeros.
export function germanDate(d: Date): string {
	return `${d.getDate()}.${d.getMonth() + 1}.${d.getFullYear()}`;
}

// "Session 5.3.2026 09:05"
export function autoSessionTitle(now: Date): string {
	return `Session ${germanDate(now)} ${twoDigits(now.getHours())}:${twoDigits(now.getMinutes())}`;
}

// Sends a text that is already in the list; a failure shows near the chat
// input (`action` says what was tried) and ends the working state.
// Answers whether the text went out.
async function send(text: string, action: string, logLine: string): Promise<boolean> {
	isProcessing.set(true);
	noteSent();
	try {
		await invoke('send_message', { message: text });
		return true;
	} catch (e) {
		forgetSent();
		reportFailure('chat', action, e, logLine);
		isProcessing.set(false);
		return false;
	}
}

async function ensureSession(): Promise<boolean> {
	if (get(currentSessionId)) return true;
	const title = autoSessionTitle(new Date());
	let id: string;
	try {
		id = (await invoke<{ id: string }>('create_session', { title })).id;
	} catch (e) {
		reportFailure('chat', 'Session erstellen', e, 'Session-Erstellung fehlgeschlagen:');
		return false;
	}
	currentSessionId.set(id);
	log.info('📂 Auto-Session erstellt:', title);
	// The session exists: a lost announcement only delays the session list.
	await emit('session-created', { id }).catch((e) => log.error('session-created nicht gesendet:', e));
	return true;
}

// Everything before the send: the session, the chat entry and its one
// write. `typed` is the input box's text when the text comes from there:
// only then is the box emptied, and only if it still holds that text, so
// that nothing typed meanwhile is lost.
async function prepare(text: string, typed?: string): Promise<boolean> {
	if (!(await ensureSession())) return false;
	if (typed !== undefined && get(currentInput) === typed) currentInput.set('');

	// A text from the queue already stands in the list, marked: it is
	// unmarked where it stands, and written only if its write is missing.
	const list = get(messages);
	const waiting = list.findIndex((m) => m.queued && m.content === text);
	let entry: PageMessage;
	if (waiting >= 0) {
		entry = { ...list[waiting] };
		delete entry.queued;
		messages.update((l) => l.map((m) => (m.id === entry.id ? entry : m)));
	} else {
		entry = { id: newId(), role: 'user', content: text, timestamp: new Date() };
		// Written here, not by the list watcher.
		asReplacement(() => messages.update((l) => [...l, entry]));
	}
	if (!isStored(entry)) await saveMessage(entry);
	return true;
}

// Answers whether the text was sent.
export async function dispatchText(text: string): Promise<boolean> {
	return (await prepare(text)) && send(text, 'Nachricht senden', 'Fehler beim Senden:');
}

// A send from the box that has not reached the agent yet: another one of
// the same input is refused until it has.
let boxSending = false;

// Enter, the send button, or a quick action that filled the input.
export async function sendInput(): Promise<void> {
	if (boxSending) return;
	const typed = get(currentInput);
	const text = typed.trim();
	if (!text) return;
	// Choosing the model is the window's own business, also while the
	// agent works: it applies from the next request on.
	if (modelCommandName(text) !== null) {
		if (get(currentInput) === typed) currentInput.set('');
		await runModelCommand(text);
		return;
	}
	if (get(isProcessing)) {
		messageQueue.update((q) => [...q, text]);
		messages.update((l) => [...l, { id: newId(), role: 'user', content: text, timestamp: new Date(), queued: true }]);
		currentInput.set('');
		return;
	}
	boxSending = true;
	let ready = false;
	try {
		ready = await prepare(text, typed);
	} finally {
		boxSending = false;
	}
	if (ready) await send(text, 'Nachricht senden', 'Fehler beim Senden:');
}

function dispatchNext(): void {
	const queue = get(messageQueue);
	if (queue.length === 0) return;
	const [next, ...rest] = queue;
	messageQueue.set(rest);
	dispatchText(next).catch((e) => log.error('Queue-Dispatch fehlgeschlagen:', e));
}

// Waiting texts of sessions the user switched away from, with their chat
// entries, until that session is shown again.
const parked = new Map<string, PageMessage[]>();
// The session the queue holds texts for.
let queueOwner: string | null = null;

// The queue's texts paired with their marked entries in the chat list.
function waitingEntries(): PageMessage[] {
	const marked = get(messages).filter((m) => m.queued);
	return get(messageQueue).map((text) => {
		const at = marked.findIndex((m) => m.content === text);
		if (at < 0) return { id: newId(), role: 'user', content: text, timestamp: new Date(), queued: true };
		return marked.splice(at, 1)[0];
	});
}

// A queue stays with the session it was typed in: switching parks it, and
// the new session's own queue returns once its messages are loaded
// (restoreQueue). A queue typed before any session existed goes with the
// session the first send creates.
function followSession(id: string | null): void {
	if (id === queueOwner) return;
	const previous = queueOwner;
	queueOwner = id;
	if (previous === null) return;
	if (get(messageQueue).length > 0) parked.set(previous, waitingEntries());
	messageQueue.set([]);
}

// Puts a session's parked texts back into the queue and marks them in the
// freshly loaded list; when the agent is idle the first goes out at once.
export function restoreQueue(sessionId: string): void {
	const entries = parked.get(sessionId);
	if (!entries || get(currentSessionId) !== sessionId) return;
	parked.delete(sessionId);
	asReplacement(() =>
		messages.update((list) => {
			const ids = new Set(entries.map((e) => e.id));
			const present = new Set(list.filter((m) => ids.has(m.id)).map((m) => m.id));
			const marked = list.map((m) => (ids.has(m.id) ? { ...m, queued: true } : m));
			return [...marked, ...entries.filter((e) => !present.has(e.id))];
		})
	);
	messageQueue.set([...get(messageQueue), ...entries.map((e) => e.content)]);
	if (!get(isProcessing)) dispatchNext();
}

// Sends the next waiting text each time the agent turns idle, one per turn,
// and keeps the queue with its session. Answers the end of the watch.
export function watchQueue(): () => void {
	let last = get(isProcessing);
	queueOwner = get(currentSessionId);
	const ends = [
		currentSessionId.subscribe(followSession),
		isProcessing.subscribe((processing) => {
			const turnedIdle = last && !processing;
			last = processing;
			if (turnedIdle) dispatchNext();
		})
	];
	return () => ends.forEach((end) => end());
}

// Cuts the stored chat where the list is cut: after the message at `at`,
// that message included unless `keep`. A message the store never got
// cannot name the place; the nearest earlier one of the list that it has
// does. Throws when the store refuses.
async function cutStoredChat(sessionId: string, list: PageMessage[], at: number, keep: boolean): Promise<void> {
	for (let i = at; i >= 0; i--) {
		const deleted = await invoke<number | null>('truncate_messages', {
			sessionId,
			messageId: list[i].id,
			keep: i === at ? keep : true
		});
		if (deleted !== null && deleted !== undefined) return;
	}
}

// Replaces a user message by its edited copy, drops what came after it and
// sends the new text; the store drops the same messages, so that a reload
// shows what the chat shows. Answers whether anything was sent; a store
// that refuses the cut leaves chat and store as they were.
export async function editAndSend(id: string | null, editText: string): Promise<boolean> {
	const text = editText.trim();
	if (!id || !text) return false;
	let list = get(messages);
	let at = list.findIndex((m) => m.id === id);
	if (at < 0) return false;
	const sessionId = get(currentSessionId);
	if (sessionId) {
		try {
			await cutStoredChat(sessionId, list, at, true);
		} catch (e) {
			reportFailure('chat', 'Nachricht bearbeiten', e);
			return false;
		}
		list = get(messages);
		at = list.findIndex((m) => m.id === id);
		if (at < 0) return false;
	}
	const copy: PageMessage = { ...list[at], content: text, timestamp: new Date() };
	messages.set([...list.slice(0, at), copy]);
	await saveMessage(copy);
	await send(text, 'Bearbeitete Nachricht senden', 'Fehler beim Senden:');
	return true;
}

// Asks again for an answer: the answer and what follows leave the list and
// the store, and the user message before it goes out once more.
export async function regenerate(answerId: string): Promise<void> {
	if (get(isProcessing)) return;
	let list = get(messages);
	let at = list.findIndex((m) => m.id === answerId);
	if (at < 0) return;
	let user: PageMessage | undefined;
	for (let i = at - 1; i >= 0 && !user; i--) if (list[i].role === 'user') user = list[i];
	if (!user) {
		log.error('Keine User-Nachricht zum Regenerieren gefunden');
		return;
	}
	const sessionId = get(currentSessionId);
	if (sessionId) {
		try {
			await cutStoredChat(sessionId, list, at, false);
		} catch (e) {
			reportFailure('chat', 'Antwort neu generieren', e);
			return;
		}
		if (get(isProcessing)) return;
		list = get(messages);
		at = list.findIndex((m) => m.id === answerId);
		if (at < 0) return;
	}
	messages.set(list.slice(0, at));
	await send(user.content, 'Antwort neu generieren', 'Fehler beim Regenerieren:');
}
