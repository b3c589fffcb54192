// The page's only way to the native side. The program injects
// window.__PALLWICK__ before any page script runs; outside the program (unit
// tests, a plain browser) a local stand-in keeps the page usable: commands
// reject, events stay inside this page.

export interface PallwickEvent<T = unknown> {
	event: string;
	payload: T;
}

export type EventHandler<T = unknown> = (e: PallwickEvent<T>) => void;
export type Unlisten = () => void;

export interface PallwickBridge {
	label: string;
	invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
	listen(event: string, handler: (e: PallwickEvent) => void): Promise<() => void>;
	emit(event: string, payload?: unknown): Promise<void>;
	isLeader(): boolean;
	onLeaderChange(cb: (leader: boolean) => void): () => void;
}

export const NO_BRIDGE = 'Pallwick-Schnittstelle nicht verfügbar';

function bridge(): PallwickBridge | undefined {
	return typeof window === 'undefined' ? undefined : window.__PALLWICK__;
}

// Callers compare and show the rejection as text, whatever was thrown.
function asText(e: unknown): string {
	if (typeof e === 'string') return e;
	if (e instanceof Error) return e.message;
	try {
		return JSON.stringify(e) ?? String(e);
	} catch {
		return String(e);
	}
}

// An argument left undefined on the page is not sent at all.
function definedOnly(args: Record<string, unknown>): Record<string, unknown> {
	const out: Record<string, unknown> = {};
	for (const [k, v] of Object.entries(args)) if (v !== undefined) out[k] = v;
	return out;
}

export async function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
	const b = bridge();
	if (!b) throw NO_BRIDGE;
	try {
		return (await b.invoke(cmd, definedOnly(args))) as T;
	} catch (e) {
		throw asText(e);
	}
}

const local = new Map<string, Set<EventHandler>>();

// Ends a subscription once; a second call does nothing.
function once(end: () => void): Unlisten {
	let done = false;
	return () => {
		if (done) return;
		done = true;
		end();
	};
}

export async function listen<T = unknown>(event: string, handler: EventHandler<T>): Promise<Unlisten> {
	const h = handler as EventHandler;
	const b = bridge();
	if (b) {
		const end = await b.listen(event, (e) => h({ event: e.event, payload: e.payload ?? null }));
		return once(end);
	}
	let set = local.get(event);
	if (!set) local.set(event, (set = new Set()));
	set.add(h);
	return once(() => {
		set.delete(h);
		if (set.size === 0) local.delete(event);
	});
}

export async function emit(event: string, payload?: unknown): Promise<void> {
	const b = bridge();
	if (b) {
		try {
			return await b.emit(event, payload);
		} catch (e) {
			throw asText(e);
		}
	}
	for (const h of [...(local.get(event) ?? [])]) h({ event, payload: payload ?? null });
}

export function windowLabel(): string {
	return bridge()?.label ?? 'main';
}

export function isLeader(): boolean {
	return bridge()?.isLeader() ?? true;
}

export function onLeaderChange(cb: (leader: boolean) => void): Unlisten {
	const b = bridge();
	return b ? once(b.onLeaderChange(cb)) : () => {};
}
