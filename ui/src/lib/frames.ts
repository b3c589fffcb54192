// The main window's parts that the engine lays out on their own (each one is
// contained). A change within one part costs a frame that lays out and draws
// that part; when two of them change in one frame, the engine lays out and
// draws the whole window instead, at two to three times the cost. So the
// news of each part waits for a frame of its own, and parts that wait take
// turns.
import { readable, type Readable } from 'svelte/store';
import { log } from './log';

export type Part = 'chat' | 'title' | 'footer' | 'sessions' | 'middle' | 'right';

// How a job's frame is: the part's own; shared with other changes of the
// part that land in it anyway (so the job should add little to it); or no
// frame at all, as a hidden window gets none, and all news lands at once.
export type FrameKind = 'own' | 'shared' | 'none';
export type FrameJob = (frame: FrameKind) => void;

// A hidden window gets no frames; whatever waits lands after this long.
const HIDDEN_AFTER_MS = 100;

// The jobs of each waiting part, by key: a later job for a key replaces the
// earlier one, as only the latest news counts.
const waiting = new Map<Part, Map<unknown, FrameJob>>();
// Parts changed outside a frame: their change is drawn in the next one
// whatever happens, so that frame is theirs.
const landing = new Set<Part>();
const served = new Map<Part, number>();
let frameNo = 0;
// How many frames in a row the chat had.
let chatRun = 0;
const CHAT_RUN = 2;
// The parts whose frame is being run, while it runs.
let running: Part[] | null = null;
let ticket = 0;
let asked = false;
let timer: ReturnType<typeof setTimeout> | undefined;

function ask(): void {
	if (asked) return;
	asked = true;
	const mine = ++ticket;
	const frame = globalThis.requestAnimationFrame;
	if (typeof frame !== 'function') {
		timer = setTimeout(() => run(mine, false), 0);
		return;
	}
	timer = setTimeout(() => run(mine, false), HIDDEN_AFTER_MS);
	frame(() => run(mine, true));
}

// The part whose turn it is. The chat, which the user watches, goes as
// often as it may, but not more than two frames in a row while others
// wait. The others go in the order they last had a frame, the first to ask
// first among those that never had one.
function next(): Part | undefined {
	let other: Part | undefined;
	let otherAt = Infinity;
	for (const part of waiting.keys()) {
		const at = served.get(part) ?? -1;
		if (part !== 'chat' && at < otherAt) {
			other = part;
			otherAt = at;
		}
	}
	const chatMay = waiting.has('chat') && (chatRun < CHAT_RUN || other === undefined);
	return chatMay ? 'chat' : other;
}

function run(mine: number, framed: boolean): void {
	if (mine !== ticket || !asked) return;
	asked = false;
	clearTimeout(timer);
	frameNo++;
	let parts: Part[];
	let kind: FrameKind = 'own';
	if (!framed) {
		parts = [...new Set([...landing, ...waiting.keys()])];
		kind = 'none';
	} else if (landing.size > 0) {
		parts = [...landing];
		kind = 'shared';
	} else {
		const part = next();
		parts = part ? [part] : [];
	}
	landing.clear();
	chatRun = parts.includes('chat') ? chatRun + 1 : 0;
	running = parts;
	try {
		for (const part of parts) {
			const jobs = waiting.get(part);
			waiting.delete(part);
			served.set(part, frameNo);
			for (const job of jobs?.values() ?? []) {
				try {
					job(kind);
				} catch (e) {
					log.error('Fehler beim Zeichnen eines Fensterteils:', e);
				}
			}
		}
	} finally {
		running = null;
	}
	if (waiting.size > 0) ask();
}

// Runs `job` in a frame that belongs to `part` alone.
export function inOwnFrame(part: Part, key: unknown, job: FrameJob): void {
	let jobs = waiting.get(part);
	if (!jobs) waiting.set(part, (jobs = new Map()));
	jobs.set(key, job);
	ask();
}

// Tells that `part` changed outside its frames, as when an event's handler
// changes what it shows; the next frame is then the part's.
export function changed(part: Part): void {
	if (running?.includes(part)) return;
	landing.add(part);
	ask();
}

// Reports every change of `stores` after their first value as a change of
// `part`; for the stores a part shows as they are, without waiting.
export function watchChanges(part: Part, stores: Readable<unknown>[]): () => void {
	const ends = stores.map((store) => {
		let first = true;
		return store.subscribe(() => {
			if (first) first = false;
			else changed(part);
		});
	});
	return () => ends.forEach((end) => end());
}

// `source` as `part` shows it: its first value at once, each later one in
// a frame of the part's own.
export function gated<T>(source: Readable<T>, part: Part): Readable<T> {
	return readable<T>(undefined as T, (set) => {
		const key = {};
		let first = true;
		const end = source.subscribe((value) => {
			if (first) {
				first = false;
				set(value);
			} else {
				inOwnFrame(part, key, () => set(value));
			}
		});
		return () => {
			end();
			const jobs = waiting.get(part);
			jobs?.delete(key);
			if (jobs?.size === 0) waiting.delete(part);
		};
	});
}
