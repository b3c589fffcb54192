import { describe, expect, it } from 'vitest';
import type { PageMessage } from '$lib/stores';
import {
	Generations,
	acceptedTranscript,
	isReady,
	latestAnswer,
	notReadyText,
	recordingLongEnough,
	shownLogText,
	speakableText,
	withLogEntry,
	type VoiceAvailability
} from './conversation';

const msg = (role: PageMessage['role'], content: string): PageMessage => ({
	id: crypto.randomUUID(),
	role,
	content,
	timestamp: new Date()
});

describe('speech text preparation', () => {
	it.each([
		['fenced code across lines', 'Vorher ```js\nconst a = 1;\n``` nachher', 'Vorher nachher'],
		['inline code', 'Nutze `npm test` jetzt', 'Nutze jetzt'],
		['emphasis, headings and strike-through', '## **Wichtig**: _bitte_ ~~nicht~~ so', 'Wichtig: bitte nicht so'],
		['links', 'Siehe https://example.org/a?b=1 und http://x.y.', 'Siehe und'],
		['white space folded', '  eins\n\n zwei\tdrei  ', 'eins zwei drei'],
		['everything at once', '**Fertig.** Siehe `x` und ```\ncode\n``` https://a.b', 'Fertig. Siehe und']
	])('%s', (_what, input, spoken) => {
		expect(speakableText(input)).toBe(spoken);
	});

	it('cuts a long answer at a sentence end beyond 200, else at 600 with an ellipsis', () => {
		const at450 = 'a'.repeat(450) + '.' + 'b'.repeat(549);
		expect(at450.length).toBe(1000);
		expect(speakableText(at450)).toBe(at450.slice(0, 451));

		const at150 = 'a'.repeat(150) + '.' + 'b'.repeat(849);
		expect(speakableText(at150)).toBe(at150.slice(0, 600) + '…');

		const at600 = 'a'.repeat(600) + '.' + 'b'.repeat(99);
		expect(speakableText(at600)).toBe(at600.slice(0, 601));

		const short = 'x'.repeat(600);
		expect(speakableText(short)).toBe(short);
	});
});

describe('conversation rules', () => {
	it('transcribes recordings of 1000 bytes and more', () => {
		expect(recordingLongEnough(900)).toBe(false);
		expect(recordingLongEnough(999)).toBe(false);
		expect(recordingLongEnough(1000)).toBe(true);
	});

	it.each([
		['a', null],
		['  a  ', null],
		['', null],
		[null, null],
		['ja', 'ja'],
		['  Wie spät ist es?  ', 'Wie spät ist es?']
	])('transcript %j is sent as %j', (answer, sent) => {
		expect(acceptedTranscript(answer)).toBe(sent);
	});

	it('speaks the newest assistant text, an earlier one when the run wrote none', () => {
		expect(latestAnswer([])).toBeNull();
		expect(latestAnswer([msg('user', 'Frage'), msg('system', 'Hinweis')])).toBeNull();
		const list = [msg('assistant', ' Erste Antwort '), msg('user', 'Noch was?'), msg('assistant', '  \n')];
		expect(latestAnswer(list)).toBe('Erste Antwort');
		expect(latestAnswer([...list, msg('assistant', 'Zweite')])).toBe('Zweite');
	});

	it('keeps the six newest log entries and cuts shown texts at 120', () => {
		let log = withLogEntry([], 'user', 'eins', new Date(2026, 0, 1, 14, 5));
		expect(log).toEqual([{ role: 'user', text: 'eins', time: '14:05' }]);
		for (let i = 2; i <= 8; i++) log = withLogEntry(log, i % 2 ? 'user' : 'assistant', `n${i}`, new Date());
		expect(log.map((e) => e.text)).toEqual(['n3', 'n4', 'n5', 'n6', 'n7', 'n8']);
		expect(shownLogText('x'.repeat(120))).toBe('x'.repeat(120));
		expect(shownLogText('x'.repeat(121))).toBe('x'.repeat(120) + '…');
	});

	const status = (w: boolean, p: boolean): VoiceAvailability => ({
		whisper_available: w,
		piper_available: p,
		whisper_model: w ? '/m/ggml-base.bin' : 'Nicht gefunden',
		piper_model: p ? '/m/de.onnx' : 'Nicht gefunden',
		openai_available: false
	});

	it.each([
		[status(true, true), true, ''],
		[status(false, false), false, 'Whisper nicht verfügbar. Modell: Nicht gefunden'],
		[status(false, true), false, 'Whisper nicht verfügbar. Modell: Nicht gefunden'],
		[status(true, false), false, 'Piper-TTS nicht verfügbar. Modell: Nicht gefunden']
	])('availability %o: ready %s, %j', (s, ready, text) => {
		expect(isReady(s)).toBe(ready);
		expect(notReadyText(s)).toBe(text);
	});

	it('work of an ended conversation never carries on into a new one', () => {
		const g = new Generations();
		const first = g.start();
		expect(g.live(first)).toBe(true);
		g.end();
		expect(g.live(first)).toBe(false);
		const second = g.start();
		expect(g.live(second)).toBe(true);
		// A transcript of the first conversation arriving now is dropped.
		expect(g.live(first)).toBe(false);
		g.end();
		expect(g.live(second)).toBe(false);
	});
});
