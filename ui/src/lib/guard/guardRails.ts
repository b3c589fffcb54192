// The guard-rails panel's working state: the rules and blocked fragments of
// the last load, the add form, and what its buttons do. Each panel instance
// makes its own; it ends with the tab.
import { writable, get } from 'svelte/store';
import { invoke } from '$lib/api';
import { log } from '$lib/log';

export interface Permission {
	id: string;
	pattern: string;
	tool: string | null;
	path_pattern: string | null;
	permission_type: 'Session' | 'Permanent';
	action: 'Allow' | 'Deny';
	created_at: string;
	use_count: number;
	last_used: string | null;
}

export type ActionChoice = 'allow' | 'deny';
export type TypeChoice = 'permanent' | 'session';

export function createGuardRails() {
	const rules = writable<Permission[]>([]);
	const blocked = writable<string[]>([]);
	const loading = writable(true);
	const formOpen = writable(false);
	const pattern = writable('');
	const tool = writable('');
	const action = writable<ActionChoice>('allow');
	const type = writable<TypeChoice>('permanent');

	async function load(): Promise<void> {
		try {
			rules.set(await invoke<Permission[]>('get_permissions'));
			blocked.set(await invoke<string[]>('get_blocked_patterns'));
		} catch (e) {
			log.error('Fehler beim Laden:', e);
		} finally {
			loading.set(false);
		}
	}

	function toggleForm(): void {
		formOpen.update((open) => !open);
	}

	// The pattern goes out as typed; only the emptiness test trims.
	function typedPattern(): string | null {
		const text = get(pattern);
		return text.trim() === '' ? null : text;
	}

	async function save(): Promise<void> {
		const text = typedPattern();
		if (text === null) return;
		try {
			await invoke('add_permission', {
				pattern: text,
				tool: get(tool) || null,
				pathPattern: null,
				permissionType: get(type),
				action: get(action)
			});
		} catch (e) {
			log.error('Fehler:', e);
			return;
		}
		pattern.set('');
		tool.set('');
		formOpen.set(false);
		await load();
	}

	async function remove(id: string): Promise<void> {
		try {
			await invoke('remove_permission', { id });
		} catch (e) {
			log.error('Fehler:', e);
			return;
		}
		await load();
	}

	// The decision goes to the console only; the panel shows nothing of it.
	async function test(): Promise<void> {
		const text = typedPattern();
		if (text === null) return;
		try {
			const decision = await invoke('check_action', { tool: get(tool) || 'Bash', command: text, path: null });
			log.info('Check-Ergebnis:', decision);
		} catch (e) {
			log.error('Fehler:', e);
		}
	}

	return { rules, blocked, loading, formOpen, pattern, tool, action, type, load, toggleForm, save, remove, test };
}
