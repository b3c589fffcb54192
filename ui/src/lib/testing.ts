// A stand-in for the program's page API in unit tests: records every call,
// answers from a table, and delivers events as the program would.
import { vi } from 'vitest';
import type { PallwickBridge, PallwickEvent } from '$lib/api';

export type Answer = (args: Record<string, unknown>) => unknown;

export interface FakeBridge extends PallwickBridge {
	leader: boolean;
	calls: [string, Record<string, unknown>][];
	answers: Map<string, Answer>;
	// The arguments of every call of one command, in order.
	callsOf(cmd: string): Record<string, unknown>[];
	deliver(event: string, payload?: unknown): void;
	// Moves the lead to or from this window, telling the page as the program does.
	lead(leader: boolean): void;
	listened(): string[];
}

export function installFakeBridge(label = 'main'): FakeBridge {
	const handlers: { event: string; handler: (e: PallwickEvent) => void }[] = [];
	const leaderCallbacks = new Set<(leader: boolean) => void>();
	const fake: FakeBridge = {
		label,
		leader: true,
		calls: [],
		answers: new Map(),
		callsOf(cmd) {
			return fake.calls.filter(([c]) => c === cmd).map(([, a]) => a);
		},
		invoke(cmd, args = {}) {
			// A copy, as the program sees the arguments at the time of the call.
			fake.calls.push([cmd, JSON.parse(JSON.stringify(args))]);
			const answer = fake.answers.get(cmd);
			return Promise.resolve().then(() => (answer ? answer(args) : null));
		},
		async listen(event, handler) {
			const entry = { event, handler };
			handlers.push(entry);
			return () => {
				const i = handlers.indexOf(entry);
				if (i >= 0) handlers.splice(i, 1);
			};
		},
		async emit(event, payload) {
			fake.deliver(event, payload);
		},
		isLeader: () => fake.leader,
		onLeaderChange(cb) {
			leaderCallbacks.add(cb);
			return () => {
				leaderCallbacks.delete(cb);
			};
		},
		lead(leader) {
			if (fake.leader === leader) return;
			fake.leader = leader;
			for (const cb of [...leaderCallbacks]) cb(leader);
		},
		deliver(event, payload = null) {
			for (const h of handlers.filter((h) => h.event === event)) h.handler({ event, payload });
		},
		listened: () => handlers.map((h) => h.event)
	};
	vi.stubGlobal('window', { __PALLWICK__: fake });
	return fake;
}

// Lets every handler and call started so far run to its end.
export async function settle(): Promise<void> {
	for (let i = 0; i < 20; i++) await new Promise((r) => setTimeout(r, 0));
}

// A command answer that waits until the test lets it go.
export function held<T>(): { answer: Answer; release: (value: T) => void; fail: (error: unknown) => void } {
	let release!: (value: T) => void;
	let fail!: (error: unknown) => void;
	const promise = new Promise<T>((res, rej) => {
		release = res;
		fail = rej;
	});
	return { answer: () => promise, release, fail };
}

// Console output of the page, by level, as single lines of text.
export function captureConsole() {
	const lines: Record<'log' | 'warn' | 'error' | 'debug', string[]> = { log: [], warn: [], error: [], debug: [] };
	for (const level of ['log', 'warn', 'error', 'debug'] as const) {
		vi.spyOn(console, level).mockImplementation((...parts: unknown[]) => {
			lines[level].push(parts.map((p) => (typeof p === 'string' ? p : JSON.stringify(p))).join(' '));
		});
	}
	return lines;
}

// A stored user message of session "s1", as load_messages answers it.
export function messageRecord(id: string, content: string, timestamp = '2026-03-05T08:00:00.000Z') {
	return { id, session_id: 's1', role: 'user', content, model: null, agent_id: null, timestamp };
}
