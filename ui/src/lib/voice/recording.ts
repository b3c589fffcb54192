// Recording in the web view. The recorder offers what the engine can encode;
// where it can record no audio at all, the samples are taken from Web Audio
// and written as a WAV file of 16 kHz, mono, 16-bit PCM, which the native
// side recognises without converting it. The format sent along with a
// recording always names what was really recorded.

export const WAV_RATE = 16000;
export const TIME_SLICE_MS = 100;

// Audio types a recorder may offer; when it takes none, it records no audio.
const AUDIO_TYPES = ['audio/webm;codecs=opus', 'audio/webm', 'audio/ogg;codecs=opus', 'audio/ogg', 'audio/mp4'];

export interface Recording {
	blob: Blob;
	format: string;
}

export interface Recorder {
	// How many non-empty pieces of data have arrived so far.
	readonly chunks: number;
	readonly active: boolean;
	// Resolves once with the whole recording.
	readonly done: Promise<Recording>;
	stop(): void;
}

// The file extension for a recorder's type: "audio/webm;codecs=opus" is
// "webm". Anything unexpected is sent as "webm", the type asked for first.
export function formatOf(mimeType: string): string {
	const sub = /^[a-z]+\/([A-Za-z0-9]+)/.exec(mimeType.trim())?.[1];
	return sub ? sub.toLowerCase() : 'webm';
}

// Linear interpolation down (or up) to the target rate.
export function resample(samples: Float32Array, fromRate: number, toRate: number): Float32Array {
	if (fromRate === toRate || samples.length === 0) return samples;
	const length = Math.max(1, Math.round((samples.length * toRate) / fromRate));
	const out = new Float32Array(length);
	const step = fromRate / toRate;
	for (let i = 0; i < length; i++) {
		const pos = i * step;
		const left = Math.min(Math.floor(pos), samples.length - 1);
		const right = Math.min(left + 1, samples.length - 1);
		const frac = pos - left;
		out[i] = samples[left] * (1 - frac) + samples[right] * frac;
	}
	return out;
}

// A complete WAV file: 44-byte header, then the samples as 16-bit PCM.
export function encodeWav(samples: Float32Array, rate: number): Uint8Array<ArrayBuffer> {
	const bytes = new Uint8Array(44 + samples.length * 2);
	const view = new DataView(bytes.buffer);
	const text = (at: number, s: string) => {
		for (let i = 0; i < s.length; i++) bytes[at + i] = s.charCodeAt(i);
	};
	text(0, 'RIFF');
	view.setUint32(4, 36 + samples.length * 2, true);
	text(8, 'WAVE');
	text(12, 'fmt ');
	view.setUint32(16, 16, true);
	view.setUint16(20, 1, true);
	view.setUint16(22, 1, true);
	view.setUint32(24, rate, true);
	view.setUint32(28, rate * 2, true);
	view.setUint16(32, 2, true);
	view.setUint16(34, 16, true);
	text(36, 'data');
	view.setUint32(40, samples.length * 2, true);
	for (let i = 0; i < samples.length; i++) {
		const s = Math.max(-1, Math.min(1, samples[i]));
		view.setInt16(44 + i * 2, s < 0 ? s * 0x8000 : s * 0x7fff, true);
	}
	return bytes;
}

// The standard Base64 form of a recording. FileReader does the encoding, so
// a long recording never passes through the script stack.
export function blobToBase64(blob: Blob): Promise<string> {
	return new Promise((resolve, reject) => {
		const reader = new FileReader();
		reader.onload = () => {
			const url = String(reader.result ?? '');
			const comma = url.indexOf(',');
			resolve(comma >= 0 ? url.slice(comma + 1) : '');
		};
		reader.onerror = () => reject(reader.error ?? new Error('Aufnahme nicht lesbar'));
		reader.readAsDataURL(blob);
	});
}

function mediaRecorderFor(stream: MediaStream, preferred: string[]): MediaRecorder | null {
	if (typeof MediaRecorder === 'undefined') return null;
	const supported = (t: string) => {
		try {
			return MediaRecorder.isTypeSupported(t);
		} catch {
			return false;
		}
	};
	if (!AUDIO_TYPES.some(supported)) return null;
	for (const type of preferred) {
		if (!supported(type)) continue;
		try {
			return new MediaRecorder(stream, { mimeType: type });
		} catch {
			// the next type, or the recorder's default
		}
	}
	try {
		return new MediaRecorder(stream);
	} catch {
		return null;
	}
}

function startMediaRecorder(recorder: MediaRecorder, fallbackType: string): Recorder {
	const parts: Blob[] = [];
	let resolve!: (r: Recording) => void;
	const done = new Promise<Recording>((r) => (resolve = r));
	const state = {
		chunks: 0,
		get active() {
			return recorder.state !== 'inactive';
		},
		done,
		stop() {
			if (recorder.state !== 'inactive') recorder.stop();
		}
	};
	recorder.ondataavailable = (e) => {
		if (e.data && e.data.size > 0) {
			parts.push(e.data);
			state.chunks += 1;
		}
	};
	recorder.onstop = () => {
		const type = recorder.mimeType || fallbackType;
		resolve({ blob: new Blob(parts, { type }), format: formatOf(type) });
	};
	recorder.start(TIME_SLICE_MS);
	return state;
}

// Samples straight from the audio graph, written as WAV when stopped.
function startWavRecorder(context: AudioContext, source: MediaStreamAudioSourceNode): Recorder {
	const processor = context.createScriptProcessor(4096, 1, 1);
	const pieces: Float32Array[] = [];
	let active = true;
	let resolve!: (r: Recording) => void;
	const done = new Promise<Recording>((r) => (resolve = r));
	const state = {
		chunks: 0,
		get active() {
			return active;
		},
		done,
		stop() {
			if (!active) return;
			active = false;
			processor.onaudioprocess = null;
			try {
				source.disconnect(processor);
				processor.disconnect();
			} catch {
				// the graph may already be closed
			}
			let total = 0;
			for (const p of pieces) total += p.length;
			const all = new Float32Array(total);
			let at = 0;
			for (const p of pieces) {
				all.set(p, at);
				at += p.length;
			}
			const wav = encodeWav(resample(all, context.sampleRate, WAV_RATE), WAV_RATE);
			resolve({ blob: new Blob([wav], { type: 'audio/wav' }), format: 'wav' });
		}
	};
	processor.onaudioprocess = (e) => {
		if (!active) return;
		pieces.push(new Float32Array(e.inputBuffer.getChannelData(0)));
		state.chunks += 1;
		// The node must feed the output to keep running: silence only.
		e.outputBuffer.getChannelData(0).fill(0);
	};
	source.connect(processor);
	processor.connect(context.destination);
	return state;
}

// Starts recording the stream with the first preferred type the engine's
// recorder takes (else its default type), or from the audio graph as WAV.
export function startRecording(
	stream: MediaStream,
	context: AudioContext,
	source: MediaStreamAudioSourceNode,
	preferred: string[]
): Recorder {
	const recorder = mediaRecorderFor(stream, preferred);
	if (recorder) {
		try {
			return startMediaRecorder(recorder, preferred[0] ?? 'audio/webm');
		} catch {
			// this recorder cannot start: take the samples ourselves
		}
	}
	return startWavRecorder(context, source);
}
