// Pure parts of the activity tab: icons, the calling agent and the short
// form of a tool call's arguments.
import type { PageAgent } from '$lib/stores';

const TOOL_ICONS: Record<string, string> = {
	Read: '📖',
	Write: '✏️',
	Edit: '✏️',
	Bash: '🖥️',
	Grep: '🔍',
	Glob: '📂',
	Task: '🤖',
	WebFetch: '🌐',
	WebSearch: '🔎'
};

export function toolIcon(tool: string): string {
	return Object.hasOwn(TOOL_ICONS, tool) ? TOOL_ICONS[tool] : '🔧';
}

// The calling agent's type with a capital first letter; "Main" when the
// agent is gone (a new conversation) or never was known.
export function callerLabel(agentId: string, agents: PageAgent[]): string {
	const type = agents.find((a) => a.id === agentId)?.type;
	return type ? type.charAt(0).toUpperCase() + type.slice(1) : 'Main';
}

// The first argument that says most about the call: the file's name, the
// pattern, the command (30 characters), the address.
export function argsSummary(args: unknown): string {
	if (args === null || typeof args !== 'object') return '';
	const a = args as Record<string, unknown>;
	if (typeof a.file_path === 'string') return a.file_path.slice(a.file_path.lastIndexOf('/') + 1);
	if (typeof a.pattern === 'string') return `"${a.pattern}"`;
	if (typeof a.command === 'string') {
		const chars = Array.from(a.command);
		return chars.length > 30 ? `${chars.slice(0, 30).join('')}...` : a.command;
	}
	if (typeof a.url === 'string') return a.url;
	return '';
}
