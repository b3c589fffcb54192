// Pure parts of the hooks tab: event labels and the grouping by event.
import { parseTime, timeHMS } from '$lib/time';

export interface Hook {
	name: string;
	event: string;
	enabled: boolean;
	description: string;
}

export interface HookExecution {
	timestamp: string;
	event: string;
	hook_name: string;
	duration_ms: number;
	success: boolean;
	summary: string;
}

const EVENT_LABELS: Record<string, string> = {
	SessionStart: '🚀 Session-Start',
	PreToolUse: '🔧 Vor Tool-Aufruf',
	PostToolUse: '✅ Nach Tool-Aufruf',
	BeforeCompacting: '📦 Vor Compacting',
	AfterCompacting: '📦 Nach Compacting',
	ContextFailure: '❌ Context-Fehler',
	AgentStarted: '🤖 Agent-Start'
};

export function eventLabel(event: string): string {
	return Object.hasOwn(EVENT_LABELS, event) ? EVENT_LABELS[event] : event;
}

// Groups in the order their event first occurs, hooks in answer order.
export function groupHooks(hooks: Hook[]): { event: string; hooks: Hook[] }[] {
	const groups = new Map<string, Hook[]>();
	for (const h of hooks) {
		const list = groups.get(h.event);
		if (list) list.push(h);
		else groups.set(h.event, [h]);
	}
	return [...groups].map(([event, list]) => ({ event, hooks: list }));
}

// Runs `load` for every request, but never two at once and never more than
// one waiting: requests that come while one waits are served by it.
export function coalesced(load: () => Promise<void>): () => Promise<void> {
	let running: Promise<void> | null = null;
	let waiting: Promise<void> | null = null;
	const run = (): Promise<void> => {
		const p = load().finally(() => {
			running = null;
		});
		running = p;
		return p;
	};
	return () => {
		if (!running) return run();
		if (!waiting) {
			waiting = running.then(
				() => {
					waiting = null;
					return run();
				},
				() => {
					waiting = null;
					return run();
				}
			);
		}
		return waiting;
	};
}

// When a hook ran, in the 24-hour time every panel shows; a stamp that is
// no time is shown as it came.
export function hookTime(stamp: string): string {
	const d = parseTime(stamp);
	return Number.isNaN(d.getTime()) ? stamp : timeHMS(d);
}
