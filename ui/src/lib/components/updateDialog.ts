// The update dialog apart from drawing it: its state, what each state shows,
// and the check, download and installation that move it along. Every window
// holds its own dialog.
import { get, writable, type Readable } from 'svelte/store';
import { invoke, listen, type Unlisten } from '$lib/api';
import { roundDecimal } from '$lib/format';
import { log } from '$lib/log';
import { updateCheckManual, updateDialogOpen } from '$lib/stores';

export interface UpdateInfo {
	available: boolean;
	current_version: string;
	latest_version: string | null;
	release_notes: string | null;
	download_url: string | null;
	download_size: number | null;
	sha256: string | null;
	bundle_url: string | null;
	bundle_sha256: string | null;
}

export interface Progress {
	downloaded: number;
	total: number;
	percent: number;
}

export interface DialogState {
	info: UpdateInfo | null;
	downloading: boolean;
	progress: Progress | null;
	error: string | null;
	// A manual check failed, by a rejected call or a soft failure.
	checkFailed: boolean;
	downloadedPath: string | null;
	ready: boolean;
	preparing: boolean;
}

export function initialState(): DialogState {
	return {
		info: null,
		downloading: false,
		progress: null,
		error: null,
		checkFailed: false,
		downloadedPath: null,
		ready: false,
		preparing: false
	};
}

// What a program without a file to replace can do instead.
export const NO_MODE_HINT =
	'Update nur für AppImage- oder Nix-Wrapper-Builds verfügbar.\n' +
	'Für Dev-Builds: `git pull` und manuell neu bauen.\n' +
	'Für Nix-System: `pallwick-install` nach dem Build ausführen.';

// 512 → "512 B", 1536 → "1.5 KB", 5 MiB → "5.0 MB".
export function formatBytes(bytes: number): string {
	if (bytes < 1024) return `${bytes} B`;
	if (bytes < 1024 * 1024) return `${roundDecimal(bytes / 1024, 1)} KB`;
	return `${roundDecimal(bytes / (1024 * 1024), 1)} MB`;
}

export function progressText(p: Progress): string {
	if (p.total > 0) return `${formatBytes(p.downloaded)} / ${formatBytes(p.total)} (${Math.round(p.percent)}%)`;
	return `${formatBytes(p.downloaded)} geladen...`;
}

export type Body = 'preparing' | 'ready' | 'current' | 'available' | 'none';
export type Footer = 'preparing' | 'ready' | 'current' | 'downloading' | 'offer' | 'close';

export interface DialogView {
	heading: string;
	closable: boolean;
	body: Body;
	current: string;
	latest: string;
	notes: string | null;
	// Shown in place of the download when this program cannot replace itself.
	hint: string | null;
	progress: { percent: number; text: string } | null;
	error: string | null;
	footer: Footer;
}

// What the dialog shows, or null when it is not on screen.
export function dialogView(s: DialogState, open: boolean): DialogView | null {
	if (!open || !(s.info || s.preparing || s.checkFailed)) return null;
	const info = s.info;
	const available = info?.available === true && !s.checkFailed;
	const current = !!info && !info.available && !s.error && !s.checkFailed;

	let heading: string;
	if (s.preparing) heading = 'Update wird vorbereitet...';
	else if (s.ready) heading = 'Update bereit';
	else if (current) heading = 'Aktuell';
	else if (s.checkFailed || (s.error && !available)) heading = 'Update-Check fehlgeschlagen';
	else heading = 'Update verfuegbar';

	let body: Body;
	if (s.preparing) body = 'preparing';
	else if (s.ready) body = 'ready';
	else if (current) body = 'current';
	else if (available) body = 'available';
	else body = 'none';

	let footer: Footer;
	if (s.preparing) footer = 'preparing';
	else if (s.ready) footer = 'ready';
	else if (current) footer = 'current';
	else if (s.downloading) footer = 'downloading';
	else if (available && info?.download_url) footer = 'offer';
	else footer = 'close';

	return {
		heading,
		closable: !s.preparing,
		body,
		current: info?.current_version ?? '',
		latest: info?.latest_version ?? '',
		notes: body === 'available' && info?.release_notes ? info.release_notes : null,
		hint: body === 'available' && !info?.download_url ? NO_MODE_HINT : null,
		progress:
			body === 'available' && s.downloading && s.progress
				? { percent: s.progress.percent, text: progressText(s.progress) }
				: null,
		error: s.error,
		footer
	};
}

export const SILENT_CHECK_DELAY_MS = 3000;
export const READY_DELAY_MS = 600;

export interface UpdateDialog {
	state: Readable<DialogState>;
	check(manual: boolean): Promise<void>;
	download(): Promise<void>;
	install(): Promise<void>;
	close(): void;
	later(): void;
	// Subscriptions and the silent check; the answer ends them all.
	start(): () => void;
}

function asText(e: unknown): string {
	return typeof e === 'string' ? e : e instanceof Error ? e.message : String(e);
}

// The native side answers a network or HTTP failure as "nothing
// available", with no version and the text in the notes.
function softFailure(info: UpdateInfo): string | null {
	return !info.available && info.latest_version == null ? (info.release_notes ?? '') : null;
}

export function createUpdateDialog(): UpdateDialog {
	const state = writable<DialogState>(initialState());
	const patch = (p: Partial<DialogState>) => state.update((s) => ({ ...s, ...p }));

	async function check(manual: boolean) {
		patch({ error: null, checkFailed: false });
		let failure: string | null = null;
		try {
			const info = await invoke<UpdateInfo>('check_for_update');
			failure = softFailure(info);
			if (failure === null) {
				patch({ info });
				if (info.available || manual) updateDialogOpen.set(true);
				return;
			}
		} catch (e) {
			failure = asText(e);
		}
		if (manual) {
			patch({ error: failure, checkFailed: true });
			updateDialogOpen.set(true);
		} else {
			log.debug('Auto-Update-Check fehlgeschlagen:', failure);
		}
	}

	async function download() {
		const info = get(state).info;
		if (!info?.download_url) return;
		patch({ downloading: true, error: null, progress: { downloaded: 0, total: 0, percent: 0 } });
		try {
			const path = await invoke<string>('download_update', {
				downloadUrl: info.download_url,
				expectedSha256: info.sha256
			});
			log.info('Download abgeschlossen:', path);
			const total = get(state).progress?.total ?? 0;
			patch({ downloadedPath: path, progress: { downloaded: total, total, percent: 100 } });
			await new Promise((r) => setTimeout(r, READY_DELAY_MS));
			patch({ downloading: false, ready: true });
		} catch (e) {
			patch({ error: asText(e), downloading: false });
		}
	}

	async function install() {
		const { info, downloadedPath } = get(state);
		if (!downloadedPath) return;
		patch({ ready: false, preparing: true });
		try {
			if (info?.bundle_url) {
				await invoke('apply_bundle_update', { bundleUrl: info.bundle_url, expectedSha256: info.bundle_sha256 });
			}
			await invoke('apply_update', { updatePath: downloadedPath });
		} catch (e) {
			patch({ preparing: false, error: asText(e) });
		}
	}

	function close() {
		if (get(state).preparing) return;
		updateDialogOpen.set(false);
	}

	function later() {
		if (get(state).preparing) return;
		patch({ ready: false });
		close();
	}

	function start(): () => void {
		let ended = false;
		const unlisten: Unlisten[] = [];
		void listen<Progress>('update-progress', (e) => patch({ progress: e.payload })).then((u) =>
			ended ? u() : unlisten.push(u)
		);
		void listen('update-preparing', () => patch({ preparing: true })).then((u) =>
			ended ? u() : unlisten.push(u)
		);
		const endManual = updateCheckManual.subscribe((wanted) => {
			if (!wanted) return;
			updateCheckManual.set(false);
			void check(true);
		});
		// Closing resets what belongs to one visit; the news and a finished
		// download stay.
		const endOpen = updateDialogOpen.subscribe((open) => {
			if (open || get(state).preparing) return;
			patch({ downloading: false, progress: null, error: null, checkFailed: false, ready: false, preparing: false });
		});
		const timer = setTimeout(() => void check(false), SILENT_CHECK_DELAY_MS);
		return () => {
			ended = true;
			clearTimeout(timer);
			endManual();
			endOpen();
			for (const u of unlisten.splice(0)) u();
		};
	}

	return { state, check, download, install, close, later, start };
}
