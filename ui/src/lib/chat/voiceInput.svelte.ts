// The chat's microphone button: records, stops by itself after a stretch of
// silence, has the recording transcribed and appends the text to the input
// for the user to review. One instance per chat panel.
import { get } from 'svelte/store';
import { invoke } from '$lib/api';
import { log } from '$lib/log';
import { reportFailure } from '$lib/failure';
import { currentInput } from '$lib/stores';
import { CHAT_FFT_SIZE, chatSilenceStep, spectrumLevel } from '$lib/voice/levels';
import { openDictationStream, stopTracks } from '$lib/voice/microphone';
import { blobToBase64, startRecording, type Recorder, type Recording } from '$lib/voice/recording';

const TRANSCRIBING = 'Transkribiere...';

// "die Logs" after "Bitte prüfe" gives "Bitte prüfe die Logs".
export function appendTranscript(input: string, transcript: string): string {
	return `${input} ${transcript}`.trim();
}

// What a refused microphone means here, when the error alone does not say.
export function microphoneHint(e: unknown): string | undefined {
	return e && typeof e === 'object' && (e as { name?: unknown }).name === 'OverconstrainedError'
		? 'Die Webansicht unter Linux unterstützt möglicherweise keine Audioaufnahme – bitte die PipeWire- und GStreamer-Plugins prüfen.'
		: undefined;
}

export class ChatVoiceInput {
	recording = $state(false);
	level = $state(0);
	line = $state('');

	#context: AudioContext | null = null;
	#analyser: AnalyserNode | null = null;
	#recorder: Recorder | null = null;
	#frame = 0;
	#silenceStart: number | null = null;
	// A second click while the microphone is being opened starts nothing,
	// so no recording is left running unseen.
	#starting = false;

	toggle(): void {
		if (this.recording) this.stop();
		else void this.start();
	}

	async start(): Promise<void> {
		if (this.recording || this.#starting) return;
		this.#starting = true;
		let stream: MediaStream | null = null;
		try {
			stream = await openDictationStream();
			const context = new AudioContext();
			void context.resume().catch(() => {});
			const source = context.createMediaStreamSource(stream);
			const analyser = context.createAnalyser();
			analyser.fftSize = CHAT_FFT_SIZE;
			source.connect(analyser);
			const recorder = startRecording(stream, context, source, ['audio/webm']);
			this.#context = context;
			this.#analyser = analyser;
			this.#recorder = recorder;
			const taken = stream;
			// The microphone is released once this recording's text is in.
			void recorder.done.then((r) => this.#transcribe(r)).finally(() => stopTracks(taken));
			this.recording = true;
			this.line = '';
			this.#silenceStart = null;
			this.#frame = requestAnimationFrame(() => this.#watch());
			log.info('🎤 Aufnahme gestartet (VAD aktiv)');
		} catch (e) {
			reportFailure('chat', 'Mikrofon-Zugriff', e, 'Mikrofon-Zugriff fehlgeschlagen:', microphoneHint(e));
			this.#recorder?.stop();
			this.#recorder = null;
			void this.#context?.close().catch(() => {});
			this.#context = null;
			this.#analyser = null;
			stopTracks(stream);
		} finally {
			this.#starting = false;
		}
	}

	stop(): void {
		if (!this.recording) return;
		this.#recorder?.stop();
		this.#recorder = null;
		cancelAnimationFrame(this.#frame);
		void this.#context?.close().catch(() => {});
		this.#context = null;
		this.#analyser = null;
		this.recording = false;
		this.level = 0;
		log.info('🎤 Aufnahme gestoppt');
	}

	// The panel goes: a running recording ends, and its text still arrives.
	destroy(): void {
		this.stop();
	}

	#watch(): void {
		const analyser = this.#analyser;
		const recorder = this.#recorder;
		if (!this.recording || !analyser || !recorder) return;
		const bins = new Uint8Array(analyser.frequencyBinCount);
		analyser.getByteFrequencyData(bins);
		this.level = spectrumLevel(bins);
		const step = chatSilenceStep(this.#silenceStart, this.level, performance.now(), recorder.chunks > 0);
		this.#silenceStart = step.silenceStart;
		if (step.stop) {
			log.info('🔇 VAD: Stille erkannt, stoppe Aufnahme');
			this.stop();
			return;
		}
		this.#frame = requestAnimationFrame(() => this.#watch());
	}

	async #transcribe(recording: Recording): Promise<void> {
		this.line = TRANSCRIBING;
		try {
			const audioBase64 = await blobToBase64(recording.blob);
			const text = await invoke<string>('transcribe_audio', { audioBase64, format: recording.format });
			const transcript = typeof text === 'string' ? text.trim() : '';
			if (transcript) {
				currentInput.set(appendTranscript(get(currentInput), transcript));
				log.info('📝 Transkript:', transcript);
			}
			if (this.line === TRANSCRIBING) this.line = '';
		} catch (e) {
			if (this.line === TRANSCRIBING) this.line = '';
			reportFailure('chat', 'Transkription', e);
		}
	}
}
