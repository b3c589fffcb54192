// One rule for an action that failed: the user sees a German line where
// they acted (what was tried, then why it failed), until they dismiss it
// or the next failure there replaces it. The console keeps its line too.
import { derived, writable, type Readable } from 'svelte/store';
import { log } from './log';

export interface Failure {
	action: string;
	reason: string;
	// What the failure means for the user, when that is not plain from the
	// action ("nach einem Neustart fehlt sie").
	hint?: string;
	// Counts up with every report, so that the same text reported twice is
	// still a new note (a view may draw it afresh).
	serial: number;
}

const notes = writable<Record<string, Failure>>({});
let serial = 0;

// Native texts that reach the page in English and are no argument check
// (those keep the wording callers compare against).
const GERMAN: [RegExp, (...m: string[]) => string][] = [
	[/^Command (.+) not found$/, (name) => `Befehl ${name} ist unbekannt`],
	[/^Command (.+) not allowed by ACL$/, (name) => `Befehl ${name} ist in diesem Fenster nicht erlaubt`],
	[/^Query returned no rows$/, () => 'Die Abfrage lieferte keine Zeile'],
	[/^window not found$/, () => 'Fenster nicht gefunden']
];

// The failure's text as the user reads it.
export function failureReason(error: unknown): string {
	// Errors of the web view (a DOMException) carry their text as message too.
	const message = error && typeof error === 'object' ? (error as { message?: unknown }).message : undefined;
	const text = typeof error === 'string' ? error : message ? String(message) : String(error);
	for (const [pattern, german] of GERMAN) {
		const m = pattern.exec(text);
		if (m) return german(...m.slice(1));
	}
	return text;
}

// Shows the failure at `place`; `action` says in German what was tried
// ("Modell wechseln"). `logLine`, when given, is the console line the
// caller has always written; otherwise the action is logged. Answers the
// note's serial, which lets the caller take back just this note.
export function reportFailure(place: string, action: string, error: unknown, logLine?: string, hint?: string): number {
	log.error(logLine ?? `${action} fehlgeschlagen:`, error);
	serial += 1;
	const note: Failure = { action, reason: failureReason(error), serial };
	if (hint) note.hint = hint;
	notes.update((all) => ({ ...all, [place]: note }));
	return serial;
}

// Removes the note at `place`; with `only`, just when it is still that note
// (a later failure there stays).
export function dismissFailure(place: string, only?: number): void {
	notes.update((all) => {
		if (!(place in all) || (only !== undefined && all[place].serial !== only)) return all;
		const next = { ...all };
		delete next[place];
		return next;
	});
}

// The note of one place, or null.
export function failureAt(place: string): Readable<Failure | null> {
	return derived(notes, (all) => all[place] ?? null);
}

// The line shown: "Modell wechseln fehlgeschlagen: …".
export function failureText(f: Failure): string {
	const text = `${f.action} fehlgeschlagen: ${f.reason}`;
	return f.hint ? `${text} – ${f.hint}` : text;
}

// Runs an action; a failure is reported at `place`. Answers whether it ran.
export async function attempt(place: string, action: string, run: () => Promise<unknown>, logLine?: string): Promise<boolean> {
	try {
		await run();
		return true;
	} catch (e) {
		reportFailure(place, action, e, logLine);
		return false;
	}
}
