// The programs tab apart from drawing it: the virtual display with its
// screenshots, the D-Bus service list, the browser-control hint and the
// connector to the IDE extension.
import { derived, writable, get, type Readable, type Writable } from 'svelte/store';
import { invoke } from '$lib/api';
import { dismissFailure, failureAt, reportFailure, type Failure } from '$lib/failure';
import { log } from '$lib/log';

export type Section = 'ide' | 'playwright' | 'dbus' | 'xvfb';

export const SECTIONS: [Section, string][] = [
	['ide', '🧩 VSCodium'],
	['playwright', '🎭 Playwright'],
	['dbus', '🔌 D-Bus'],
	['xvfb', '🖥️ Xvfb']
];

export interface XvfbStatus {
	running: boolean;
	display_num: number;
	pid: number | null;
	resolution: string;
}

export interface PlaywrightInfo {
	available: boolean;
	hint: string;
}

export interface IdeStatus {
	connected: boolean;
	port: number;
	last_error: string | null;
}

export const POLL_MS = 2000;

// The display number as Xvfb and the native side take it, or the reason it
// is not one.
export function displayProblem(value: unknown): string | null {
	const n = typeof value === 'string' && value.trim() !== '' ? Number(value) : value;
	if (typeof n !== 'number' || !Number.isInteger(n) || n < 0 || n > 65535)
		return `Ungültige Display-Nummer: ${String(value)}. Erlaubt sind ganze Zahlen von 0 bis 65535.`;
	return null;
}

export function resolutionProblem(value: unknown): string | null {
	if (typeof value !== 'string' || !/^[0-9]+x[0-9]+(x[0-9]+)?$/.test(value))
		return `Ungültige Auflösung: "${String(value)}". Erwartet wird Breite x Höhe oder Breite x Höhe x Farbtiefe in Ziffern, z. B. 1920x1080x24`;
	return null;
}

const PROGRAMS = 'programs';

export class ProgramsPanelModel {
	section = writable<Section>('ide');
	display = writable<XvfbStatus>({ running: false, display_num: 1, pid: null, resolution: '1920x1080x24' });
	browser = writable<PlaywrightInfo>({ available: false, hint: '' });
	services = writable<string[]>([]);
	loadingServices = writable(false);
	screenshot = writable<string | null>(null);
	// The last failed action of the panel, until closed or replaced: its
	// native text is drawn whole, as a tool's report may run over lines.
	failure: Readable<Failure | null> = failureAt(PROGRAMS);
	error: Readable<string | null> = derived(this.failure, (f) => (f ? f.reason : null));

	// Both at once; neither waits for the other.
	init(): Promise<unknown> {
		return Promise.all([
			invoke<XvfbStatus>('xvfb_status').then(
				(s) => this.display.set(s),
				(e) => log.error('Xvfb-Status:', e)
			),
			invoke<PlaywrightInfo>('playwright_info').then(
				(info) => this.browser.set(info),
				() => {}
			)
		]);
	}

	private fail(action: string, e: unknown) {
		reportFailure(PROGRAMS, action, e);
	}

	async startDisplay() {
		const { display_num, resolution } = get(this.display);
		const problem = displayProblem(display_num) ?? resolutionProblem(resolution);
		if (problem) {
			this.fail('Display starten', problem);
			return;
		}
		try {
			this.display.set(await invoke<XvfbStatus>('xvfb_start', { displayNum: Number(display_num), resolution }));
		} catch (e) {
			this.fail('Display starten', e);
		}
	}

	async stopDisplay() {
		try {
			this.display.set(await invoke<XvfbStatus>('xvfb_stop'));
			this.screenshot.set(null);
		} catch (e) {
			this.fail('Display stoppen', e);
		}
	}

	async takeScreenshot() {
		try {
			const data = await invoke<string>('xvfb_screenshot', { displayNum: get(this.display).display_num });
			this.screenshot.set(`data:image/png;base64,${data}`);
		} catch (e) {
			this.fail('Screenshot aufnehmen', e);
		}
	}

	async loadServices() {
		if (get(this.loadingServices)) return;
		this.loadingServices.set(true);
		try {
			this.services.set(await invoke<string[]>('dbus_list_services', { session: true }));
		} catch (e) {
			this.services.set([]);
			this.fail('D-Bus-Dienste laden', e);
		} finally {
			this.loadingServices.set(false);
		}
	}

	async copyError() {
		try {
			await navigator.clipboard.writeText(get(this.error) ?? '');
		} catch (e) {
			log.error('Clipboard:', e);
		}
	}

	clearError() {
		dismissFailure(PROGRAMS);
	}
}

// The IDE section. Its status poll runs at most once and never outlives
// the section: an answer that arrives after `destroy` starts nothing.
export class IdeSectionModel {
	status: Writable<IdeStatus> = writable({ connected: false, port: 7890, last_error: null });
	openFile = writable<string | null>(null);
	cursorLine = writable<number | string | null>(null);
	// The last ping's answer, shown in the panel as text.
	pong = writable<string | null>(null);
	private timer: ReturnType<typeof setInterval> | null = null;
	private gone = false;

	async create() {
		try {
			const s = await invoke<IdeStatus>('ide_status');
			if (this.gone) return;
			this.status.set(s);
			if (s.connected) {
				this.startPoll();
				void this.requestStatus();
			}
		} catch {
			// Nothing to show before the user acts.
		}
	}

	destroy() {
		this.gone = true;
		this.stopPoll();
	}

	pollRunning(): boolean {
		return this.timer !== null;
	}

	private startPoll() {
		this.stopPoll();
		if (this.gone) return;
		this.timer = setInterval(() => void this.requestStatus(), POLL_MS);
	}

	private stopPoll() {
		if (this.timer !== null) clearInterval(this.timer);
		this.timer = null;
	}

	async requestStatus() {
		if (!get(this.status).connected) return;
		try {
			const answer = await invoke<Record<string, unknown> | null>('ide_call', { command: 'getStatus', args: {} });
			if (this.gone) return;
			const a = answer && typeof answer === 'object' ? answer : {};
			const file = a.openFile;
			this.openFile.set(file === undefined || file === null ? null : typeof file === 'string' ? file : JSON.stringify(file));
			const line = a.cursorLine;
			this.cursorLine.set(typeof line === 'number' || typeof line === 'string' ? line : null);
		} catch (e) {
			log.error('IDE getStatus:', e);
		}
	}

	async connect() {
		const port = get(this.status).port;
		try {
			const s = await invoke<IdeStatus>('ide_connect', { port: Number(port) });
			if (this.gone) return;
			this.status.set(s);
			if (s.connected) {
				await this.requestStatus();
				this.startPoll();
			}
		} catch (e) {
			log.error('IDE connect:', e);
			this.status.update((s) => ({ ...s, last_error: String(e) }));
		}
	}

	async disconnect() {
		try {
			await invoke('ide_disconnect');
			const s = await invoke<IdeStatus>('ide_status');
			this.status.set(s);
			this.openFile.set(null);
			this.cursorLine.set(null);
			this.stopPoll();
		} catch (e) {
			reportFailure('ide', 'IDE trennen', e, 'IDE disconnect:');
		}
	}

	// The answer is shown as text only, whatever the IDE sent.
	async ping() {
		try {
			const answer = await invoke('ide_call', { command: 'ping', args: {} });
			this.pong.set(`Pong: ${JSON.stringify(answer)}`);
		} catch (e) {
			this.pong.set(null);
			reportFailure('ide', 'Ping-Test', e, 'IDE ping:');
		}
	}
}
