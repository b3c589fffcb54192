// What the knowledge base knows ahead: hints for a new session, and for the
// tool an agent is about to use.
import { invoke, isLeader } from '$lib/api';
import { log } from '$lib/log';
import { activeKnowledgeHints } from '$lib/stores';
import { shareMonitorEvent } from './monitor';
import { fields, fireHook, text, type Payload } from './shared';

export async function fetchSessionHints(projectName?: string): Promise<void> {
	try {
		const hints = await invoke('get_session_hints', { projectName: projectName ?? null });
		if (typeof hints !== 'string' || hints.length === 0) return;
		log.info('📋 Proaktive Session-Hints geladen:', hints.length, 'Bytes');
		const details = projectName ? { projectName, hintSize: hints.length } : { hintSize: hints.length };
		shareMonitorEvent('hook', `Proaktive KB-Hints geladen (~${Math.ceil(hints.length / 4)} Token)`, details);
	} catch (e) {
		log.debug('Proaktive Session-Hints nicht verfügbar:', e);
	}
}

export async function onSessionCreated(payload: unknown): Promise<void> {
	const id = fields(payload).id;
	log.info('📂 Session-Created Event empfangen:', id);
	if (!isLeader()) return;
	fireHook('SessionStart', { sessionId: id }, 'Hook session-start fehlgeschlagen:');
	await fetchSessionHints();
}

// The hints for a tool call, asked for by its tool and its command or file.
export async function loadToolHints(tool: string, input: unknown): Promise<void> {
	const args: Record<string, unknown> = { tool };
	if (input !== null && typeof input === 'object') {
		const given = input as Payload;
		const command = text(given, 'command') || text(given, 'file_path');
		if (command) args.command = command;
	}
	try {
		const hints = await invoke('get_tool_hints', args);
		if (!Array.isArray(hints) || hints.length === 0) return;
		activeKnowledgeHints.set(hints);
		log.info('💡 Wissens-Hints geladen:', hints.map((h) => fields(h).title));
	} catch (e) {
		log.debug('Wissens-Hints nicht verfügbar:', e);
	}
}
