// The slash-command palette's list, selection and keys, apart from drawing.
import { invoke } from '$lib/api';
import { log } from '$lib/log';

export interface SlashCommand {
	name: string;
	description: string;
	category: string;
	source?: string;
}

export const NO_COMMAND: SlashCommand = { name: '', description: '', category: '' };

export const MAX_SHOWN = 8;

// Names containing the query, case ignored, in the delivered order.
export function filterCommands(commands: SlashCommand[], query: string): SlashCommand[] {
	const q = query.toLowerCase();
	return commands.filter((c) => c.name.toLowerCase().includes(q)).slice(0, MAX_SHOWN);
}

// The position stays unless the list is empty or it fell off the end.
export function keptPosition(position: number, shown: number): number {
	return shown === 0 || position >= shown ? 0 : position;
}

export interface Badge {
	label: string;
	color: string;
}

export function badge(category: string): Badge {
	switch (category) {
		case 'builtin':
			return { label: 'Built-in', color: 'var(--accent)' };
		case 'custom':
			return { label: 'Custom', color: 'var(--success)' };
		case 'skill':
			return { label: 'Skill', color: 'var(--warning)' };
		default:
			return { label: category, color: 'var(--text-secondary)' };
	}
}

export type KeyOutcome =
	| { taken: false }
	| { taken: true; position: number; choose?: SlashCommand };

// What a key does to the open palette; taken keys lose their default action.
export function paletteKey(key: string, visible: boolean, shown: SlashCommand[], position: number): KeyOutcome {
	if (!visible || shown.length === 0) return { taken: false };
	const n = shown.length;
	switch (key) {
		case 'ArrowUp':
			return { taken: true, position: (position - 1 + n) % n };
		case 'ArrowDown':
			return { taken: true, position: (position + 1) % n };
		case 'Tab':
		case 'Enter':
			return { taken: true, position, choose: shown[position] };
		case 'Escape':
			return { taken: true, position, choose: NO_COMMAND };
		default:
			return { taken: false };
	}
}

// The list is fetched once; a failure leaves it to the next opening.
export async function loadCommands(): Promise<SlashCommand[] | null> {
	try {
		const list = await invoke<SlashCommand[]>('get_slash_commands');
		return Array.isArray(list) ? list : [];
	} catch (e) {
		log.error('Slash-Commands laden fehlgeschlagen:', e);
		return null;
	}
}

// What the chat input means for the palette: open with the text after the
// leading "/" as query, or closed with an empty one.
export function paletteFromInput(input: string): { open: boolean; query: string } {
	return input.startsWith('/') ? { open: true, query: input.slice(1) } : { open: false, query: '' };
}
