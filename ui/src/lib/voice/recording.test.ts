import { describe, expect, it } from 'vitest';
import { blobToBase64, encodeWav, formatOf, resample } from './recording';

describe('recordings', () => {
	it('writes 16 kHz mono 16-bit WAV with correct sizes', () => {
		const wav = encodeWav(Float32Array.from([0, 1, -1, 0.5, 2]), 16000);
		const v = new DataView(wav.buffer);
		const text = (at: number) => String.fromCharCode(...wav.slice(at, at + 4));
		expect(wav.length).toBe(54);
		expect([text(0), text(8), text(12), text(36)]).toEqual(['RIFF', 'WAVE', 'fmt ', 'data']);
		expect(v.getUint32(4, true)).toBe(46);
		expect([v.getUint16(20, true), v.getUint16(22, true)]).toEqual([1, 1]);
		expect([v.getUint32(24, true), v.getUint32(28, true)]).toEqual([16000, 32000]);
		expect([v.getUint16(32, true), v.getUint16(34, true)]).toEqual([2, 16]);
		expect(v.getUint32(40, true)).toBe(10);
		// Samples are clipped to the 16-bit range.
		expect([0, 1, 2, 3, 4].map((i) => v.getInt16(44 + 2 * i, true))).toEqual([0, 32767, -32768, 16383, 32767]);
	});

	it('resamples 48 kHz to 16 kHz', () => {
		const second = new Float32Array(48000).map((_, i) => Math.sin(i / 10));
		const out = resample(second, 48000, 16000);
		expect(out.length).toBe(16000);
		expect(out[100]).toBeCloseTo(second[300], 5);
		expect(resample(second, 16000, 16000)).toBe(second);
	});

	it.each([
		['audio/webm;codecs=opus', 'webm'],
		['audio/ogg', 'ogg'],
		['audio/mp4;codecs=mp4a.40.2', 'mp4'],
		['video/webm', 'webm'],
		['', 'webm'],
		['audio/x-../../', 'x']
	])('type %j is sent as format %j', (type, format) => {
		expect(formatOf(type)).toBe(format);
	});

	it('hands on the Base64 after the data address of the reader', async () => {
		const binary = (bytes: Uint8Array) => {
			let out = '';
			for (let i = 0; i < bytes.length; i++) out += String.fromCharCode(bytes[i]);
			return out;
		};
		// Node has no FileReader: a stand-in with the web view's data address.
		const saved = globalThis.FileReader;
		globalThis.FileReader = class {
			result: string | null = null;
			error: Error | null = null;
			onload: (() => void) | null = null;
			onerror: (() => void) | null = null;
			readAsDataURL(blob: Blob) {
				void blob.arrayBuffer().then((b) => {
					this.result = `data:${blob.type};base64,${btoa(binary(new Uint8Array(b)))}`;
					this.onload?.();
				});
			}
		} as unknown as typeof FileReader;
		try {
			const big = new Uint8Array(30_000).map((_, i) => i % 251);
			const b64 = await blobToBase64(new Blob([big], { type: 'audio/wav' }));
			expect(b64.length).toBe(40_000);
			expect(atob(b64) === binary(big)).toBe(true);
		} finally {
			globalThis.FileReader = saved;
		}
	});
});
