import { afterEach, describe, expect, it, vi } from 'vitest';
import type { PallwickBridge, PallwickEvent } from './api';
import { NO_BRIDGE, emit, invoke, isLeader, listen, onLeaderChange, windowLabel } from './api';

function fakeBridge(over: Partial<PallwickBridge> = {}): PallwickBridge {
	return {
		label: 'chat-detached',
		invoke: vi.fn(async () => null),
		listen: vi.fn(async () => () => {}),
		emit: vi.fn(async () => {}),
		isLeader: () => false,
		onLeaderChange: () => () => {},
		...over
	};
}

function install(b: PallwickBridge | undefined) {
	vi.stubGlobal('window', { __PALLWICK__: b });
}

afterEach(() => {
	vi.unstubAllGlobals();
});

describe('inside the program', () => {
	it('passes command and arguments, leaving out undefined ones', async () => {
		const b = fakeBridge({ invoke: vi.fn(async () => ({ id: 's1' })) });
		install(b);
		const r = await invoke('get_session', { sessionId: 's1', limit: undefined, title: null });
		expect(r).toEqual({ id: 's1' });
		expect(b.invoke).toHaveBeenCalledWith('get_session', { sessionId: 's1', title: null });
	});

	it.each([
		['a plain string', 'Bridge nicht gestartet', 'Bridge nicht gestartet'],
		['an Error', new Error('database is locked'), 'database is locked'],
		['an object', { code: 5 }, '{"code":5}'],
		['undefined', undefined, 'undefined']
	])('rejects with a plain string when the program rejects with %s', async (_, thrown, text) => {
		install(fakeBridge({ invoke: () => Promise.reject(thrown) }));
		const caught = await invoke('send_message', { message: 'x' }).catch((e: unknown) => e);
		expect(caught).toBe(text);
	});

	it('hands events on with a null payload when none came, and ends the subscription once', async () => {
		let deliver: ((e: PallwickEvent) => void) | undefined;
		const end = vi.fn();
		install(
			fakeBridge({
				listen: vi.fn(async (_name: string, h: (e: PallwickEvent) => void) => {
					deliver = h;
					return end;
				})
			})
		);
		const got: PallwickEvent[] = [];
		const unlisten = await listen('bridge-ready', (e) => got.push(e));
		deliver!({ event: 'bridge-ready', payload: undefined });
		deliver!({ event: 'bridge-ready', payload: { a: 1 } });
		expect(got).toEqual([
			{ event: 'bridge-ready', payload: null },
			{ event: 'bridge-ready', payload: { a: 1 } }
		]);
		unlisten();
		unlisten();
		expect(end).toHaveBeenCalledTimes(1);
	});

	it('reports label and leadership from the program', () => {
		let cb: ((b: boolean) => void) | undefined;
		const stop = vi.fn();
		install(
			fakeBridge({
				onLeaderChange: (f) => {
					cb = f;
					return stop;
				}
			})
		);
		expect(windowLabel()).toBe('chat-detached');
		expect(isLeader()).toBe(false);
		const seen: boolean[] = [];
		const off = onLeaderChange((b) => seen.push(b));
		cb!(true);
		expect(seen).toEqual([true]);
		off();
		off();
		expect(stop).toHaveBeenCalledTimes(1);
	});

	it('turns a refused emit into a plain string', async () => {
		install(fakeBridge({ emit: () => Promise.reject(new Error('Command emit not allowed by ACL')) }));
		await expect(emit('navigate-tab', { panel: 'x' })).rejects.toBe('Command emit not allowed by ACL');
	});
});

describe('outside the program', () => {
	it('rejects commands with a clear text', async () => {
		install(undefined);
		await expect(invoke('get_current_version')).rejects.toBe(NO_BRIDGE);
	});

	it('delivers emitted events to this page only until unlistened', async () => {
		install(undefined);
		const got: unknown[] = [];
		const other: unknown[] = [];
		const unlisten = await listen('session-created', (e) => got.push(e.payload));
		await listen('navigate-tab', (e) => other.push(e.payload));
		await emit('session-created', { id: 'a' });
		await emit('session-created');
		unlisten();
		await emit('session-created', { id: 'b' });
		expect(got).toEqual([{ id: 'a' }, null]);
		expect(other).toEqual([]);
	});

	it('acts as the only window', () => {
		install(undefined);
		expect(windowLabel()).toBe('main');
		expect(isLeader()).toBe(true);
		expect(() => onLeaderChange(() => {})()).not.toThrow();
	});
});
