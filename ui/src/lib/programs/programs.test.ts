import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import { captureConsole, held, installFakeBridge, settle, type FakeBridge } from '$lib/testing';

type Programs = typeof import('./programs');

let bridge: FakeBridge;
let P: Programs;
let logs: ReturnType<typeof captureConsole>;

const SCREENSHOT_FAILURE =
	"Screenshot fehlgeschlagen. Installiere eines: scrot / imagemagick / ffmpeg.\nLetzter Fehler: 'ffmpeg' nicht installiert";

beforeEach(async () => {
	vi.resetModules();
	bridge = installFakeBridge();
	logs = captureConsole();
	P = await import('./programs');
});

afterEach(() => {
	vi.useRealTimers();
	vi.unstubAllGlobals();
	vi.restoreAllMocks();
});

function reject(text: string) {
	return () => Promise.reject(text);
}

describe('virtual display', () => {
	it('starts idle, asks for the status and the hint at once, and logs only the status failure', async () => {
		const m = new P.ProgramsPanelModel();
		expect(get(m.display)).toEqual({ running: false, display_num: 1, pid: null, resolution: '1920x1080x24' });
		expect(get(m.section)).toBe('ide');
		bridge.answers.set('xvfb_status', reject('kaputt'));
		bridge.answers.set('playwright_info', reject('auch kaputt'));
		await m.init();
		expect(bridge.calls.map(([c]) => c)).toEqual(['xvfb_status', 'playwright_info']);
		expect(logs.error.join('\n')).toContain('kaputt');
		expect(logs.error.join('\n')).not.toContain('auch kaputt');
		expect(get(m.browser)).toEqual({ available: false, hint: '' });
	});

	it('starts with the two fields, stops, and clears the screenshot on stop', async () => {
		const m = new P.ProgramsPanelModel();
		m.display.update((d) => ({ ...d, display_num: 3, resolution: '800x600' }));
		const running = { running: true, display_num: 3, pid: 4242, resolution: '800x600' };
		bridge.answers.set('xvfb_start', () => running);
		await m.startDisplay();
		expect(bridge.callsOf('xvfb_start')).toEqual([{ displayNum: 3, resolution: '800x600' }]);
		expect(get(m.display)).toEqual(running);

		bridge.answers.set('xvfb_screenshot', () => 'iVBORw0KGgo=');
		await m.takeScreenshot();
		expect(bridge.callsOf('xvfb_screenshot')).toEqual([{ displayNum: 3 }]);
		expect(get(m.screenshot)).toBe('data:image/png;base64,iVBORw0KGgo=');

		bridge.answers.set('xvfb_stop', () => ({ ...running, running: false, pid: null }));
		await m.stopDisplay();
		expect(get(m.display).running).toBe(false);
		expect(get(m.screenshot)).toBeNull();
		expect(get(m.error)).toBeNull();
	});

	it.each([
		[70000, '1920x1080x24', 'Ungültige Display-Nummer: 70000'],
		[-1, '1920x1080x24', 'Ungültige Display-Nummer: -1'],
		[1.5, '1920x1080x24', 'Ungültige Display-Nummer: 1.5'],
		[null, '1920x1080x24', 'Ungültige Display-Nummer: null'],
		[1, '1920x1080 -ac', 'Ungültige Auflösung: "1920x1080 -ac"'],
		[1, '', 'Ungültige Auflösung: ""'],
		[1, '-help', 'Ungültige Auflösung: "-help"']
	])('refuses display %s with resolution %s before sending', async (n, r, text) => {
		const m = new P.ProgramsPanelModel();
		m.display.update((d) => ({ ...d, display_num: n as number, resolution: r }));
		await m.startDisplay();
		expect(bridge.callsOf('xvfb_start')).toEqual([]);
		expect(get(m.error)).toContain(text);
	});

	it.each([
		[0, '640x480'],
		[65535, '1920x1080x24'],
		['7', '1x1x8']
	])('sends display %s with resolution %s', async (n, r) => {
		const m = new P.ProgramsPanelModel();
		m.display.update((d) => ({ ...d, display_num: n as number, resolution: r }));
		await m.startDisplay();
		expect(bridge.callsOf('xvfb_start')).toEqual([{ displayNum: Number(n), resolution: r }]);
	});

	it('puts the whole failure text into the banner, copies it unchanged and clears it only on request', async () => {
		const writeText = vi.fn(() => Promise.resolve());
		vi.stubGlobal('navigator', { clipboard: { writeText } });
		const m = new P.ProgramsPanelModel();
		bridge.answers.set('xvfb_screenshot', reject(SCREENSHOT_FAILURE));
		await m.takeScreenshot();
		expect(get(m.error)).toBe(SCREENSHOT_FAILURE);
		await m.copyError();
		expect(writeText).toHaveBeenCalledWith(SCREENSHOT_FAILURE);

		bridge.answers.set('xvfb_stop', reject('Stopp kaputt'));
		await m.stopDisplay();
		expect(get(m.error)).toBe('Stopp kaputt');
		expect(get(m.failure)?.action).toBe('Display stoppen');
		expect(logs.error).toContain('Display stoppen fehlgeschlagen: Stopp kaputt');
		m.clearError();
		expect(get(m.error)).toBeNull();
	});

	it('logs a clipboard that refuses', async () => {
		vi.stubGlobal('navigator', { clipboard: { writeText: () => Promise.reject(new Error('nein')) } });
		const m = new P.ProgramsPanelModel();
		bridge.answers.set('xvfb_stop', reject('x'));
		await m.stopDisplay();
		await m.copyError();
		expect(logs.error.join('\n')).toContain('Clipboard:');
	});
});

describe('D-Bus services', () => {
	it('loads once at a time and empties the list when loading fails', async () => {
		const m = new P.ProgramsPanelModel();
		const first = held<string[]>();
		bridge.answers.set('dbus_list_services', first.answer);
		const loading = m.loadServices();
		expect(get(m.loadingServices)).toBe(true);
		await m.loadServices();
		expect(bridge.callsOf('dbus_list_services')).toEqual([{ session: true }]);
		first.release(['org.a', 'org.b']);
		await loading;
		expect(get(m.services)).toEqual(['org.a', 'org.b']);
		expect(get(m.loadingServices)).toBe(false);

		bridge.answers.set('dbus_list_services', reject('Failed to open connection'));
		await m.loadServices();
		expect(get(m.services)).toEqual([]);
		expect(get(m.error)).toBe('Failed to open connection');
		expect(get(m.loadingServices)).toBe(false);
	});
});

describe('IDE section', () => {
	function connected(port = 7890) {
		return { connected: true, port, last_error: null };
	}

	it('polls every two seconds while connected, one poll at most, and never after it is gone', async () => {
		vi.useFakeTimers();
		bridge.answers.set('ide_status', () => connected());
		bridge.answers.set('ide_call', () => ({ openFile: '/src/a.ts', cursorLine: 12 }));
		const ide = new P.IdeSectionModel();
		await ide.create();
		await vi.advanceTimersByTimeAsync(0);
		expect(bridge.callsOf('ide_call')).toEqual([{ command: 'getStatus', args: {} }]);
		expect(get(ide.openFile)).toBe('/src/a.ts');
		expect(get(ide.cursorLine)).toBe(12);

		// A connect while polling restarts the poll rather than adding one.
		bridge.answers.set('ide_connect', () => connected());
		await ide.connect();
		const before = bridge.callsOf('ide_call').length;
		await vi.advanceTimersByTimeAsync(P.POLL_MS * 3);
		expect(bridge.callsOf('ide_call').length - before).toBe(3);
		expect(vi.getTimerCount()).toBe(1);

		ide.destroy();
		expect(vi.getTimerCount()).toBe(0);
		await vi.advanceTimersByTimeAsync(P.POLL_MS * 3);
		expect(bridge.callsOf('ide_call').length - before).toBe(3);
	});

	it('starts no poll when the section went before its status arrived', async () => {
		vi.useFakeTimers();
		const status = held<unknown>();
		bridge.answers.set('ide_status', status.answer);
		const ide = new P.IdeSectionModel();
		const creating = ide.create();
		ide.destroy();
		status.release(connected());
		await creating;
		expect(vi.getTimerCount()).toBe(0);
		expect(ide.pollRunning()).toBe(false);
	});

	it('does not poll when not connected and keeps a failed connect on screen', async () => {
		vi.useFakeTimers();
		bridge.answers.set('ide_status', () => ({ connected: false, port: 7890, last_error: null }));
		const ide = new P.IdeSectionModel();
		await ide.create();
		expect(ide.pollRunning()).toBe(false);

		ide.status.update((s) => ({ ...s, port: 7999 }));
		bridge.answers.set('ide_connect', () => ({ connected: false, port: 7999, last_error: 'Connection refused' }));
		await ide.connect();
		expect(bridge.callsOf('ide_connect')).toEqual([{ port: 7999 }]);
		expect(get(ide.status)).toEqual({ connected: false, port: 7999, last_error: 'Connection refused' });
		expect(ide.pollRunning()).toBe(false);

		bridge.answers.set('ide_connect', reject('invalid args `port`'));
		await ide.connect();
		expect(get(ide.status).last_error).toBe('invalid args `port`');
		expect(logs.error.join('\n')).toContain('IDE connect:');
	});

	it('logs a failed status request and changes nothing', async () => {
		bridge.answers.set('ide_status', () => connected());
		bridge.answers.set('ide_call', () => ({ openFile: 'x.cpp' }));
		const ide = new P.IdeSectionModel();
		await ide.create();
		await settle();
		expect(get(ide.openFile)).toBe('x.cpp');
		expect(get(ide.cursorLine)).toBeNull();
		bridge.answers.set('ide_call', reject('IDE-Timeout (10s)'));
		await ide.requestStatus();
		expect(get(ide.openFile)).toBe('x.cpp');
		expect(logs.error.join('\n')).toContain('IDE getStatus:');
		ide.destroy();
	});

	it('disconnects, reads the status again and forgets the file', async () => {
		vi.useFakeTimers();
		bridge.answers.set('ide_status', () => connected());
		bridge.answers.set('ide_call', () => ({ openFile: 'x.cpp', cursorLine: 1 }));
		const ide = new P.IdeSectionModel();
		await ide.create();
		await vi.advanceTimersByTimeAsync(0);
		bridge.answers.set('ide_status', () => ({ connected: false, port: 7890, last_error: null }));
		await ide.disconnect();
		expect(bridge.calls.map(([c]) => c).slice(-2)).toEqual(['ide_disconnect', 'ide_status']);
		expect(get(ide.status).connected).toBe(false);
		expect(get(ide.openFile)).toBeNull();
		expect(get(ide.cursorLine)).toBeNull();
		expect(ide.pollRunning()).toBe(false);
	});

	it('shows the ping answer as JSON text in the panel and a failure where the user acted', async () => {
		const F = await import('$lib/failure');
		const ide = new P.IdeSectionModel();
		bridge.answers.set('ide_call', () => ({ pong: '<img src=x onerror=alert(1)>' }));
		await ide.ping();
		expect(bridge.callsOf('ide_call')).toEqual([{ command: 'ping', args: {} }]);
		expect(get(ide.pong)).toBe('Pong: {"pong":"<img src=x onerror=alert(1)>"}');
		bridge.answers.set('ide_call', reject('Kanal geschlossen'));
		await ide.ping();
		expect(get(ide.pong)).toBeNull();
		expect(F.failureText(get(F.failureAt('ide'))!)).toBe('Ping-Test fehlgeschlagen: Kanal geschlossen');
	});

	it('keeps odd status answers as text', async () => {
		bridge.answers.set('ide_status', () => connected());
		bridge.answers.set('ide_call', () => ({ openFile: { evil: '<b>' }, cursorLine: { no: 1 } }));
		const ide = new P.IdeSectionModel();
		await ide.create();
		await settle();
		expect(get(ide.openFile)).toBe('{"evil":"<b>"}');
		expect(get(ide.cursorLine)).toBeNull();
		ide.destroy();
	});
});
