// What the root layout does, apart from drawing it: the start-up of every
// window, the stop action and the forms of the footer's badges.
import { get } from 'svelte/store';
import { invoke } from '$lib/api';
import { loadNewest } from '$lib/chat/history';
import { mergeMessages } from '$lib/chat/messageList';
import { initEventListeners } from '$lib/events';
import { routeEscape, type EscapeEvent } from '$lib/escape';
import { reportFailure } from '$lib/failure';
import { log } from '$lib/log';
import type { SessionRecord } from '$lib/main/sessions';
import {
	agentMode,
	currentModel,
	currentSessionId,
	dropQueue,
	isProcessing,
	sessionStats,
	stickyContextInfo
} from '$lib/stores';

interface StickyAnswer {
	loaded: boolean;
	entries: number;
	estimated_tokens: number;
	has_user_info: boolean;
	has_project: boolean;
	credentials_count: number;
	rules_count: number;
}

// Only a failed subscription ends the start-up; every later step logs its
// failure and goes on. The steps' calls go out at once, in their order, and
// none waits for another's answer: the window's first screen (the session
// and its messages) must not wait for the sticky context, which asks the
// knowledge base and settles the bridge. The active session, a plain read
// that causes no event, is asked for while the subscriptions are made, so
// that only its messages follow them. `alive` turns false when the layout
// goes away meanwhile.
export async function startUp(setVersion: (version: string) => void, alive: () => boolean = () => true) {
	const asked = invoke<SessionRecord | null>('get_active_session');
	// Read below, or dropped with the start-up: never an unhandled failure.
	asked.catch(() => {});
	try {
		await initEventListeners();
	} catch {
		return;
	}
	if (!alive()) return;

	const before = Promise.all([loadVersion(setVersion), loadModel(), loadAgentMode(), loadStickyContext()]);

	try {
		const session = await asked;
		if (session) {
			log.info('📂 Lade aktive Session:', session.title);
			currentSessionId.set(session.id);
			sessionStats.set({
				totalTokensIn: session.token_input,
				totalTokensOut: session.token_output,
				totalCost: session.cost_usd,
				messageCount: session.message_count
			});
			const records = await loadNewest(session.id);
			// Merged, like every later load: an answer that began meanwhile
			// stays in the list, and so stays to be stored.
			if (records.length > 0 && get(currentSessionId) === session.id) {
				mergeMessages(records);
				log.info(`💬 ${records.length} Nachrichten geladen`);
			}
		}
	} catch (e) {
		log.warn('Aktive Session konnte nicht geladen werden:', e);
	}
	await before;
}

async function loadVersion(setVersion: (version: string) => void) {
	try {
		setVersion(await invoke<string>('get_current_version'));
	} catch (e) {
		log.warn('App-Version konnte nicht geladen werden:', e);
		setVersion('dev');
	}
}

async function loadModel() {
	try {
		const model = await invoke<string>('get_current_model');
		if (model) currentModel.set(model);
	} catch (e) {
		log.warn('Modell konnte nicht geladen werden:', e);
	}
}

async function loadAgentMode() {
	try {
		const mode = await invoke<string>('get_agent_mode');
		if (mode) agentMode.set(mode);
	} catch (e) {
		log.warn('Agent-Modus konnte nicht geladen werden:', e);
	}
}

async function loadStickyContext() {
	try {
		const s = await invoke<StickyAnswer>('init_sticky_context');
		stickyContextInfo.set({
			loaded: s.loaded,
			entries: s.entries,
			estimatedTokens: s.estimated_tokens,
			hasUserInfo: s.has_user_info,
			hasProject: s.has_project,
			credentialsCount: s.credentials_count,
			rulesCount: s.rules_count
		});
		if (s.loaded) log.info(`📌 Sticky Context geladen: ${s.entries} Einträge, ~${s.estimated_tokens} Token`);
	} catch (e) {
		log.warn('Sticky Context konnte nicht geladen werden:', e);
	}
}

// Where the window's own buttons (stop, presentation, the chat's return)
// show their failures: below the title bar.
export const WINDOW = 'window';

// Stops the agents; whatever the native side answers, the window is no
// longer busy. "agents-stopped" does the rest. The queue is dropped first:
// the native side announces the stop before it answers, the window turns
// idle then, and a text still waiting would go out to the agent just
// stopped.
export async function stopAction(): Promise<void> {
	dropQueue();
	try {
		await invoke('stop_all_agents');
	} catch (e) {
		reportFailure(WINDOW, 'Agents stoppen', e, 'Fehler beim Stoppen:');
	}
	isProcessing.set(false);
}

// Escape in the window closes what is open on top; with nothing open it
// stops the agents while they work.
export function onKey(e: EscapeEvent): Promise<void> | undefined {
	return routeEscape(e, get(isProcessing)) === 'stop' ? stopAction() : undefined;
}

export function openPresentation(): void {
	invoke('presentation_open').catch((e) =>
		reportFailure(WINDOW, 'Präsentations-Fenster öffnen', e, 'Präsentations-Fenster konnte nicht geöffnet werden:')
	);
}

export type ContextLevel = 'ok' | 'warning' | 'danger';

export function contextLevel(percent: number): ContextLevel {
	if (percent > 80) return 'danger';
	if (percent > 60) return 'warning';
	return 'ok';
}

export interface ModeBadge {
	label: string;
	color: string;
}

const MODE_BADGES: Record<string, ModeBadge> = {
	handlanger: { label: '👷 Handlanger', color: '#f59e0b' },
	experten: { label: '🎓 Experten', color: '#a855f7' },
	auto: { label: '🤖 Auto', color: '#06b6d4' }
};

// No badge for "solo", an empty mode or one without a badge of its own.
export function modeBadge(mode: string | null | undefined): ModeBadge | null {
	return mode && Object.hasOwn(MODE_BADGES, mode) ? MODE_BADGES[mode] : null;
}
