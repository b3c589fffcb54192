// One rule for an action that failed: the user sees a German line where
// they acted (what was tried, then why it failed), until they dismiss it
// or the next failure there replaces it. The console keeps its line too.
import { derived, writable, type Readable } from 'svelte/store';
import { log } from './log';

export interface Failure {
	action: string;
	reason: string;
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
	const text = typeof error === 'string' ? error : error instanceof Error ? error.message : String(error);
	for (const [pattern, german] of GERMAN) {
		const m = pattern.exec(text);
		if (m) return german(...m.slice(1));
	}
	return text;
}

// Shows the failure at `place`; `action` says in German what was tried
// ("Modell wechseln"). `logLine`, when given, is the console line the
// caller has always written; otherwise the action is logged.
export function reportFailure(place: string, action: string, error: unknown, logLine?: string): void {
	log.error(logLine ?? `${action} fehlgeschlagen:`, error);
	serial += 1;
	const note: Failure = { action, reason: failureReason(error), serial };
	notes.update((all) => ({ ...all, [place]: note }));
}

export function dismissFailure(place: string): void {
	notes.update((all) => {
		if (!(place in all)) return all;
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
	return `${f.action} fehlgeschlagen: ${f.reason}`;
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
