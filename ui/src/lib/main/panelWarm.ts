// The first opening of the monitor or activity tab would pay, in the frame
// of the click, for the panel's first run and for the fonts of its rows
// (sizes, weights and icons the window has not drawn yet): tens of
// milliseconds over the time a frame may take. Once the window is drawn and
// the chat has had its own warm-up, each is drawn with a few sample rows,
// one panel at a time, behind the window's content and all but transparent.
import type { PageMonitorEvent, PageToolCall } from '$lib/stores';

export interface Warm {
	panel: string;
	props: Record<string, unknown>;
}

const at = new Date(0);

const MONITOR_SAMPLE: PageMonitorEvent[] = [
	{ id: 'warm-api', timestamp: at, type: 'api', summary: 'Anfrage 1.234 Token', details: {}, durationMs: 120 },
	{ id: 'warm-tool', timestamp: at, type: 'tool', summary: 'Bash: ls -la', details: {} },
	{ id: 'warm-error', timestamp: at, type: 'error', summary: 'Fehler', details: {}, error: 'Fehler' },
	...['hook', 'mcp', 'agent', 'debug', 'anders'].map((type) => ({
		id: `warm-${type}`,
		timestamp: at,
		type,
		summary: type,
		details: {}
	}))
];

const CALL_SAMPLE: PageToolCall[] = [
	{ id: 'warm-run', agentId: 'main', tool: 'Bash', args: { command: 'ls' }, status: 'running', startedAt: at },
	{ id: 'warm-done', agentId: 'main', tool: 'Read', args: { file_path: '/a.txt' }, status: 'completed', startedAt: at },
	{ id: 'warm-failed', agentId: 'sub', tool: 'Edit', args: {}, status: 'failed', startedAt: at }
];

export const WARM_PANELS: Warm[] = [
	{ panel: 'MonitorPanel', props: { sample: MONITOR_SAMPLE } },
	{ panel: 'ActivityPanel', props: { sample: CALL_SAMPLE } }
];

// The chat's warm-up takes the window's second and third frames.
const AFTER_FRAMES = 3;
// The panel's own frame, the one its list leaves empty, the one of its rows.
const HOLD_FRAMES = 3;

// Shows each item in turn once `prepare` (fetching its code) is done, for
// `HOLD_FRAMES` frames, then `show(null)`; an item that cannot be prepared
// is passed over. The returned function ends it early.
export function warmInTurn<T>(
	items: readonly T[],
	prepare: (item: T) => Promise<unknown>,
	show: (item: T | null) => void
): () => void {
	if (typeof requestAnimationFrame !== 'function') return () => {};
	let ended = false;
	let frame = 0;
	const frames = (n: number) =>
		new Promise<void>((resolve) => {
			const step = () => {
				if (ended) return;
				if (n-- <= 0) resolve();
				else frame = requestAnimationFrame(step);
			};
			step();
		});
	void (async () => {
		await frames(AFTER_FRAMES);
		for (const item of items) {
			try {
				await prepare(item);
			} catch {
				continue;
			}
			if (ended) return;
			await frames(1);
			show(item);
			await frames(HOLD_FRAMES);
			show(null);
		}
	})();
	return () => {
		if (ended) return;
		ended = true;
		cancelAnimationFrame(frame);
		show(null);
	};
}
