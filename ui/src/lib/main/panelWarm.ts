// The first opening of the monitor or activity tab would pay, in the frame
// of the click, for the panel's first run and for the fonts of its rows
// (sizes, weights and icons the window has not drawn yet): tens of
// milliseconds over the time a frame may take. Each is drawn once with a
// few sample rows when its turn among the window's warm-ups comes (see
// `$lib/warm`).
import type { PageMonitorEvent, PageToolCall } from '$lib/stores';

export interface Warm {
	panel: string;
	props: Record<string, unknown>;
}

// The panel's own frame, the one its list leaves empty, the one of its rows.
export const PANEL_FRAMES = 3;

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
