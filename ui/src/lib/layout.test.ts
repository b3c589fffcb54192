import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import { captureConsole, installFakeBridge, messageRecord, type FakeBridge } from './testing';

type Stores = typeof import('./stores');
type Layout = typeof import('./layout');

let bridge: FakeBridge;
let S: Stores;
let L: Layout;
let logs: ReturnType<typeof captureConsole>;

const session = {
	id: 's1',
	title: 'Session 5.3.2026 09:05',
	claude_session_id: null,
	message_count: 4,
	token_input: 1500,
	token_output: 300,
	cost_usd: 0.25,
	updated_at: '2026-03-05T09:05:00+01:00'
};

const sticky = {
	loaded: true,
	entries: 3,
	estimated_tokens: 420,
	has_user_info: true,
	has_project: false,
	credentials_count: 1,
	rules_count: 2
};

const record = messageRecord;

beforeEach(async () => {
	vi.resetModules();
	bridge = installFakeBridge();
	logs = captureConsole();
	S = await import('./stores');
	L = await import('./layout');
	bridge.answers.set('load_monitor_events', () => []);
	bridge.answers.set('get_current_version', () => '20260421-1018');
	bridge.answers.set('get_current_model', () => 'claude-opus-4-1-20250805');
	bridge.answers.set('get_agent_mode', () => 'handlanger');
	bridge.answers.set('init_sticky_context', () => sticky);
	bridge.answers.set('get_active_session', () => session);
	bridge.answers.set('load_messages', () => [record('m1', 'eins'), record('m2', 'zwei')]);
});

afterEach(async () => {
	(await import('./events')).cleanupEventListeners();
	vi.unstubAllGlobals();
	vi.restoreAllMocks();
});

function commands() {
	return bridge.calls.map(([cmd]) => cmd);
}

describe('start-up', () => {
	it('asks for the active session while subscribing, then loads version, model, mode, sticky context and the messages', async () => {
		let version = '';
		await L.startUp((v) => (version = v));
		expect(commands()).toEqual([
			'get_active_session',
			'load_monitor_events',
			'get_current_version',
			'get_current_model',
			'get_agent_mode',
			'init_sticky_context',
			'load_messages'
		]);
		expect(bridge.listened().length).toBe(19);
		expect(version).toBe('20260421-1018');
		expect(get(S.currentModel)).toBe('claude-opus-4-1-20250805');
		expect(get(S.agentMode)).toBe('handlanger');
		expect(get(S.stickyContextInfo)).toEqual({
			loaded: true,
			entries: 3,
			estimatedTokens: 420,
			hasUserInfo: true,
			hasProject: false,
			credentialsCount: 1,
			rulesCount: 2
		});
		expect(get(S.currentSessionId)).toBe('s1');
		expect(get(S.sessionStats)).toEqual({ totalTokensIn: 1500, totalTokensOut: 300, totalCost: 0.25, messageCount: 4 });
		expect(bridge.callsOf('load_messages')).toEqual([{ sessionId: 's1', limit: 50 }]);
		expect(get(S.messages).map((m) => m.content)).toEqual(['eins', 'zwei']);
		expect(get(S.contextUsage).inputTokens).toBe(0);
		expect(logs.log).toContain('📌 Sticky Context geladen: 3 Einträge, ~420 Token');
		expect(logs.log).toContain('📂 Lade aktive Session: Session 5.3.2026 09:05');
		expect(logs.log).toContain('💬 2 Nachrichten geladen');
	});

	it('shows the session before slow steps answer: the sticky context and the version wait for no one', async () => {
		let answerSticky: (value: unknown) => void = () => {};
		let answerVersion: (value: unknown) => void = () => {};
		bridge.answers.set('init_sticky_context', () => new Promise((r) => (answerSticky = r)));
		bridge.answers.set('get_current_version', () => new Promise((r) => (answerVersion = r)));
		let version = '';
		let finished = false;
		const started = L.startUp((v) => (version = v)).then(() => (finished = true));
		await vi.waitFor(() => expect(get(S.messages).map((m) => m.content)).toEqual(['eins', 'zwei']));
		expect([finished, version, get(S.stickyContextInfo)]).toEqual([false, '', null]);
		answerSticky(sticky);
		answerVersion('20260421-1018');
		await started;
		expect([version, get(S.stickyContextInfo)?.entries]).toEqual(['20260421-1018', 3]);
	});

	it('stops silently when the subscriptions fail', async () => {
		bridge.listen = () => Promise.reject('Command shell:event.listen not allowed by ACL');
		let version = '';
		await L.startUp((v) => (version = v));
		expect(commands()).toEqual(['get_active_session', 'load_monitor_events']);
		expect(version).toBe('');
		expect(get(S.currentSessionId)).toBe(null);
		expect([get(S.currentModel), get(S.isProcessing), get(S.sessionStats).messageCount]).toEqual(['', false, 0]);
		expect(logs.warn).toEqual([]);
	});

	it('goes on past each failed step with its warning, keeping the initial values', async () => {
		for (const cmd of ['get_current_version', 'get_current_model', 'get_agent_mode', 'init_sticky_context', 'get_active_session']) {
			bridge.answers.set(cmd, () => {
				throw `${cmd} fehlgeschlagen`;
			});
		}
		let version = '';
		await L.startUp((v) => (version = v));
		expect(version).toBe('dev');
		expect([get(S.currentModel), get(S.agentMode), get(S.stickyContextInfo), get(S.currentSessionId)]).toEqual(['', 'solo', null, null]);
		// The session's answer is asked for first and may be read first.
		expect([...logs.warn].sort()).toEqual([
			'Aktive Session konnte nicht geladen werden: get_active_session fehlgeschlagen',
			'App-Version konnte nicht geladen werden: get_current_version fehlgeschlagen',
			'Modell konnte nicht geladen werden: get_current_model fehlgeschlagen',
			'Agent-Modus konnte nicht geladen werden: get_agent_mode fehlgeschlagen',
			'Sticky Context konnte nicht geladen werden: init_sticky_context fehlgeschlagen'
		].sort());
	});

	it('empty answers change nothing: no session, no messages, no model or mode, sticky context not loaded', async () => {
		bridge.answers.set('get_current_model', () => '');
		bridge.answers.set('get_agent_mode', () => '');
		bridge.answers.set('init_sticky_context', () => ({ ...sticky, loaded: false }));
		bridge.answers.set('get_active_session', () => null);
		await L.startUp(() => {});
		expect(commands()).not.toContain('load_messages');
		expect([get(S.currentModel), get(S.agentMode), get(S.stickyContextInfo)?.loaded]).toEqual(['', 'solo', false]);
		expect(get(S.sessionStats)).toEqual({ totalTokensIn: 0, totalTokensOut: 0, totalCost: 0, messageCount: 0 });
		expect(logs.log.some((l) => l.startsWith('📌'))).toBe(false);

		bridge.answers.set('get_active_session', () => session);
		bridge.answers.set('load_messages', () => []);
		S.addMessage('system', 'bleibt');
		await L.startUp(() => {});
		expect(get(S.messages).map((m) => m.content)).toEqual(['bleibt']);
		expect(get(S.currentSessionId)).toBe('s1');
	});

	it('a session whose messages fail to load keeps its id and totals', async () => {
		bridge.answers.set('load_messages', () => {
			throw 'no such table: messages';
		});
		await L.startUp(() => {});
		expect([get(S.currentSessionId), get(S.sessionStats).messageCount, get(S.messages)]).toEqual(['s1', 4, []]);
		expect(logs.warn).toEqual(['Aktive Session konnte nicht geladen werden: no such table: messages']);
	});

	it('ends after the subscriptions when the layout went away meanwhile', async () => {
		await L.startUp(
			() => {},
			() => false
		);
		expect(commands()).toEqual(['get_active_session', 'load_monitor_events']);
		expect(get(S.currentSessionId)).toBe(null);
	});
});

describe('stop action', () => {
	function busyWithQueue() {
		S.isProcessing.set(true);
		S.addMessage('user', 'gesendet');
		S.messages.update((l) => [...l, { id: 'q', role: 'user', content: 'wartet', timestamp: new Date(), queued: true }]);
		S.messageQueue.set(['wartet']);
	}

	it('stops the agents, drops the queue and ends the working state', async () => {
		busyWithQueue();
		await L.stopAction();
		expect(commands()).toEqual(['stop_all_agents']);
		expect([get(S.isProcessing), get(S.messageQueue), get(S.messages).map((m) => m.content)]).toEqual([false, [], ['gesendet']]);
	});

	it('does the same when the native side fails, and shows the error below the title bar', async () => {
		busyWithQueue();
		bridge.answers.set('stop_all_agents', () => {
			throw 'Bridge nicht gestartet';
		});
		await L.stopAction();
		expect([get(S.isProcessing), get(S.messageQueue), get(S.messages).length]).toEqual([false, [], 1]);
		expect(logs.error).toEqual(['Fehler beim Stoppen: Bridge nicht gestartet']);
		const F = await import('./failure');
		expect(F.failureText(get(F.failureAt(L.WINDOW))!)).toBe('Agents stoppen fehlgeschlagen: Bridge nicht gestartet');
	});

	// Escape closes what is open on top and travels no further; only with
	// nothing open does it stop a working agent.
	it.each([
		// key, agent working, open on top, taken by a handler on the way, stops, closes
		['Escape', true, 'nothing', false, true, false],
		['Escape', false, 'nothing', false, false, false],
		['Enter', true, 'nothing', false, false, false],
		['Escape', true, 'dialog', false, false, true],
		['Escape', false, 'dialog', false, false, true],
		['Escape', true, 'palette', true, false, false],
		['Escape', false, 'palette', true, false, false],
		['Escape', true, 'edit', true, false, false],
		['Enter', true, 'dialog', false, false, false]
	])('%s, working %s, %s open (taken on the way: %s): stops %s, closes %s', async (key, busy, what, taken, stops, closes) => {
		const E = await import('$lib/escape');
		S.isProcessing.set(busy);
		let closed = 0;
		const release = what === 'nothing' ? () => {} : E.holdEscape(() => closed++);
		let prevented = taken;
		const e = {
			key,
			get defaultPrevented() {
				return prevented;
			},
			preventDefault: () => (prevented = true)
		};
		await L.onKey(e);
		expect(commands()).toEqual(stops ? ['stop_all_agents'] : []);
		expect(closed).toBe(closes ? 1 : 0);
		expect(prevented).toBe(taken || closes);
		release();
		expect(E.escapeHolders()).toBe(0);
	});

	it('Escape closes the one opened last first, then the next, then stops', async () => {
		const E = await import('$lib/escape');
		S.isProcessing.set(true);
		const order: string[] = [];
		E.holdEscape(() => order.push('dialog'));
		E.holdEscape(() => order.push('palette'));
		const press = () => L.onKey({ key: 'Escape', defaultPrevented: false, preventDefault: () => {} });
		await press();
		await press();
		expect(order).toEqual(['palette', 'dialog']);
		expect(commands()).toEqual([]);
		await press();
		expect(commands()).toEqual(['stop_all_agents']);
	});

	it('a failed presentation window shows below the title bar, in German', async () => {
		bridge.answers.set('presentation_open', () => {
			throw 'Command presentation_open not found';
		});
		L.openPresentation();
		await vi.waitFor(() => expect(logs.error.length).toBe(1));
		expect(logs.error[0]).toBe('Präsentations-Fenster konnte nicht geöffnet werden: Command presentation_open not found');
		const F = await import('./failure');
		expect(F.failureText(get(F.failureAt(L.WINDOW))!)).toBe(
			'Präsentations-Fenster öffnen fehlgeschlagen: Befehl presentation_open ist unbekannt'
		);
	});
});

describe('footer forms', () => {
	it.each([
		[0, 'ok'],
		[60, 'ok'],
		[61, 'warning'],
		[80, 'warning'],
		[81, 'danger'],
		[125, 'danger']
	])('%d%% context is %s', (percent, level) => {
		expect(L.contextLevel(percent)).toBe(level);
	});

	it.each([
		['solo', null],
		['', null],
		[null, null],
		['toString', null],
		['handlanger', { label: '👷 Handlanger', color: '#f59e0b' }],
		['experten', { label: '🎓 Experten', color: '#a855f7' }],
		['auto', { label: '🤖 Auto', color: '#06b6d4' }]
	])('mode %j shows %j', (mode, badge) => {
		expect(L.modeBadge(mode)).toEqual(badge);
	});
});
