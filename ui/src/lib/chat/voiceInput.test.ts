import { describe, expect, it } from 'vitest';
import { appendTranscript, microphoneHint } from './voiceInput.svelte';

describe('chat dictation', () => {
	it.each([
		['Bitte prüfe', 'die Logs', 'Bitte prüfe die Logs'],
		['', 'die Logs', 'die Logs'],
		['  Hallo  ', 'Welt', 'Hallo   Welt'],
		['Text ', 'mehr', 'Text  mehr']
	])('%j + %j = %j', (input, transcript, result) => {
		expect(appendTranscript(input, transcript)).toBe(result);
	});

	it('gives a hint only for an over-constrained request', () => {
		expect(microphoneHint(new Error('Permission denied'))).toBeUndefined();
		expect(microphoneHint('kaputt')).toBeUndefined();
		const over = Object.assign(new Error('Constraints not satisfied'), { name: 'OverconstrainedError' });
		expect(microphoneHint(over)).toMatch(/PipeWire.*GStreamer/);
	});
});
