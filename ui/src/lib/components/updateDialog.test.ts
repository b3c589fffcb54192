import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import { captureConsole, held, installFakeBridge, settle, type FakeBridge } from '$lib/testing';
// Pure, so the copy loaded for the case tables is as good as each test's own.
import { initialState, type DialogState, type UpdateInfo } from './updateDialog';

type Module = typeof import('./updateDialog');
type Stores = typeof import('$lib/stores');

let bridge: FakeBridge;
let U: Module;
let S: Stores;
let logs: ReturnType<typeof captureConsole>;
// Dialogs started by a test end with it, so no timer outlives the test.
let stops: (() => void)[] = [];

beforeEach(async () => {
	vi.resetModules();
	bridge = installFakeBridge();
	logs = captureConsole();
	U = await import('./updateDialog');
	S = await import('$lib/stores');
});

afterEach(() => {
	for (const stop of stops.splice(0)) stop();
	vi.useRealTimers();
	vi.unstubAllGlobals();
	vi.restoreAllMocks();
});

const TAG = '20260421-1018';

function info(p: Partial<UpdateInfo> = {}): UpdateInfo {
	return {
		available: true,
		current_version: TAG,
		latest_version: '20260501-0900',
		release_notes: null,
		download_url: 'https://reg/latest/p.AppImage',
		download_size: null,
		sha256: 'ab12',
		bundle_url: null,
		bundle_sha256: null,
		...p
	};
}

function state(p: Partial<DialogState> = {}): DialogState {
	return { ...initialState(), ...p };
}

describe('what the dialog shows', () => {
	const upToDate = info({ available: false, latest_version: TAG });
	it.each([
		['closed', state({ info: info() }), false, null],
		['no information yet', state(), true, null],
		['an offer', state({ info: info() }), true, ['Update verfuegbar', 'available', 'offer', true]],
		['up to date', state({ info: upToDate }), true, ['Aktuell', 'current', 'current', true]],
		['downloading', state({ info: info(), downloading: true }), true, ['Update verfuegbar', 'available', 'downloading', true]],
		['ready', state({ info: info(), ready: true }), true, ['Update bereit', 'ready', 'ready', true]],
		['preparing', state({ info: info(), preparing: true, ready: true }), true, ['Update wird vorbereitet...', 'preparing', 'preparing', false]],
		['preparing without information', state({ preparing: true }), true, ['Update wird vorbereitet...', 'preparing', 'preparing', false]],
		['failed download', state({ info: info(), error: 'Download-Fehler: x' }), true, ['Update verfuegbar', 'available', 'offer', true]],
		['failed check after an up-to-date one', state({ info: upToDate, error: 'weg' }), true, ['Update-Check fehlgeschlagen', 'none', 'close', true]],
		['failed manual check, nothing known', state({ error: 'weg', checkFailed: true }), true, ['Update-Check fehlgeschlagen', 'none', 'close', true]],
		['failed manual check after an offer', state({ info: info(), error: 'weg', checkFailed: true }), true, ['Update-Check fehlgeschlagen', 'none', 'close', true]],
		['an offer this program cannot install', state({ info: info({ download_url: null, sha256: null }) }), true, ['Update verfuegbar', 'available', 'close', true]]
	] as const)('%s', (_name, s, open, want) => {
		const v = U.dialogView(s, open);
		if (want === null) {
			expect(v).toBeNull();
			return;
		}
		expect(v && [v.heading, v.body, v.footer, v.closable]).toEqual(want);
		expect(v?.error).toBe(s.error);
	});

	it('fills the version line, the notes as text and the hint', () => {
		const notes = 'Neu:\n- <b>nicht fett</b>';
		let v = U.dialogView(state({ info: info({ release_notes: notes }) }), true)!;
		expect([v.current, v.latest, v.notes, v.hint]).toEqual([TAG, '20260501-0900', notes, null]);
		v = U.dialogView(state({ info: info({ release_notes: '', latest_version: null, download_url: null }) }), true)!;
		expect([v.latest, v.notes, v.hint]).toEqual(['', null, U.NO_MODE_HINT]);
		expect(U.NO_MODE_HINT.split('\n')).toHaveLength(3);
	});

	it('shows the progress only while downloading', () => {
		const progress = { downloaded: 1536 * 1024, total: 6 * 1024 * 1024, percent: 25 };
		expect(U.dialogView(state({ info: info(), progress }), true)!.progress).toBeNull();
		expect(U.dialogView(state({ info: info(), progress, downloading: true }), true)!.progress).toEqual({
			percent: 25,
			text: '1.5 MB / 6.0 MB (25%)'
		});
	});

	it.each([
		[0, '0 B'],
		[512, '512 B'],
		[1023, '1023 B'],
		[1024, '1.0 KB'],
		[1536, '1.5 KB'],
		[1024 * 1024 - 1, '1024.0 KB'],
		[5 * 1024 * 1024, '5.0 MB'],
		[1.25 * 1024 * 1024, '1.3 MB']
	])('%i bytes read %s', (bytes, text) => {
		expect(U.formatBytes(bytes)).toBe(text);
	});

	it('writes the progress with or without a known length', () => {
		expect(U.progressText({ downloaded: 512, total: 2048, percent: 25.4 })).toBe('512 B / 2.0 KB (25%)');
		expect(U.progressText({ downloaded: 3000, total: 0, percent: 0 })).toBe('2.9 KB geladen...');
	});
});

describe('the checks', () => {
	it('checks silently three seconds after start and opens only for news', async () => {
		vi.useFakeTimers();
		bridge.answers.set('check_for_update', () => info({ available: false, latest_version: TAG }));
		const d = U.createUpdateDialog();
		const stop = d.start();
		await vi.advanceTimersByTimeAsync(2999);
		expect(bridge.callsOf('check_for_update')).toHaveLength(0);
		await vi.advanceTimersByTimeAsync(1);
		expect(bridge.callsOf('check_for_update')).toHaveLength(1);
		expect(get(S.updateDialogOpen)).toBe(false);
		stop();

		bridge.answers.set('check_for_update', () => info());
		const d2 = U.createUpdateDialog();
		stops.push(d2.start());
		await vi.advanceTimersByTimeAsync(3000);
		expect(get(S.updateDialogOpen)).toBe(true);
		expect(U.dialogView(get(d2.state), true)!.heading).toBe('Update verfuegbar');
	});

	it.each([
		['a rejected call', () => Promise.reject('Manifest-JSON-Fehler: kaputt'), 'Manifest-JSON-Fehler: kaputt'],
		[
			'a soft failure',
			() => info({ available: false, latest_version: null, download_url: null, release_notes: 'Update-Check fehlgeschlagen (Netzwerk): weg' }),
			'Update-Check fehlgeschlagen (Netzwerk): weg'
		]
	])('a silent check that meets %s only logs', async (_name, answer, text) => {
		vi.useFakeTimers();
		bridge.answers.set('check_for_update', answer);
		stops.push(U.createUpdateDialog().start());
		await vi.advanceTimersByTimeAsync(3000);
		expect(get(S.updateDialogOpen)).toBe(false);
		expect(logs.debug).toEqual([`Auto-Update-Check fehlgeschlagen: ${text}`]);
	});

	it('runs a manual check when the settings ask, and resets the request', async () => {
		bridge.answers.set('check_for_update', () => info({ available: false, latest_version: TAG }));
		const d = U.createUpdateDialog();
		stops.push(d.start());
		S.updateCheckManual.set(true);
		await settle();
		expect(get(S.updateCheckManual)).toBe(false);
		expect(get(S.updateDialogOpen)).toBe(true);
		const v = U.dialogView(get(d.state), true)!;
		expect([v.heading, v.body, v.current]).toEqual(['Aktuell', 'current', TAG]);
	});

	it.each([
		['rejected', () => Promise.reject('Manifest-JSON-Fehler: kaputt'), 'Manifest-JSON-Fehler: kaputt'],
		[
			'answered as a soft failure',
			() => info({ available: false, latest_version: null, download_url: null, release_notes: 'Update-Check fehlgeschlagen (HTTP 401 Unauthorized). Token konfiguriert: false' }),
			'Update-Check fehlgeschlagen (HTTP 401 Unauthorized). Token konfiguriert: false'
		]
	])('a manual check %s shows the failure, never "Aktuell"', async (_name, answer, text) => {
		const d = U.createUpdateDialog();
		stops.push(d.start());
		for (const earlier of [null, info({ available: false, latest_version: TAG }), info()]) {
			bridge.answers.set('check_for_update', () => earlier);
			if (earlier) await d.check(false);
			bridge.answers.set('check_for_update', answer);
			await d.check(true);
			const v = U.dialogView(get(d.state), get(S.updateDialogOpen));
			expect(v && [v.heading, v.error]).toEqual(['Update-Check fehlgeschlagen', text]);
			d.close();
		}
	});
});

describe('download and installation', () => {
	async function offered() {
		bridge.answers.set('check_for_update', () => info({ bundle_url: null }));
		const d = U.createUpdateDialog();
		const stop = d.start();
		stops.push(stop);
		await d.check(true);
		return { d, stop };
	}

	it('follows the progress, then shows the verified download as ready', async () => {
		const { d } = await offered();
		const answer = held<string>();
		bridge.answers.set('download_update', answer.answer);
		vi.useFakeTimers();
		const done = d.download();
		await vi.advanceTimersByTimeAsync(0);
		expect(bridge.callsOf('download_update')).toEqual([{ downloadUrl: 'https://reg/latest/p.AppImage', expectedSha256: 'ab12' }]);
		expect(U.dialogView(get(d.state), true)!.progress!.text).toBe('0 B geladen...');
		bridge.deliver('update-progress', { downloaded: 1024, total: 0, percent: 0 });
		expect(U.dialogView(get(d.state), true)!.progress!.text).toBe('1.0 KB geladen...');
		bridge.deliver('update-progress', { downloaded: 2048, total: 2048, percent: 100 });
		answer.release('/cache/p.AppImage');
		await vi.advanceTimersByTimeAsync(0);
		expect(get(d.state).progress).toEqual({ downloaded: 2048, total: 2048, percent: 100 });
		expect(U.dialogView(get(d.state), true)!.footer).toBe('downloading');
		await vi.advanceTimersByTimeAsync(600);
		await done;
		const v = U.dialogView(get(d.state), true)!;
		expect([v.heading, v.footer]).toEqual(['Update bereit', 'ready']);
		expect(logs.log).toEqual(['Download abgeschlossen: /cache/p.AppImage']);
	});

	it('keeps the offer after a failed download', async () => {
		const { d } = await offered();
		bridge.answers.set('download_update', () => Promise.reject('SHA256-Mismatch: erwartet a, berechnet b'));
		await d.download();
		const v = U.dialogView(get(d.state), true)!;
		expect([v.heading, v.footer, v.error]).toEqual(['Update verfuegbar', 'offer', 'SHA256-Mismatch: erwartet a, berechnet b']);
	});

	it('a download closed halfway comes back as ready with the next check', async () => {
		vi.useFakeTimers();
		const { d } = await offered();
		const answer = held<string>();
		bridge.answers.set('download_update', answer.answer);
		const done = d.download();
		await vi.advanceTimersByTimeAsync(0);
		d.close();
		expect(get(d.state).downloading).toBe(false);
		expect(get(d.state).progress).toBeNull();
		answer.release('/cache/p.AppImage');
		await vi.advanceTimersByTimeAsync(600);
		await done;
		await d.check(true);
		expect(U.dialogView(get(d.state), get(S.updateDialogOpen))!.heading).toBe('Update bereit');
	});

	async function readyWith(bundle: boolean) {
		bridge.answers.set('check_for_update', () =>
			info(bundle ? { bundle_url: 'https://reg/latest/b.tar.gz', bundle_sha256: 'cd34' } : {})
		);
		const d = U.createUpdateDialog();
		stops.push(d.start());
		await d.check(true);
		bridge.answers.set('download_update', () => '/cache/p');
		vi.useFakeTimers();
		const done = d.download();
		await vi.advanceTimersByTimeAsync(600);
		await done;
		vi.useRealTimers();
		return d;
	}

	it('installs the bundle first when there is one', async () => {
		for (const bundle of [false, true]) {
			bridge.calls.length = 0;
			const d = await readyWith(bundle);
			const apply = held<null>();
			bridge.answers.set('apply_update', apply.answer);
			const done = d.install();
			await settle();
			expect(bridge.calls.map(([c]) => c).filter((c) => c.startsWith('apply'))).toEqual(
				bundle ? ['apply_bundle_update', 'apply_update'] : ['apply_update']
			);
			if (bundle) expect(bridge.callsOf('apply_bundle_update')).toEqual([{ bundleUrl: 'https://reg/latest/b.tar.gz', expectedSha256: 'cd34' }]);
			expect(bridge.callsOf('apply_update')).toEqual([{ updatePath: '/cache/p' }]);
			// While preparing nothing closes the dialog.
			d.close();
			d.later();
			expect(get(S.updateDialogOpen)).toBe(true);
			expect(U.dialogView(get(d.state), true)!.closable).toBe(false);
			apply.fail('x');
			await done;
		}
	});

	it('a failed bundle update stops before the program file and shows why', async () => {
		const d = await readyWith(true);
		bridge.answers.set('apply_bundle_update', () => Promise.reject('npm konnte nicht gestartet werden: weg'));
		await d.install();
		expect(bridge.callsOf('apply_update')).toHaveLength(0);
		const v = U.dialogView(get(d.state), true)!;
		expect([v.heading, v.footer, v.error]).toEqual(['Update verfuegbar', 'offer', 'npm konnte nicht gestartet werden: weg']);
		expect(get(d.state).ready).toBe(false);
	});

	it('"update-preparing" from the native side shows the preparing state', async () => {
		const { d } = await offered();
		bridge.deliver('update-preparing');
		expect(U.dialogView(get(d.state), true)!.heading).toBe('Update wird vorbereitet...');
	});

	it('ends its subscriptions when it goes', async () => {
		const { stop } = await offered();
		await settle();
		expect(bridge.listened().sort()).toEqual(['update-preparing', 'update-progress']);
		stop();
		expect(bridge.listened()).toEqual([]);
		S.updateCheckManual.set(true);
		await settle();
		expect(get(S.updateCheckManual)).toBe(true);
	});
});
