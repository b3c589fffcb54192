// The two tab strips of the main window. A panel's code is fetched the first
// time its tab is selected and kept; panels are found by their component
// name anywhere below the page's library folder.
import type { Component } from 'svelte';

export interface Tab {
	id: string;
	label: string;
	icon: string;
	panel: string;
}

export const MIDDLE_TABS: Tab[] = [
	{ id: 'activity', label: 'Aktivität', icon: '📋', panel: 'ActivityPanel' },
	{ id: 'monitor', label: 'Monitor', icon: '📊', panel: 'MonitorPanel' },
	{ id: 'perf', label: 'Kosten', icon: '📈', panel: 'PerformancePanel' },
	{ id: 'knowledge', label: 'Wissen', icon: '📚', panel: 'KnowledgePanel' },
	{ id: 'memory', label: 'Gedächtnis', icon: '🧠', panel: 'MemoryPanel' },
	{ id: 'audit', label: 'Historie', icon: '📝', panel: 'AuditLog' },
	{ id: 'programs', label: 'Programme', icon: '🖥️', panel: 'ProgramsPanel' }
];

export const RIGHT_TABS: Tab[] = [
	{ id: 'agents', label: 'Agents', icon: '🤖', panel: 'AgentView' },
	{ id: 'voice', label: 'Sprache', icon: '🎤', panel: 'VoicePanel' },
	{ id: 'context', label: 'Context', icon: '📌', panel: 'ContextPanel' },
	{ id: 'hooks', label: 'Hooks', icon: '🪝', panel: 'HooksPanel' },
	{ id: 'guards', label: 'Guard-Rails', icon: '🛡️', panel: 'GuardRailsPanel' },
	{ id: 'settings', label: 'Settings', icon: '⚙️', panel: 'SettingsPanel' }
];

export type Strip = 'middle' | 'right';

export const STRIPS: Record<Strip, Tab[]> = { middle: MIDDLE_TABS, right: RIGHT_TABS };

// The tab a "navigate-tab" payload selects, or null when it names no strip
// or a tab the strip does not hold.
export function navigation(payload: unknown): { strip: Strip; tab: string } | null {
	if (payload === null || typeof payload !== 'object') return null;
	const { panel, tab } = payload as Record<string, unknown>;
	if (panel !== 'middle' && panel !== 'right') return null;
	if (typeof tab !== 'string' || !STRIPS[panel].some((t) => t.id === tab)) return null;
	return { strip: panel, tab };
}

type Loader = () => Promise<{ default: Component }>;

function panelName(path: string): string {
	return path.slice(path.lastIndexOf('/') + 1).replace(/\.svelte$/, '');
}

const found = import.meta.glob<{ default: Component }>(
	'/src/lib/**/{MonitorPanel,PerformancePanel,KnowledgePanel,MemoryPanel,AuditLog,ProgramsPanel,VoicePanel,ContextPanel,HooksPanel,GuardRailsPanel,SettingsPanel}.svelte'
);

// The panels of the tabs the window opens on (the first of each strip) come
// with the page itself: its document is written with them, and they show
// with the window's first frame instead of after a round of fetches.
const opening = import.meta.glob<{ default: Component }>('/src/lib/**/{ActivityPanel,AgentView}.svelte', {
	eager: true
});
const ready = new Map<string, Component>(Object.entries(opening).map(([path, m]) => [panelName(path), m.default]));

// The panel's component as it is now: at once for the panels that came with
// the page (or were fetched before), else once fetched.
export function panelNow(name: string): Component | Promise<Component> {
	return ready.get(name) ?? loadPanel(name);
}

export function panelLoaders(files: Record<string, Loader>): Map<string, Loader> {
	const byName = new Map<string, Loader>();
	for (const [path, load] of Object.entries(files)) {
		const name = panelName(path);
		if (!byName.has(name)) byName.set(name, load);
	}
	return byName;
}

const loaders = panelLoaders(found);
const cache = new Map<string, Promise<Component>>();

// The panel's component; rejects when it cannot be fetched (or does not
// exist yet), and a later selection tries again.
export function loadPanel(name: string): Promise<Component> {
	let pending = cache.get(name);
	if (pending) return pending;
	const now = ready.get(name);
	if (now) return Promise.resolve(now);
	const load = loaders.get(name);
	pending = load
		? load().then((m) => {
				ready.set(name, m.default);
				return m.default;
			})
		: Promise.reject(new Error(`${name} nicht vorhanden`));
	pending.catch(() => cache.delete(name));
	cache.set(name, pending);
	return pending;
}

// Fetches the code of every panel of `tabs` once the window has drawn its
// first frame and is idle, so that the first opening of a tab neither waits
// for a fetch nor runs the module in the frame of the click.
export function preloadPanels(tabs: Tab[]): () => void {
	let ended = false;
	const load = () => {
		if (!ended) for (const t of tabs) loadPanel(t.panel).catch(() => {});
	};
	const idle = (globalThis as { requestIdleCallback?: (f: () => void) => void }).requestIdleCallback;
	const later = () => (idle ? idle(load) : setTimeout(load, 0));
	if (typeof requestAnimationFrame === 'function') requestAnimationFrame(later);
	else later();
	return () => (ended = true);
}
