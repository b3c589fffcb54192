// The guard-rails panel's working state: the rules and blocked fragments of
// the last load, the add form, and what its buttons do. Each panel instance
// makes its own; it ends with the tab.
import { writable, get } from 'svelte/store';
import { invoke } from '$lib/api';
import { reportFailure } from '$lib/failure';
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

// What check_action answers.
export interface ActionDecision {
	allowed: boolean;
	risk: string;
	reason?: string;
	matched_rule?: string;
	needs_confirmation?: boolean;
	suggested_pattern?: string;
}

export interface TestResult {
	allowed: boolean;
	verdict: string;
	risk: string;
	// "Regel: npm install *", "Bestätigung nötig" or "Keine Regel".
	rule: string;
	suggestion: string | null;
	reason: string | null;
}

const RISK_LABELS: Record<string, string> = {
	safe: 'Unbedenklich',
	moderate: 'Mittel',
	critical: 'Kritisch',
	blocked: 'Blockiert'
};

// The test's decision as the panel shows it; the rule is named by its
// pattern, looked up among the rules loaded.
export function testResult(d: ActionDecision, rules: Permission[]): TestResult {
	const risk = RISK_LABELS[d.risk] ?? d.risk;
	let rule: string;
	if (d.matched_rule) {
		const found = rules.find((r) => r.id === d.matched_rule);
		rule = found ? `Regel: ${found.pattern}` : `Regel ${d.matched_rule} (nicht mehr in der Liste)`;
	} else {
		rule = d.needs_confirmation ? 'Bestätigung nötig' : 'Keine Regel';
	}
	return {
		allowed: d.allowed,
		verdict: d.allowed ? '✅ Erlaubt' : '🚫 Nicht erlaubt',
		risk: `Risiko: ${risk}`,
		rule: d.risk === 'blocked' ? 'Immer blockiert' : rule,
		suggestion: !d.matched_rule && d.suggested_pattern ? d.suggested_pattern : null,
		reason: !d.allowed && d.reason ? d.reason : null
	};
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
	const result = writable<TestResult | null>(null);

	async function load(): Promise<void> {
		try {
			rules.set(await invoke<Permission[]>('get_permissions'));
			blocked.set(await invoke<string[]>('get_blocked_patterns'));
		} catch (e) {
			reportFailure('guards', 'Regeln laden', e, 'Fehler beim Laden:');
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
			reportFailure('guards', 'Regel speichern', e, 'Fehler:');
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
			reportFailure('guards', 'Regel löschen', e, 'Fehler:');
			return;
		}
		await load();
	}

	// The decision is shown in the panel, and logged as before.
	async function test(): Promise<void> {
		const text = typedPattern();
		if (text === null) return;
		try {
			const decision = await invoke<ActionDecision>('check_action', { tool: get(tool) || 'Bash', command: text, path: null });
			log.info('Check-Ergebnis:', decision);
			result.set(decision && typeof decision === 'object' ? testResult(decision, get(rules)) : null);
		} catch (e) {
			result.set(null);
			reportFailure('guards', 'Aktion testen', e, 'Fehler:');
		}
	}

	return { rules, blocked, loading, formOpen, pattern, tool, action, type, result, load, toggleForm, save, remove, test };
}
