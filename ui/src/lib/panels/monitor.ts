// Pure parts of the monitor tab: labels and icons of the event types, the
// two time forms and the two export files.
import { monitorTypeIcons, type PageMonitorEvent } from '$lib/stores';
import { dateTimeHMS, timeHMSms, toIsoUtc } from '$lib/time';

const TYPE_LABELS: Record<string, string> = {
	api: 'API',
	hook: 'HOOK',
	tool: 'TOOL',
	mcp: 'MCP',
	agent: 'AGENT',
	error: 'ERROR',
	debug: 'DEBUG'
};

export const FILTERS: [string, string][] = [
	['all', 'Alle'],
	['api', '🔵 API'],
	['tool', '🟡 Tools'],
	['agent', '🟠 Agents'],
	['mcp', '🟣 MCP'],
	['hook', '🟢 Hooks'],
	['error', '🔴 Fehler'],
	['debug', '⚪ Debug']
];

// A type the list does not know is still shown: a neutral dot and its name.
export function typeIcon(type: string): string {
	return Object.hasOwn(monitorTypeIcons, type) ? monitorTypeIcons[type] : '⚪';
}

export function typeLabel(type: string): string {
	return Object.hasOwn(TYPE_LABELS, type) ? TYPE_LABELS[type] : String(type).toUpperCase();
}

// 09:05:07,042
export function listTime(d: Date): string {
	return timeHMSms(d);
}

// 5.3.2026, 09:05:07
export function detailsTime(d: Date): string {
	return dateTimeHMS(d);
}

export function hasDuration(e: PageMonitorEvent): boolean {
	return typeof e.durationMs === 'number' && e.durationMs !== 0;
}

export function detailsJson(details: unknown): string {
	return JSON.stringify(details ?? {}, null, 2) ?? 'null';
}

export interface MonitorStats {
	totalEvents: number;
	apiCalls: number;
	errors: number;
	avgLatencyMs: number;
}

function isoOf(d: Date): string {
	return Number.isNaN(d.getTime()) ? String(d) : toIsoUtc(d);
}

export function jsonExport(events: PageMonitorEvent[], filter: string, stats: MonitorStats, now: Date): string {
	return JSON.stringify(
		{
			exportedAt: toIsoUtc(now),
			filter,
			stats: {
				totalEvents: stats.totalEvents,
				apiCalls: stats.apiCalls,
				errors: stats.errors,
				avgLatencyMs: stats.avgLatencyMs
			},
			events: events.map((e) => {
				const out: Record<string, unknown> = {
					id: e.id,
					timestamp: isoOf(e.timestamp),
					type: e.type,
					summary: e.summary,
					details: e.details
				};
				if (e.agentId !== undefined) out.agentId = e.agentId;
				if (e.durationMs !== undefined) out.durationMs = e.durationMs;
				if (e.error !== undefined) out.error = e.error;
				return out;
			})
		},
		null,
		2
	);
}

export function textExport(events: PageMonitorEvent[], now: Date): string {
	const lines = ['Pallwick Monitor Log', `Exportiert: ${detailsTime(now)}`, `Events: ${events.length}`, '─'.repeat(60), ''];
	for (const e of events) {
		const duration = hasDuration(e) ? ` [${e.durationMs}ms]` : '';
		const line = `${listTime(e.timestamp)}  ${typeIcon(e.type)} ${typeLabel(e.type).padEnd(6)} ${e.summary}${duration}`;
		lines.push(line.trim());
	}
	return lines.join('\n');
}
