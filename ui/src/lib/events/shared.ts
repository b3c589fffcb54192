// What every event family needs: reading a payload that came from outside,
// and the calls whose answer nobody waits for.
import { invoke } from '$lib/api';
import { log } from '$lib/log';

export type Payload = Record<string, unknown>;

// Payloads come from outside: a field of the wrong kind reads as missing.
export function fields(payload: unknown): Payload {
	return payload !== null && typeof payload === 'object' && !Array.isArray(payload) ? (payload as Payload) : {};
}

export function text(p: Payload, key: string): string | undefined {
	const v = p[key];
	return typeof v === 'string' ? v : undefined;
}

export function number(p: Payload, key: string): number | undefined {
	const v = p[key];
	return typeof v === 'number' && Number.isFinite(v) ? v : undefined;
}

// Tool output is text; anything else the bridge sends is kept as its JSON.
export function outputText(v: unknown): string {
	if (v === undefined || v === null) return '';
	return typeof v === 'string' ? v : JSON.stringify(v);
}

export function notAwaited(call: Promise<unknown>, level: 'debug' | 'warn', text: string): void {
	call.catch((e) => log[level](text, e));
}

export function fireHook(event: string, summary: unknown, failure: string): void {
	notAwaited(invoke('fire_hook', { event, summary: JSON.stringify(summary) }), 'debug', failure);
}
