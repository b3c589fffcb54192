// The quick actions of the chat (Ctrl+K): the fixed list, the search, and
// what running one does. Most put a prompt into the input and send it; the
// others call a command or switch a tab of the main window.
import { reportFailure } from '$lib/failure';
import { emit, invoke } from '$lib/api';
import { log } from '$lib/log';
import {
	addMessage,
	currentInput,
	currentSessionId,
	resetConversation,
	sessionStats,
	zeroStats
} from '$lib/stores';
import { autoSessionTitle, sendInput } from './dispatch';

export type Group = 'build' | 'git' | 'session' | 'navigation' | 'voice' | 'tools';

export interface QuickAction {
	id: string;
	label: string;
	description: string;
	icon: string;
	category: Group;
	shortcut?: string;
	command?: string;
	invoke?: string;
	invokeArgs?: () => Record<string, unknown>;
}

export const GROUPS: { value: Group; heading: string }[] = [
	{ value: 'build', heading: '🔨 Build & Deploy' },
	{ value: 'git', heading: '📦 Git' },
	{ value: 'session', heading: '💬 Session' },
	{ value: 'navigation', heading: '🧭 Navigation' },
	{ value: 'voice', heading: '🎤 Sprache' },
	{ value: 'tools', heading: '🛠️ Tools' }
];

export const ACTIONS: QuickAction[] = [
	{
		id: 'build',
		label: 'Build starten',
		description: 'Desktop-App kompilieren (cmake --build)',
		icon: '🔨',
		category: 'build',
		shortcut: 'B',
		command: '/build'
	},
	{
		id: 'deploy',
		label: 'Deployen',
		description: 'Build + Push + CI/CD Pipeline starten',
		icon: '🚀',
		category: 'build',
		shortcut: 'D',
		command: '/deploy'
	},
	{
		id: 'test',
		label: 'Tests ausführen',
		description: './scripts/test + npm test',
		icon: '🧪',
		category: 'build',
		shortcut: 'T',
		command: 'Führe alle Tests aus: ./scripts/test für das ganze Projekt und npm test im Ordner ui'
	},
	{
		id: 'lint',
		label: 'Lint & Format',
		description: 'Code prüfen und formatieren',
		icon: '✨',
		category: 'build',
		command: 'Prüfe den Code mit npm run check im Ordner ui und behebe alle Warnungen'
	},
	{
		id: 'commit',
		label: 'Commit erstellen',
		description: 'Änderungen committen mit sinnvoller Message',
		icon: '📝',
		category: 'git',
		shortcut: 'C',
		command: 'Erstelle einen Commit für alle aktuellen Änderungen mit einer passenden Commit-Message'
	},
	{
		id: 'git-status',
		label: 'Git Status',
		description: 'Aktuellen Stand des Repos anzeigen',
		icon: '📊',
		category: 'git',
		command: 'Zeige git status, git diff --stat und die letzten 5 Commits'
	},
	{
		id: 'git-push',
		label: 'Git Push',
		description: 'Commits zum Remote pushen',
		icon: '⬆️',
		category: 'git',
		command: 'Pushe die aktuellen Commits zum Remote (git push)'
	},
	{
		id: 'changelog',
		label: 'Changelog aktualisieren',
		description: 'CHANGELOG.md mit den letzten Änderungen aktualisieren',
		icon: '📋',
		category: 'git',
		command: 'Aktualisiere die CHANGELOG.md mit den neuesten Änderungen seit dem letzten Eintrag'
	},
	{
		id: 'new-session',
		label: 'Neue Session',
		description: 'Neue Chat-Session starten',
		icon: '➕',
		category: 'session',
		shortcut: 'N',
		invoke: 'create_session',
		invokeArgs: () => ({ title: autoSessionTitle(new Date()) })
	},
	{
		id: 'compact',
		label: 'Context komprimieren',
		description: 'Alte Nachrichten zusammenfassen (spart Tokens)',
		icon: '🗜️',
		category: 'session',
		command: '/compact'
	},
	{
		id: 'clear',
		label: 'Chat leeren',
		description: 'Alle Nachrichten in dieser Session löschen',
		icon: '🗑️',
		category: 'session',
		command: '/clear'
	},
	{
		id: 'detach-chat',
		label: 'Chat herauslösen',
		description: 'Chat in separatem Fenster öffnen',
		icon: '⧉',
		category: 'navigation',
		invoke: 'chat_window_open'
	},
	{
		id: 'settings',
		label: 'Einstellungen',
		description: 'Settings-Panel öffnen',
		icon: '⚙️',
		category: 'navigation',
		command: ''
	},
	{
		id: 'roadmap',
		label: 'Roadmap zeigen',
		description: 'Projekt-Roadmap und offene Tasks',
		icon: '🗺️',
		category: 'navigation',
		command: 'Zeige die aktuelle Roadmap (ROADMAP.md) und markiere was abgeschlossen und was offen ist'
	},
	{
		id: 'voice-check',
		label: 'Voice-Status prüfen',
		description: 'Whisper + Piper Verfügbarkeit testen',
		icon: '🎤',
		category: 'voice',
		invoke: 'check_voice_availability'
	},
	{
		id: 'kb-search',
		label: 'Wissensbasis durchsuchen',
		description: 'In der Claude-DB nach Einträgen suchen',
		icon: '📚',
		category: 'tools',
		command: 'Durchsuche die Wissensbasis nach relevanten Einträgen zum aktuellen Projekt'
	},
	{
		id: 'memory',
		label: 'Gedächtnis anzeigen',
		description: 'Was sich Claude gemerkt hat',
		icon: '🧠',
		category: 'tools',
		command: '/memory'
	},
	{
		id: 'monitor',
		label: 'System-Monitor',
		description: 'Performance und API-Metriken anzeigen',
		icon: '📊',
		category: 'tools',
		command: ''
	}
];

export const SEARCH_PLACEHOLDER = 'Aktion suchen... (z.B. deploy, commit, build)';

function matches(a: QuickAction, q: string): boolean {
	return (
		a.label.toLowerCase().includes(q) ||
		a.description.toLowerCase().includes(q) ||
		a.category.includes(q) ||
		(a.shortcut !== undefined && a.shortcut.toLowerCase() === q)
	);
}

export interface ShownGroup {
	value: Group;
	heading: string;
	actions: QuickAction[];
}

// The shown actions, grouped in the fixed order; empty groups are left out.
export function shownGroups(search: string): ShownGroup[] {
	const q = search.toLowerCase();
	const all = search.trim() === '';
	return GROUPS.map((g) => ({
		...g,
		actions: ACTIONS.filter((a) => a.category === g.value && (all || matches(a, q)))
	})).filter((g) => g.actions.length > 0);
}

// The order the keyboard walks.
export function flatten(groups: ShownGroup[]): QuickAction[] {
	return groups.flatMap((g) => g.actions);
}

export function clampSelection(position: number, count: number): number {
	if (count === 0) return 0;
	return Math.min(position, count - 1);
}

export function moveSelection(position: number, delta: 1 | -1, count: number): number {
	if (count === 0) return 0;
	return (position + delta + count) % count;
}

export function noMatchText(search: string): string {
	return `Keine Aktion gefunden für „${search}"`;
}

// Runs an action after the dialog closed: a command of the native side
// first, then whatever the chat panel does with it.
export async function runAction(action: QuickAction, onExecute: (a: QuickAction) => void | Promise<void>): Promise<void> {
	if (!action.invoke) {
		await onExecute(action);
		return;
	}
	let answer: unknown;
	try {
		answer = await invoke(action.invoke, action.invokeArgs ? action.invokeArgs() : {});
	} catch (e) {
		reportFailure('chat', `Quick-Action „${action.label}“`, e, `Quick-Action '${action.id}' fehlgeschlagen:`);
		return;
	}
	if (action.id === 'new-session') {
		const id = (answer as { id: string }).id;
		currentSessionId.set(id);
		resetConversation();
		sessionStats.set(zeroStats());
		await emit('session-created', { id }).catch((e) => log.error('session-created nicht gesendet:', e));
	} else if (action.id === 'voice-check') {
		await onExecute(action);
	}
}

// The chat panel's part: a prompt replaces the input and is sent; the
// navigation actions switch the main window's tab; the voice check reports.
export async function executeInChat(action: QuickAction): Promise<void> {
	if (action.command) {
		currentInput.set(action.command);
		await sendInput();
		return;
	}
	if (action.id === 'settings') {
		await emit('navigate-tab', { panel: 'right', tab: 'settings' }).catch((e) =>
			reportFailure('chat', 'Einstellungen öffnen', e, 'navigate-tab:')
		);
	} else if (action.id === 'monitor') {
		await emit('navigate-tab', { panel: 'middle', tab: 'monitor' }).catch((e) =>
			reportFailure('chat', 'Monitor öffnen', e, 'navigate-tab:')
		);
	} else if (action.id === 'voice-check') {
		try {
			const status = await invoke('check_voice_availability');
			addMessage('system', `🎤 Voice-Status: ${JSON.stringify(status, null, 2)}`);
		} catch (e) {
			reportFailure('chat', 'Voice-Check', e);
		}
	}
}
