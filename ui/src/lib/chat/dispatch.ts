// The one road of a typed text to the agent, shared by the chat panel and
// its companions: queue it while the agent works, otherwise make sure there
// is a session, add and store the user's message, and send it.
import { get } from 'svelte/store';
import { emit, invoke } from '$lib/api';
import { newId } from '$lib/ids';
import { log } from '$lib/log';
import {
	addMessage,
	currentInput,
	currentSessionId,
	isProcessing,
	messageQueue,
	messages,
	toChatMessageRecord,
	type PageMessage
} from '$lib/stores';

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

// Stores a message in the current session; without one nothing is stored.
// Storing it again overwrites its row, as the id stays the same.
export async function storeMessage(message: PageMessage): Promise<void> {
	const sessionId = get(currentSessionId);
	if (!sessionId) return;
	try {
		await invoke('save_message', { message: toChatMessageRecord(message, sessionId) });
	} catch (e) {
		log.error('Fehler beim Speichern der Nachricht:', e);
	}
}

// Sends a text that is already in the list; a failure is shown in the chat
// and ends the working state. Answers whether the text went out.
async function send(text: string, failure: string): Promise<boolean> {
	isProcessing.set(true);
	try {
		await invoke('send_message', { message: text });
		return true;
	} catch (e) {
		log.error(failure, e);
		addMessage('system', `Fehler: ${e}`);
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
		log.error('Session-Erstellung fehlgeschlagen:', e);
		addMessage('system', `Fehler: Konnte keine Session erstellen - ${e}`);
		return false;
	}
	currentSessionId.set(id);
	log.info('📂 Auto-Session erstellt:', title);
	// The session exists: a lost announcement only delays the session list.
	await emit('session-created', { id }).catch((e) => log.error('session-created nicht gesendet:', e));
	return true;
}

// Answers whether the text was sent.
export async function dispatchText(text: string): Promise<boolean> {
	if (!(await ensureSession())) return false;

	// A text from the queue already stands in the list, marked: it is
	// unmarked where it stands.
	const list = get(messages);
	const waiting = list.findIndex((m) => m.queued && m.content === text);
	let entry: PageMessage;
	if (waiting >= 0) {
		entry = { ...list[waiting] };
		delete entry.queued;
		messages.update((l) => l.map((m) => (m.id === entry.id ? entry : m)));
	} else {
		entry = { id: newId(), role: 'user', content: text, timestamp: new Date() };
		messages.update((l) => [...l, entry]);
	}
	await storeMessage(entry);

	currentInput.set('');
	return send(text, 'Fehler beim Senden:');
}

// Enter, the send button, or a quick action that filled the input.
export async function sendInput(): Promise<void> {
	const text = get(currentInput).trim();
	if (!text) return;
	if (get(isProcessing)) {
		messageQueue.update((q) => [...q, text]);
		messages.update((l) => [...l, { id: newId(), role: 'user', content: text, timestamp: new Date(), queued: true }]);
		currentInput.set('');
		return;
	}
	await dispatchText(text);
}

// Sends the next waiting text each time the agent turns idle, one per turn.
// Answers the end of the watch.
export function watchQueue(): () => void {
	let last = get(isProcessing);
	return isProcessing.subscribe((processing) => {
		const turnedIdle = last && !processing;
		last = processing;
		if (!turnedIdle) return;
		const queue = get(messageQueue);
		if (queue.length === 0) return;
		const [next, ...rest] = queue;
		messageQueue.set(rest);
		dispatchText(next).catch((e) => log.error('Queue-Dispatch fehlgeschlagen:', e));
	});
}

// Replaces a user message by its edited copy, drops what came after it and
// sends the new text. Answers whether anything was sent.
export async function editAndSend(id: string | null, editText: string): Promise<boolean> {
	const text = editText.trim();
	if (!id || !text) return false;
	const list = get(messages);
	const at = list.findIndex((m) => m.id === id);
	if (at < 0) return false;
	const copy: PageMessage = { ...list[at], content: text, timestamp: new Date() };
	messages.set([...list.slice(0, at), copy]);
	await storeMessage(copy);
	await send(text, 'Fehler beim Senden:');
	return true;
}

// Asks again for an answer: the answer and what follows leave the list and
// the user message before it goes out once more.
export async function regenerate(answerId: string): Promise<void> {
	if (get(isProcessing)) return;
	const list = get(messages);
	const at = list.findIndex((m) => m.id === answerId);
	if (at < 0) return;
	let user: PageMessage | undefined;
	for (let i = at - 1; i >= 0 && !user; i--) if (list[i].role === 'user') user = list[i];
	if (!user) {
		log.error('Keine User-Nachricht zum Regenerieren gefunden');
		return;
	}
	messages.set(list.slice(0, at));
	await send(user.content, 'Fehler beim Regenerieren:');
}
