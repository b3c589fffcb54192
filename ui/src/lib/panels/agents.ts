// Pure parts of the agents tab: the tree it shows, run times, the tables of
// icons and labels, and the "Nur aktive" switch kept across restarts.
import type { AgentNode, AgentStatus, PageAgent, PageToolCall } from '$lib/stores';

export const STATUS_ICONS: Record<AgentStatus, string> = {
	active: '🟢',
	waiting: '🟡',
	idle: '⚪',
	stopped: '🔴'
};

export const TYPE_INFO: Record<string, { icon: string; label: string }> = {
	main: { icon: '🤖', label: 'Main Agent' },
	explore: { icon: '🔍', label: 'Explore' },
	plan: { icon: '📋', label: 'Plan' },
	bash: { icon: '💻', label: 'Bash' },
	code: { icon: '✏️', label: 'Code' },
	test: { icon: '🧪', label: 'Test' },
	review: { icon: '👀', label: 'Review' }
};

export function typeInfo(type: string): { icon: string; label: string } {
	// Another type is shown as the agent named it, with an icon of no known type.
	return Object.hasOwn(TYPE_INFO, type) ? TYPE_INFO[type] : { icon: '🧩', label: type };
}

export const MODE_BADGES: Record<string, { text: string; colour: string }> = {
	handlanger: { text: '👷 Handlanger-Auftrag', colour: 'amber' },
	experten: { text: '🎓 Experten-Auftrag', colour: 'purple' },
	auto: { text: '🤖 Auto', colour: 'cyan' }
};

export function modeBadge(mode: string): { text: string; colour: string } | null {
	return Object.hasOwn(MODE_BADGES, mode) ? MODE_BADGES[mode] : null;
}

// With the switch on, a branch stays while any agent in it is active; the
// children are filtered first, so a stopped parent is kept for an active
// child and dropped with a branch that has stopped entirely.
export function filterTree(tree: AgentNode[], onlyActive: boolean): AgentNode[] {
	if (!onlyActive) return tree;
	const keep = (node: AgentNode): AgentNode | null => {
		const children = node.children.map(keep).filter((n): n is AgentNode => n !== null);
		return node.agent.status === 'active' || children.length > 0 ? { agent: node.agent, children } : null;
	};
	return tree.map(keep).filter((n): n is AgentNode => n !== null);
}

// How long the agent has run: up to now while it runs, up to its stop
// once stopped.
export function agentRunTime(agent: Pick<PageAgent, 'startedAt' | 'endedAt' | 'status'>, now: Date): string {
	return runTime(agent.startedAt, agent.status === 'stopped' ? (agent.endedAt ?? agent.startedAt) : now);
}

// Whether a run time still grows, so that the panel redraws it each second.
export function anyRunning(list: Pick<PageAgent, 'status'>[]): boolean {
	return list.some((a) => a.status !== 'stopped');
}

// "1:15" from one minute up, "9s" below.
export function runTime(startedAt: Date, now: Date): string {
	const s = Math.max(0, Math.floor((now.getTime() - startedAt.getTime()) / 1000));
	const m = Math.floor(s / 60);
	return m > 0 ? `${m}:${String(s % 60).padStart(2, '0')}` : `${s}s`;
}

export function lastToolCalls(agent: PageAgent, count = 10): PageToolCall[] {
	return agent.toolCalls.slice(-count);
}

// "a1b2c3d4..."
export function shortId(id: string): string {
	return `${id.slice(0, 8)}...`;
}

export const ONLY_ACTIVE_KEY = 'agentFilter_onlyActive';

interface KeyStore {
	getItem(key: string): string | null;
	setItem(key: string, value: string): void;
}

// On only when "true" was stored; a storage that cannot be read counts as off.
export function readOnlyActive(storage: KeyStore | undefined): boolean {
	try {
		return storage?.getItem(ONLY_ACTIVE_KEY) === 'true';
	} catch {
		return false;
	}
}

export function writeOnlyActive(storage: KeyStore | undefined, on: boolean): void {
	try {
		storage?.setItem(ONLY_ACTIVE_KEY, on ? 'true' : 'false');
	} catch {
		// A full or refused storage only costs the switch's memory.
	}
}
