// Follows the agent through the native side's events: every window keeps its
// own stores up to date, but only the leading window (the one showing the
// chat: "chat-detached" while it exists, else "main", else "presentation")
// makes the calls that store or trigger something, so that each of them
// happens once per event however many windows are open. The handlers live
// with their family under events/; this wires them to the events.
import { listen, type Unlisten } from '$lib/api';
import { log } from '$lib/log';
import { loadMonitorEvents } from '$lib/stores';
import { followLeadership } from '$lib/turns';
import {
	onAgentStarted,
	onAgentStopped,
	onAgentsStopped,
	onAllStopped,
	onBridgeEnded,
	onModeChanged,
	onSubagentStarted,
	onSubagentStopped,
	onToolEnd,
	onToolStart
} from './events/agents';
import { flushPieces, onClaudeResult, onClaudeText, onRetry, onTextReset } from './events/answer';
import { onSessionCreated } from './events/hints';
import { onMonitor, onNotice, onSessionReset } from './events/monitor';

let subscriptions: Unlisten[] = [];
// Raised by each clean-up, so that a start-up still subscribing notices it.
let generation = 0;

function onBridgeReady(): void {
	log.info('✅ Bridge bereit');
}

const HANDLERS: [string, (payload: unknown) => void | Promise<void>][] = [
	['bridge-ready', onBridgeReady],
	['session-created', onSessionCreated],
	['agent-started', onAgentStarted],
	['agent-stopped', onAgentStopped],
	['all-stopped', onAllStopped],
	['subagent-started', onSubagentStarted],
	['subagent-stopped', onSubagentStopped],
	['tool-start', onToolStart],
	['tool-end', onToolEnd],
	['claude-text', onClaudeText],
	['claude-result', onClaudeResult],
	['agents-stopped', onAgentsStopped],
	['mode-changed', onModeChanged],
	['monitor', onMonitor],
	['bridge-ended', onBridgeEnded],
	['claude-text-reset', onTextReset],
	['claude-retry', onRetry],
	['session-reset', onSessionReset],
	['notice', onNotice]
];

// Nothing a payload holds may end the page: a handler's own fault is logged.
function guarded(name: string, handler: (payload: unknown) => void | Promise<void>) {
	return (payload: unknown) => {
		try {
			// Every other event sees the text that came before it.
			// A reset replaces that text instead.
			if (name !== 'claude-text' && name !== 'claude-text-reset') flushPieces();
			Promise.resolve(handler(payload)).catch((e) => log.error(`Fehler im Event-Handler ${name}:`, e));
		} catch (e) {
			log.error(`Fehler im Event-Handler ${name}:`, e);
		}
	};
}

// The subscriptions are asked for together, and the stored monitor records
// read meanwhile: one round of answers, not one per event, before the start-up
// sends the first command that can cause an event. A subscription that fails
// ends the start-up with its failure; those made stay in the list.
export async function initEventListeners(): Promise<void> {
	log.info('🎧 Initialisiere Event-Listener...');
	cleanupEventListeners();
	const mine = generation;
	const loading = loadMonitorEvents(500);
	const made = HANDLERS.map(async ([name, handler]) => {
		const run = guarded(name, handler);
		const end = await listen(name, (e) => run(e.payload));
		// Cleaned up while this subscription was being made.
		if (mine !== generation) end();
		else subscriptions.push(end);
	});
	const results = await Promise.allSettled([loading, ...made]);
	if (mine !== generation) return;
	const failed = results.find((r): r is PromiseRejectedResult => r.status === 'rejected');
	if (failed) throw failed.reason;
	subscriptions.push(followLeadership());
	log.info('✅ Event-Listener initialisiert');
}

export function cleanupEventListeners(): void {
	generation++;
	const ends = subscriptions;
	subscriptions = [];
	for (const end of ends) end();
}
