import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import { captureConsole, held, installFakeBridge, settle, type FakeBridge } from '$lib/testing';

type Stores = typeof import('$lib/stores');
type Voice = typeof import('./voiceInput.svelte');
type Failure = typeof import('$lib/failure');

let bridge: FakeBridge;
let S: Stores;
let V: Voice;
let F: Failure;
let stopped: number;

const noteText = () => {
	const note = get(F.failureAt('chat'));
	return note && F.failureText(note);
};

// The engine's side: a microphone whose tracks count their stops, an audio
// graph whose processor node is fed by the test, no media recorder (as in
// this engine), and animation frames that the test runs by hand.
function fakeEngine(getUserMedia: () => Promise<unknown>) {
	stopped = 0;
	const processors: { onaudioprocess: ((e: unknown) => void) | null }[] = [];
	class FakeContext {
		sampleRate = 48000;
		destination = {};
		resume = () => Promise.resolve();
		close = () => Promise.resolve();
		createMediaStreamSource = () => ({ connect() {}, disconnect() {} });
		createAnalyser = () => ({ fftSize: 0, frequencyBinCount: 128, getByteFrequencyData() {}, connect() {} });
		createScriptProcessor = () => {
			const p = { onaudioprocess: null, connect() {}, disconnect() {} };
			processors.push(p);
			return p;
		};
	}
	vi.stubGlobal('navigator', { mediaDevices: { getUserMedia, enumerateDevices: async () => [] } });
	vi.stubGlobal('AudioContext', FakeContext);
	vi.stubGlobal('MediaRecorder', undefined);
	vi.stubGlobal('requestAnimationFrame', () => 1);
	vi.stubGlobal('cancelAnimationFrame', () => {});
	vi.stubGlobal(
		'FileReader',
		class {
			result: string | null = null;
			onload: (() => void) | null = null;
			onerror: (() => void) | null = null;
			readAsDataURL(blob: Blob) {
				void blob.arrayBuffer().then((b) => {
					this.result = `data:${blob.type};base64,${btoa(String.fromCharCode(...new Uint8Array(b).slice(0, 64)))}`;
					this.onload?.();
				});
			}
		}
	);
	return {
		stream: { getTracks: () => [{ stop: () => (stopped += 1) }] },
		feed: (samples: number) => {
			const data = new Float32Array(samples).fill(0.25);
			for (const p of processors)
				p.onaudioprocess?.({ inputBuffer: { getChannelData: () => data }, outputBuffer: { getChannelData: () => new Float32Array(samples) } });
		}
	};
}

// The first import transforms the recorder's module graph, which on a busy
// machine takes longer than a hook may; each test then only runs the
// transformed modules afresh.
beforeAll(async () => {
	await import('./voiceInput.svelte');
}, 120_000);

beforeEach(async () => {
	vi.resetModules();
	bridge = installFakeBridge();
	captureConsole();
	S = await import('$lib/stores');
	V = await import('./voiceInput.svelte');
	F = await import('$lib/failure');
});

afterEach(() => {
	vi.unstubAllGlobals();
	vi.restoreAllMocks();
});

describe('chat dictation in the page', () => {
	it('records WAV where the recorder takes no audio, and appends the transcript', async () => {
		const engine = fakeEngine(async () => engine.stream);
		bridge.answers.set('transcribe_audio', () => ' die Logs ');
		S.currentInput.set('Bitte prüfe');
		const voice = new V.ChatVoiceInput();
		await voice.start();
		expect(voice.recording).toBe(true);
		engine.feed(4800);
		voice.stop();
		expect(voice.recording).toBe(false);
		await settle();
		const [args] = bridge.callsOf('transcribe_audio');
		expect(args.format).toBe('wav');
		expect(atob(args.audioBase64 as string).slice(0, 4)).toBe('RIFF');
		expect(get(S.currentInput)).toBe('Bitte prüfe die Logs');
		expect(voice.line).toBe('');
		expect(stopped).toBe(1);
	});

	it('opens the microphone once for a second click while it is being opened', async () => {
		const opening = held<unknown>();
		const engine = fakeEngine(() => opening.answer({}) as Promise<unknown>);
		const getUserMedia = vi.spyOn(navigator.mediaDevices, 'getUserMedia');
		const voice = new V.ChatVoiceInput();
		const first = voice.start();
		const second = voice.start();
		opening.release(engine.stream);
		await Promise.all([first, second]);
		expect(getUserMedia).toHaveBeenCalledTimes(1);
		voice.destroy();
		await settle();
		expect(stopped).toBe(1);
	});

	it('shows a failed transcription above the input, clears the line and leaves the input alone', async () => {
		const engine = fakeEngine(async () => engine.stream);
		bridge.answers.set('transcribe_audio', () => Promise.reject('whisper-cli Fehler: kaputt'));
		S.currentInput.set('Text');
		const voice = new V.ChatVoiceInput();
		await voice.start();
		voice.stop();
		await settle();
		expect(voice.line).toBe('');
		expect(noteText()).toBe('Transkription fehlgeschlagen: whisper-cli Fehler: kaputt');
		expect(get(S.currentInput)).toBe('Text');
	});

	it('reports a refused microphone above the input and stays idle', async () => {
		fakeEngine(() => Promise.reject(Object.assign(new Error('Permission denied'), { name: 'NotAllowedError' })));
		const voice = new V.ChatVoiceInput();
		await voice.start();
		expect(voice.recording).toBe(false);
		expect(get(S.messages)).toEqual([]);
		expect(noteText()).toBe(
			'Mikrofon-Zugriff fehlgeschlagen: Kein Mikrofon verfügbar. Unter der WebKitGTK-Webansicht auf Linux wird PipeWire oder PulseAudio mit dem GStreamer-PipeWire-Plugin benötigt. Original: Permission denied'
		);
	});
});
