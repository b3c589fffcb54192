// Every failed action of the chat shows in one place, the note above the
// input: what was tried, then the native text. None adds a line to the
// conversation, and the console keeps its line.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import { captureConsole, installFakeBridge, settle, type FakeBridge } from '$lib/testing';
import type { PageMessage } from '$lib/stores';

type Stores = typeof import('$lib/stores');
type Failure = typeof import('$lib/failure');

let bridge: FakeBridge;
let S: Stores;
let F: Failure;
let logs: ReturnType<typeof captureConsole>;

beforeEach(async () => {
	vi.resetModules();
	bridge = installFakeBridge();
	logs = captureConsole();
	S = await import('$lib/stores');
	F = await import('$lib/failure');
	bridge.answers.set('create_session', () => ({ id: 'sess-1', title: 'x' }));
	bridge.answers.set('send_message', () => 'Nachricht gesendet. Antwort folgt über Events.');
	bridge.answers.set('save_message', () => null);
	bridge.answers.set('truncate_messages', () => 0);
	bridge.answers.set('get_available_models', () => [{ id: 'haiku', name: 'Claude Haiku', description: '' }]);
});

afterEach(() => {
	vi.unstubAllGlobals();
	vi.restoreAllMocks();
});

const reject = (text: string) => () => Promise.reject(text);

const question = (): PageMessage => ({ id: 'u1', role: 'user', content: 'Frage', timestamp: new Date(1) });
const answer = (): PageMessage => ({ id: 'a1', role: 'assistant', content: 'Antwort', timestamp: new Date(2) });

async function typed(text: string) {
	S.currentInput.set(text);
	await (await import('./dispatch')).sendInput();
}

interface Case {
	what: string;
	failing: [string, () => unknown];
	session: boolean;
	act: () => Promise<unknown>;
	note: string;
	logged: string;
	// The conversation afterwards, as role:content.
	chat: string[];
	// Whether the agent works afterwards: only a failed write leaves the send.
	working?: boolean;
}

const CASES: Case[] = [
	{
		what: 'a session that cannot be created',
		failing: ['create_session', reject('disk I/O error')],
		session: false,
		act: () => typed('Hallo'),
		note: 'Session erstellen fehlgeschlagen: disk I/O error',
		logged: 'Session-Erstellung fehlgeschlagen: disk I/O error',
		chat: []
	},
	{
		what: 'a question that cannot be sent',
		failing: ['send_message', reject('Bridge nicht gestartet')],
		session: true,
		act: () => typed('Hallo'),
		note: 'Nachricht senden fehlgeschlagen: Bridge nicht gestartet',
		logged: 'Fehler beim Senden: Bridge nicht gestartet',
		chat: ['user:Frage', 'assistant:Antwort', 'user:Hallo']
	},
	{
		what: 'a native text in English',
		failing: ['send_message', reject('Command send_message not found')],
		session: true,
		act: () => typed('Hallo'),
		note: 'Nachricht senden fehlgeschlagen: Befehl send_message ist unbekannt',
		logged: 'Fehler beim Senden: Command send_message not found',
		chat: ['user:Frage', 'assistant:Antwort', 'user:Hallo']
	},
	{
		what: 'an edited question that cannot be sent',
		failing: ['send_message', reject('kaputt')],
		session: true,
		act: async () => (await import('./dispatch')).editAndSend('u1', ' Neue Frage '),
		note: 'Bearbeitete Nachricht senden fehlgeschlagen: kaputt',
		logged: 'Fehler beim Senden: kaputt',
		chat: ['user:Neue Frage']
	},
	{
		what: 'an edit whose cut the store refuses',
		failing: ['truncate_messages', reject('database is locked')],
		session: true,
		act: async () => (await import('./dispatch')).editAndSend('u1', 'Neue Frage'),
		note: 'Nachricht bearbeiten fehlgeschlagen: database is locked',
		logged: 'Nachricht bearbeiten fehlgeschlagen: database is locked',
		chat: ['user:Frage', 'assistant:Antwort']
	},
	{
		what: 'a regeneration that cannot be sent',
		failing: ['send_message', reject('kaputt')],
		session: true,
		act: async () => (await import('./dispatch')).regenerate('a1'),
		note: 'Antwort neu generieren fehlgeschlagen: kaputt',
		logged: 'Fehler beim Regenerieren: kaputt',
		chat: ['user:Frage']
	},
	{
		what: 'a question that cannot be stored',
		failing: ['save_message', reject('database is locked')],
		session: true,
		act: () => typed('Hallo'),
		note: 'Nachricht „Hallo“ speichern fehlgeschlagen: database is locked – nach einem Neustart fehlt sie',
		logged: 'Fehler beim Speichern der Nachricht: database is locked',
		chat: ['user:Frage', 'assistant:Antwort', 'user:Hallo'],
		working: true
	},
	{
		what: '"/model" without the list of models',
		failing: ['get_available_models', reject('Bridge nicht erreichbar')],
		session: true,
		act: () => typed('/model haiku'),
		note: 'Modelle laden fehlgeschlagen: Bridge nicht erreichbar',
		logged: 'Modelle konnten nicht geladen werden: Bridge nicht erreichbar',
		chat: ['user:Frage', 'assistant:Antwort']
	},
	{
		what: '"/model" refused by the native side',
		failing: ['set_model', reject('Bridge nicht erreichbar')],
		session: true,
		act: () => typed('/model haiku'),
		note: 'Modell wechseln fehlgeschlagen: Bridge nicht erreichbar',
		logged: 'Modell-Wechsel fehlgeschlagen: Bridge nicht erreichbar',
		chat: ['user:Frage', 'assistant:Antwort']
	},
	{
		what: 'a compacting that fails',
		failing: ['compact_session', reject('database is locked')],
		session: true,
		act: async () => (await import('./dialogs')).compactSession('sess-1', []),
		note: 'Compacting fehlgeschlagen: database is locked',
		logged: 'Compacting fehlgeschlagen: database is locked',
		chat: ['user:Frage', 'assistant:Antwort']
	},
	{
		what: 'a quick action whose command fails',
		failing: ['chat_window_open', reject('kein Fenster')],
		session: true,
		act: async () => {
			const Q = await import('./quickActions');
			await Q.runAction(Q.ACTIONS.find((a) => a.id === 'detach-chat')!, Q.executeInChat);
		},
		note: 'Quick-Action „Chat herauslösen“ fehlgeschlagen: kein Fenster',
		logged: "Quick-Action 'detach-chat' fehlgeschlagen: kein Fenster",
		chat: ['user:Frage', 'assistant:Antwort']
	},
	{
		what: 'the voice check',
		failing: ['check_voice_availability', reject('whisper fehlt')],
		session: true,
		act: async () => {
			const Q = await import('./quickActions');
			await Q.executeInChat(Q.ACTIONS.find((a) => a.id === 'voice-check')!);
		},
		note: 'Voice-Check fehlgeschlagen: whisper fehlt',
		logged: 'Voice-Check fehlgeschlagen: whisper fehlt',
		chat: ['user:Frage', 'assistant:Antwort']
	}
];

describe('failed chat actions', () => {
	it.each(CASES.map((c) => [c.what, c] as const))('%s shows above the input, not in the conversation', async (_what, c) => {
		if (c.session) {
			S.currentSessionId.set('sess-1');
			S.messages.set([question(), answer()]);
		}
		const note = F.failureAt('chat');
		bridge.answers.set(...c.failing);
		await c.act();
		await settle();
		expect(get(note) && F.failureText(get(note)!)).toBe(c.note);
		expect(logs.error).toContain(c.logged);
		expect(get(S.messages).map((m) => `${m.role}:${m.content}`)).toEqual(c.chat);
		expect(get(S.isProcessing)).toBe(c.working ?? false);
	});

	it('a later failure replaces the note; dismissing it leaves the chat as it was', async () => {
		S.currentSessionId.set('sess-1');
		const note = F.failureAt('chat');
		bridge.answers.set('send_message', reject('eins'));
		await typed('A');
		bridge.answers.set('send_message', reject('zwei'));
		await typed('B');
		expect(F.failureText(get(note)!)).toBe('Nachricht senden fehlgeschlagen: zwei');
		F.dismissFailure('chat');
		expect(get(note)).toBeNull();
		expect(get(S.messages).map((m) => m.content)).toEqual(['A', 'B']);
	});
});
