import { describe, expect, it } from 'vitest';
import { appendTranscript, microphoneFailure } from './voiceInput.svelte';

describe('chat dictation', () => {
	it.each([
		['Bitte prüfe', 'die Logs', 'Bitte prüfe die Logs'],
		['', 'die Logs', 'die Logs'],
		['  Hallo  ', 'Welt', 'Hallo   Welt'],
		['Text ', 'mehr', 'Text  mehr']
	])('%j + %j = %j', (input, transcript, result) => {
		expect(appendTranscript(input, transcript)).toBe(result);
	});

	it('names the failure, with a hint only for an over-constrained request', () => {
		expect(microphoneFailure(new Error('Permission denied'))).toBe('⚠️ Mikrofon-Zugriff fehlgeschlagen: Permission denied');
		expect(microphoneFailure('kaputt')).toBe('⚠️ Mikrofon-Zugriff fehlgeschlagen: kaputt');
		const over = Object.assign(new Error('Constraints not satisfied'), { name: 'OverconstrainedError' });
		expect(microphoneFailure(over)).toMatch(
			/^⚠️ Mikrofon-Zugriff fehlgeschlagen: Constraints not satisfied .*PipeWire.*GStreamer/
		);
	});
});
