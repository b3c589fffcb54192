import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import { captureConsole, installFakeBridge, settle, type FakeBridge } from './testing';

type Stores = typeof import('./stores');
type Events = typeof import('./events');
type Agents = typeof import('./events/agents');

let bridge: FakeBridge;
let S: Stores;
let E: Events;
let G: Agents;

beforeEach(async () => {
	vi.resetModules();
	bridge = installFakeBridge();
	captureConsole();
	S = await import('./stores');
	E = await import('./events');
	G = await import('./events/agents');
	bridge.answers.set('load_monitor_events', () => []);
	await E.initEventListeners();
});

afterEach(() => {
	E.cleanupEventListeners();
	vi.unstubAllGlobals();
	vi.restoreAllMocks();
});

describe('bridge-ended', () => {
	it('leaves the working state, closes the open answer and says why in the chat', async () => {
		bridge.deliver('agent-started', { id: 'a1' });
		bridge.deliver('claude-text', { text: 'halb' });
		bridge.deliver('tool-start', { id: 't1', tool: 'Bash' });
		await settle();
		expect(get(S.isProcessing)).toBe(true);

		bridge.deliver('bridge-ended', { lines: ['Fehler: Login fehlgeschlagen'] });
		await settle();
		expect([get(S.isProcessing), get(S.processingPhase), get(S.currentTool)]).toEqual([false, 'idle', null]);
		expect(get(S.agents).map((a) => a.status)).toEqual(['stopped']);
		// Late text has no open answer to go to.
		bridge.deliver('claude-text', { text: ' verspätet' });
		await settle();
		const shown = get(S.messages).map((m) => [m.role, m.content]);
		expect(shown).toEqual([
			['assistant', 'halb'],
			[
				'system',
				'⚠️ Die Agent-Bridge wurde beendet. Die nächste Nachricht startet sie neu.\n\n' +
					'Letzte Meldungen der Bridge:\nFehler: Login fehlgeschlagen'
			]
		]);
	});

	it.each([
		[{ lines: [] }, '⚠️ Die Agent-Bridge wurde beendet. Die nächste Nachricht startet sie neu.'],
		[null, '⚠️ Die Agent-Bridge wurde beendet. Die nächste Nachricht startet sie neu.'],
		[{ lines: 'x' }, '⚠️ Die Agent-Bridge wurde beendet. Die nächste Nachricht startet sie neu.'],
		[{ lines: [3, 'a', 'b'] }, '⚠️ Die Agent-Bridge wurde beendet. Die nächste Nachricht startet sie neu.\n\nLetzte Meldungen der Bridge:\na\nb']
	])('text for %j', (payload, text) => {
		expect(G.bridgeEndedText(payload)).toBe(text);
	});
});
