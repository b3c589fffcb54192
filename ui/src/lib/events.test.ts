import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import { captureConsole, held, installFakeBridge, settle, type FakeBridge } from './testing';

type Stores = typeof import('./stores');
type Events = typeof import('./events');
type Answer = typeof import('./events/answer');
type Monitor = typeof import('./events/monitor');
type Hints = typeof import('./events/hints');

let bridge: FakeBridge;
let S: Stores;
let E: Events;
let A: Answer;
let M: Monitor;
let H: Hints;
let logs: ReturnType<typeof captureConsole>;

const ALL_EVENTS = [
	'bridge-ready',
	'session-created',
	'agent-started',
	'agent-stopped',
	'all-stopped',
	'subagent-started',
	'subagent-stopped',
	'tool-start',
	'tool-end',
	'claude-text',
	'claude-result',
	'agents-stopped',
	'mode-changed',
	'monitor',
	'bridge-ended',
	'claude-text-reset',
	'claude-retry',
	'session-reset',
	'notice'
];

// The commands that store something or set something off on the native side.
const EFFECTS = [
	'save_message',
	'set_claude_session_id',
	'update_session_stats',
	'fire_hook',
	'detect_issue',
	'track_error',
	'auto_save_error_pattern',
	'set_error_kb_pattern',
	'save_monitor_event',
	'get_session_hints'
];

beforeEach(async () => {
	vi.resetModules();
	bridge = installFakeBridge();
	logs = captureConsole();
	S = await import('./stores');
	E = await import('./events');
	A = await import('./events/answer');
	M = await import('./events/monitor');
	H = await import('./events/hints');
	bridge.answers.set('load_monitor_events', () => []);
	bridge.answers.set('get_tool_hints', () => []);
	await E.initEventListeners();
	bridge.calls.length = 0;
	logs.log.length = 0;
});

afterEach(() => {
	E.cleanupEventListeners();
	vi.unstubAllGlobals();
	vi.restoreAllMocks();
});

async function send(...events: [string, unknown?][]) {
	for (const [name, payload] of events) bridge.deliver(name, payload);
	await settle();
}

function called(cmd: string) {
	return bridge.callsOf(cmd);
}

function effects() {
	return bridge.calls.filter(([cmd]) => EFFECTS.includes(cmd)).map(([cmd]) => cmd);
}

function contents() {
	return get(S.messages).map((m) => m.content);
}

describe('subscriptions', () => {
	it('asks for every subscription and the monitor events at once, without waiting for an answer; once each', async () => {
		E.cleanupEventListeners();
		expect(bridge.listened()).toEqual([]);
		const order: string[] = [];
		const answers: (() => void)[] = [];
		const listen = bridge.listen.bind(bridge);
		bridge.listen = (event, handler) => {
			order.push(event);
			return new Promise((resolve) => answers.push(() => resolve(listen(event, handler))));
		};
		const load = held<unknown[]>();
		bridge.answers.set('load_monitor_events', () => {
			order.push('load');
			return load.answer({});
		});
		const init = E.initEventListeners();
		await settle();
		// All asked for, none answered yet.
		expect([...order].sort()).toEqual(['load', ...ALL_EVENTS].sort());
		expect(bridge.listened()).toEqual([]);
		answers.splice(0).forEach((a) => a());
		load.release([]);
		await init;
		expect(bridge.listened()).toEqual(ALL_EVENTS);

		bridge.listen = listen;
		bridge.answers.set('load_monitor_events', () => []);
		await E.initEventListeners();
		expect(bridge.listened()).toEqual(ALL_EVENTS);
		expect(called('load_monitor_events')).toEqual([{ limit: 500 }, { limit: 500 }]);
		expect(logs.log.filter((l) => !l.startsWith('📊'))).toEqual([
			'🎧 Initialisiere Event-Listener...',
			'✅ Event-Listener initialisiert',
			'🎧 Initialisiere Event-Listener...',
			'✅ Event-Listener initialisiert'
		]);
	});

	it('a monitor record that arrives while the stored ones are read stays, after them', async () => {
		E.cleanupEventListeners();
		const load = held<unknown[]>();
		bridge.answers.set('load_monitor_events', load.answer);
		const init = E.initEventListeners();
		await settle();
		bridge.deliver('monitor', { type: 'tool', summary: 'neu' });
		load.release([{ id: 'alt', event_type: 'api', summary: 'alt', details: '{}', timestamp: '2026-01-01T08:00:00Z', agent_id: null, session_id: null, duration_ms: null, error: null }]);
		await init;
		expect(get(S.monitorEvents).map((e) => e.summary)).toEqual(['alt', 'neu']);
	});

	it('a failed subscription ends the start-up and keeps those already made', async () => {
		E.cleanupEventListeners();
		const listen = bridge.listen.bind(bridge);
		bridge.listen = (event, handler) =>
			event === 'tool-start' ? Promise.reject('Command shell:event.listen not allowed by ACL') : listen(event, handler);
		await expect(E.initEventListeners()).rejects.toBe('Command shell:event.listen not allowed by ACL');
		expect(bridge.listened()).toEqual(ALL_EVENTS.filter((e) => e !== 'tool-start'));
		E.cleanupEventListeners();
		expect(bridge.listened()).toEqual([]);
	});

	it('a clean-up while subscribing leaves nothing subscribed', async () => {
		E.cleanupEventListeners();
		const load = held<unknown[]>();
		bridge.answers.set('load_monitor_events', load.answer);
		const init = E.initEventListeners();
		E.cleanupEventListeners();
		load.release([]);
		await init;
		expect(bridge.listened()).toEqual([]);
	});

	it('a payload of the wrong shape is read as missing fields and never ends the page', async () => {
		for (const name of ALL_EVENTS) for (const payload of [null, 5, 'x', [1], { id: 7, text: 3, tokens: 'x' }]) bridge.deliver(name, payload);
		await settle();
		expect(logs.error).toEqual([]);
		expect(get(S.agents).length).toBeGreaterThan(0);
	});
});

describe('agents and the open answer', () => {
	it('agent-started adds the agent and opens an empty answer', async () => {
		await send(['agent-started', { id: 'a1', type: 'Main Agent', task: 'Aufgabe', model: 'opus' }], ['agent-started', {}]);
		const [first, second] = get(S.agents);
		expect(first).toMatchObject({ id: 'a1', type: 'main', task: 'Aufgabe', model: 'opus', status: 'active', depth: 0 });
		expect(second).toMatchObject({ type: 'main', task: 'Verarbeite...' });
		expect(second.id).toMatch(/^[0-9a-f-]{36}$/);
		expect([get(S.isProcessing), get(S.processingPhase)]).toEqual([true, 'thinking']);
		// The first answer got no text before the second opened: it leaves
		// the chat rather than stay an empty bubble.
		expect(get(S.messages).map((m) => [m.role, m.content, m.agentId])).toEqual([['assistant', '', second.id]]);
		expect(logs.log[0]).toBe('🤖 Agent gestartet: a1 Main Agent');
	});

	it('text before any agent-started, or after the answer was closed, is dropped', async () => {
		await send(['claude-text', { text: 'früh' }]);
		expect(get(S.messages)).toEqual([]);
		expect(get(S.processingPhase)).toBe('streaming');

		for (const close of [
			['agent-stopped', { id: 'a1' }],
			['all-stopped'],
			['agents-stopped']
		] as [string, unknown?][]) {
			await send(['agent-started', { id: 'a1' }], ['claude-text', { text: 'drin' }], close, ['claude-text', { text: 'spät' }]);
		}
		expect(contents()).toEqual(['drin', 'drin', 'drin']);
	});

	it('a second answer takes the later text; the first keeps what it had', async () => {
		await send(
			['agent-started', { id: 'a1' }],
			['claude-text', { text: 'eins ' }],
			['agent-started', { id: 'a2' }],
			['claude-text', { text: 'zwei' }],
			['claude-text', {}]
		);
		expect(contents()).toEqual(['eins ', 'zwei']);
	});

	it('pieces that arrive together change the list once; any other event sees the text before it', async () => {
		await send(['agent-started', { id: 'a' }]);
		const lists: string[][] = [];
		const end = S.messages.subscribe((l) => lists.push(l.map((m) => m.content)));
		lists.length = 0;
		for (let i = 0; i < 100; i++) bridge.deliver('claude-text', { text: 'x' });
		expect(lists).toEqual([]); // nothing drawn yet within the same frame
		await settle();
		expect(lists).toEqual([['x'.repeat(100)]]);

		lists.length = 0;
		bridge.deliver('claude-text', { text: 'Ende' });
		bridge.deliver('agent-stopped', { id: 'a' });
		bridge.deliver('claude-text', { text: 'zu spät' });
		expect(lists[0]).toEqual(['x'.repeat(100) + 'Ende']);
		await settle();
		end();
		expect(contents()).toEqual(['x'.repeat(100) + 'Ende']);
	});

	it('a burst larger than a frame draws is revealed over the next frames, each up to a line end; another event shows all', async () => {
		await send(['agent-started', { id: 'a' }]);
		const frames: (() => void)[] = [];
		vi.stubGlobal('requestAnimationFrame', (f: () => void) => frames.push(f));
		try {
			// Two and a half frames' worth, in lines of a hundred characters.
			const burst = `${'x'.repeat(99)}\n`.repeat((5 * A.REVEAL_PER_FRAME) / 200);
			bridge.deliver('claude-text', { text: burst });
			const shown: string[] = [];
			while (frames.length > 0) {
				frames.shift()!();
				shown.push(contents()[0]);
			}
			expect(shown.map((s) => s.length)).toEqual([A.REVEAL_PER_FRAME, 2 * A.REVEAL_PER_FRAME, burst.length]);
			expect(shown.every((s) => burst.startsWith(s) && s.endsWith('\n'))).toBe(true);

			// The next burst goes on from what is shown, not from the start.
			bridge.deliver('claude-text', { text: burst });
			frames.shift()!();
			expect(contents()[0]).toHaveLength(burst.length + A.REVEAL_PER_FRAME);
			bridge.deliver('agent-stopped', { id: 'a' });
			expect(contents()).toEqual([burst + burst]);
			// A frame asked for before the stop changes nothing.
			frames.splice(0).forEach((f) => f());
			expect(contents()).toEqual([burst + burst]);
		} finally {
			vi.unstubAllGlobals();
		}
	});

	it.each([
		['fits the allowance', 'abc\ndef', 0, 10, 7],
		['ends after the last line feed within it', 'ab\ncd\nefgh', 0, 8, 6],
		['goes on from what is shown', 'ab\ncd\nefgh\nij', 6, 5, 11],
		['a line without a feed is cut at the allowance', 'abcdefgh', 2, 4, 6],
		['never between the halves of a pair', 'abc😀def', 0, 4, 3]
	])('reveal end: %s', (_name, text, shown, allowance, end) => {
		expect(A.revealEnd(text, shown, allowance)).toBe(end);
	});

	it("a sub-agent's stop leaves the main answer open", async () => {
		await send(
			['agent-started', { id: 'main' }],
			['subagent-started', { id: 'sub', parentAgentId: 'main', type: 'Explore', depth: 9 }],
			['claude-text', { text: 'Teil 1, ' }],
			['agent-stopped', { id: 'sub' }],
			['claude-text', { text: 'Teil 2' }]
		);
		expect(contents()).toEqual(['Teil 1, Teil 2']);
		expect(get(S.isProcessing)).toBe(true);

		await send(['claude-result', { text: 'x' }]);
		expect(called('save_message')).toEqual([]); // no session yet
		await send(['agent-stopped', { id: 'main' }], ['claude-text', { text: '!' }]);
		expect(contents()).toEqual(['Teil 1, Teil 2']);
		expect(get(S.isProcessing)).toBe(false);
	});

	it('agent-stopped clears the working state only when no agent is active any more', async () => {
		await send(['agent-started', { id: 'a' }], ['agent-started', { id: 'b' }], ['agent-stopped', { id: 'a' }]);
		expect(get(S.agents).map((x) => x.status)).toEqual(['stopped', 'active']);
		expect(get(S.isProcessing)).toBe(true);
		await send(['agent-stopped', { id: 'b' }]);
		expect(get(S.isProcessing)).toBe(false);
	});

	it('all-stopped and agents-stopped end everything but keep the tool calls made', async () => {
		for (const [name, line] of [
			['all-stopped', '⏹️ Alle Agents gestoppt'],
			['agents-stopped', '🛑 STOPP-Signal empfangen']
		]) {
			await send(['agent-started', { id: 'a' }], ['subagent-started', { id: 's', parentAgentId: 'a' }], ['tool-start', { id: 't', tool: 'Bash' }]);
			logs.log.length = 0;
			await send([name]);
			expect(logs.log).toEqual([line]);
			expect(get(S.agents).every((x) => x.status === 'stopped')).toBe(true);
			expect([get(S.isProcessing), get(S.currentTool), get(S.processingPhase)]).toEqual([false, null, 'idle']);
			expect(get(S.allToolCalls).length).toBe(name === 'all-stopped' ? 1 : 2);
		}
	});

	it('subagents hang below their parent and open no answer', async () => {
		await send(
			['agent-started', { id: 'm' }],
			['subagent-started', { id: 's1', parentAgentId: 'm', type: 'Plan', task: 'planen', model: 'haiku' }],
			['subagent-started', { id: 's2', parentAgentId: 's1' }],
			['subagent-stopped', { id: 's1', success: true }],
			['subagent-stopped', { id: 's2' }]
		);
		expect(get(S.agents).map((a) => [a.id, a.type, a.task, a.depth, a.parentAgentId, a.status])).toEqual([
			['m', 'main', 'Verarbeite...', 0, undefined, 'active'],
			['s1', 'plan', 'planen', 1, 'm', 'stopped'],
			['s2', 'explore', 'Subagent-Aufgabe', 2, 's1', 'stopped']
		]);
		expect(get(S.messages).length).toBe(1);
		expect(get(S.processingPhase)).toBe('subagent');
		expect(logs.log).toContain('🤖 Subagent gestartet: s1 Plan (Parent: m )');
		expect(logs.log).toContain('⏹️ Subagent gestoppt: s1 OK');
		expect(logs.log).toContain('⏹️ Subagent gestoppt: s2 FEHLER');
	});

	it('mode-changed sets the agent mode', async () => {
		await send(['mode-changed', { mode: 'experten' }]);
		expect(get(S.agentMode)).toBe('experten');
		await send(['mode-changed', {}]);
		expect(get(S.agentMode)).toBe('experten');
	});
});

describe('tools', () => {
	it('tool-start records the call with the first active agent and fires PreToolUse', async () => {
		await send(
			['agent-started', { id: 'a' }],
			['agent-stopped', { id: 'a' }],
			['agent-started', { id: 'b' }],
			['agent-started', { id: 'c' }],
			['tool-start', { id: 't1', tool: 'Bash', input: { command: 'ls -la' } }]
		);
		expect(get(S.currentTool)).toEqual({ tool: 'Bash', input: { command: 'ls -la' } });
		expect(get(S.processingPhase)).toBe('tool-use');
		expect(get(S.agents).map((x) => x.toolCalls.map((c) => c.id))).toEqual([[], ['t1'], []]);
		expect(get(S.allToolCalls)[0]).toMatchObject({ id: 't1', agentId: 'b', tool: 'Bash', args: { command: 'ls -la' }, status: 'running' });
		expect(called('fire_hook')).toEqual([{ event: 'PreToolUse', summary: '{"tool":"Bash","input":{"command":"ls -la"}}' }]);
	});

	it('a tool start without an active agent, name or input still shows the tool', async () => {
		await send(['tool-start', { id: 't' }]);
		expect(get(S.currentTool)).toEqual({ tool: 'unknown', input: {} });
		expect(get(S.allToolCalls)).toEqual([]);
		expect(called('fire_hook')[0]).toEqual({ event: 'PreToolUse', summary: '{"tool":"unknown","input":{}}' });
	});

	it.each([
		[{ command: 'npm test' }, { tool: 'Bash', command: 'npm test' }],
		[{ file_path: '/src/a.ts' }, { tool: 'Bash', command: '/src/a.ts' }],
		[{ command: '', file_path: '/src/a.ts' }, { tool: 'Bash', command: '/src/a.ts' }],
		[{ command: 5, pattern: '*.ts' }, { tool: 'Bash' }],
		[{}, { tool: 'Bash' }],
		[undefined, { tool: 'Bash' }],
		['nur Text', { tool: 'Bash' }]
	])('tool hints for input %j are asked with %j', async (input, args) => {
		await send(['tool-start', { id: 't', tool: 'Bash', input }]);
		expect(called('get_tool_hints')).toEqual([args]);
	});

	it('tool hints replace the shown hints only when there are some', async () => {
		const hints = [{ id: 1, title: 'Vorsicht mit rm' }, { id: 2, title: 'Pfade prüfen' }];
		bridge.answers.set('get_tool_hints', () => hints);
		await send(['tool-start', { id: 't1', tool: 'Bash' }]);
		expect(get(S.activeKnowledgeHints)).toEqual(hints);
		expect(logs.log).toContain('💡 Wissens-Hints geladen: ["Vorsicht mit rm","Pfade prüfen"]');

		bridge.answers.set('get_tool_hints', () => []);
		await send(['tool-start', { id: 't2', tool: 'Bash' }]);
		bridge.answers.set('get_tool_hints', () => {
			throw 'Verbindungsfehler';
		});
		await send(['tool-start', { id: 't3', tool: 'Bash' }]);
		expect(get(S.activeKnowledgeHints)).toEqual(hints);
		expect(logs.debug).toEqual(['Wissens-Hints nicht verfügbar: Verbindungsfehler']);
	});

	it('tool-end completes the matching call and fires PostToolUse', async () => {
		await send(['agent-started', { id: 'a' }], ['tool-start', { id: 't1', tool: 'Read' }], ['tool-end', { id: 't1', tool: 'Read', success: true, output: 'Inhalt' }]);
		const call = get(S.recentToolCalls)[0];
		expect(call).toMatchObject({ id: 't1', status: 'completed', result: 'Inhalt' });
		expect(get(S.agents)[0].toolCalls[0]).toEqual(call);
		expect([get(S.currentTool), get(S.processingPhase)]).toEqual([null, 'thinking']);
		expect(called('fire_hook')[1]).toEqual({ event: 'PostToolUse', summary: '{"tool":"Read","success":true,"hasOutput":true}' });
		expect(effects()).toEqual(['fire_hook', 'fire_hook']);
		expect(logs.log).toContain('✅ Tool Ende: t1 OK');
	});

	it('tool-end with an unknown id changes no call', async () => {
		await send(['agent-started', { id: 'a' }], ['tool-start', { id: 't1', tool: 'Read' }], ['tool-end', { id: 'zz' }]);
		expect(get(S.allToolCalls)[0].status).toBe('running');
		expect(get(S.agents)[0].toolCalls[0].status).toBe('running');
		expect(called('fire_hook')[1]).toEqual({ event: 'PostToolUse', summary: '{"tool":"unknown","success":false,"hasOutput":false}' });
	});

	it('a failure with output is looked up and tracked; one without success counts as failed', async () => {
		bridge.answers.set('track_error', () => [1, null]);
		await send(['agent-started', { id: 'a' }], ['tool-start', { id: 't1', tool: 'Bash' }], ['tool-end', { id: 't1', output: 'Permission denied: /etc/x' }]);
		expect(get(S.allToolCalls)[0].status).toBe('failed');
		expect(logs.log).toContain('✅ Tool Ende: t1 FEHLER');
		expect(called('detect_issue')).toEqual([{ errorMessage: 'Permission denied: /etc/x', context: 'unknown' }]);
		expect(called('track_error')).toEqual([
			{ errorHash: M.hashError('Permission denied: /etc/x'), errorMessage: 'Permission denied: /etc/x', tool: 'unknown' }
		]);
	});

	it.each([
		['success', { success: true, output: 'Fehler?' }],
		['no output', { success: false, output: '' }],
		['a missing output', { success: false }]
	])('nothing is looked up or tracked with %s', async (_, end) => {
		await send(['tool-end', { id: 't', tool: 'Bash', ...end }]);
		expect(effects()).toEqual(['fire_hook']);
	});

	it('a known problem becomes an error in the monitor', async () => {
		const output = 'E'.repeat(250);
		bridge.answers.set('detect_issue', () => ({ id: 9, name: 'Lock', description: 'DB gesperrt', new_approach: 'Warten', trigger: 'E' }));
		bridge.answers.set('track_error', () => [1, null]);
		await send(['tool-end', { id: 't9', tool: 'Bash', success: false, output }]);
		const [event] = get(S.monitorEvents);
		expect(event).toMatchObject({ type: 'error', summary: 'Bekanntes Problem: Lock' });
		expect(event.details).toEqual({ patternId: 9, beschreibung: 'DB gesperrt', loesung: 'Warten', toolId: 't9', tool: 'Bash', fehlerAuszug: 'E'.repeat(200) });
		expect(Object.keys(event.details as object)).toEqual(['patternId', 'beschreibung', 'loesung', 'toolId', 'tool', 'fehlerAuszug']);
		expect(logs.log).toContain('🔍 Bekanntes Problem erkannt: Lock');
		expect(called('save_monitor_event').length).toBe(1);
	});

	it("the leader's derived records reach every window as one monitor event, stored once", async () => {
		bridge.answers.set('detect_issue', () => ({ id: 9, name: 'Lock' }));
		bridge.answers.set('track_error', () => [3, null]);
		bridge.answers.set('auto_save_error_pattern', () => 77);
		bridge.answers.set('get_session_hints', () => 'Hinweise');
		const everyWindow: unknown[] = [];
		await bridge.listen('monitor', (e) => everyWindow.push((e.payload as { summary: string }).summary));
		await send(['tool-end', { id: 't9', tool: 'Bash', success: false, output: 'kaputt' }], ['session-created', { id: 's9' }]);
		const summaries = ['Bekanntes Problem: Lock', 'Auto-Pattern erstellt: KB #77 (3x Bash)', 'Proaktive KB-Hints geladen (~2 Token)'];
		expect([...everyWindow].sort()).toEqual([...summaries].sort());
		expect(get(S.monitorEvents).map((e) => e.summary).sort()).toEqual([...summaries].sort());
		expect(called('save_monitor_event')).toHaveLength(3);
	});

	it('failed look-ups are debug lines and change nothing', async () => {
		for (const cmd of ['fire_hook', 'detect_issue', 'track_error']) {
			bridge.answers.set(cmd, () => {
				throw `${cmd} kaputt`;
			});
		}
		await send(['tool-start', { id: 't', tool: 'Bash' }], ['tool-end', { id: 't', tool: 'Bash', output: 'x' }]);
		expect(logs.debug.sort()).toEqual([
			'Fehler-Tracking fehlgeschlagen: track_error kaputt',
			'Hook post-tool-use fehlgeschlagen: fire_hook kaputt',
			'Hook pre-tool-use fehlgeschlagen: fire_hook kaputt',
			'Pattern-Detektion fehlgeschlagen: detect_issue kaputt'
		]);
		expect(get(S.monitorEvents)).toEqual([]);
	});
});

describe('results', () => {
	beforeEach(() => {
		S.currentSessionId.set('s1');
		S.sessionStats.set({ totalTokensIn: 100, totalTokensOut: 10, totalCost: 0.5, messageCount: 2 });
	});

	const result = {
		cost: 0.0123,
		tokens: { input: 1950, output: 20 },
		session_id: 'claude-abc',
		model: 'claude-sonnet-4-5-20250929',
		text: 'Hallo Welt'
	};

	it('store the streamed answer, the agent-side id and the totals, in this order', async () => {
		await send(['agent-started', { id: 'a' }], ['claude-text', { text: 'Hallo ' }], ['claude-text', { text: 'Welt' }], ['claude-result', result]);
		const [answer] = get(S.messages);
		expect(answer).toMatchObject({ content: 'Hallo Welt', model: 'claude-sonnet-4-5-20250929', agentId: 'a' });
		expect(effects()).toEqual(['save_message', 'set_claude_session_id', 'update_session_stats']);
		expect(called('save_message')).toEqual([
			{
				message: {
					id: answer.id,
					session_id: 's1',
					role: 'assistant',
					content: 'Hallo Welt',
					model: 'claude-sonnet-4-5-20250929',
					agent_id: 'a',
					timestamp: answer.timestamp.toISOString()
				}
			}
		]);
		expect(called('set_claude_session_id')).toEqual([{ sessionId: 's1', claudeSessionId: 'claude-abc' }]);
		expect(called('update_session_stats')).toEqual([
			{ sessionId: 's1', tokenInput: 2050, tokenOutput: 30, costUsd: 0.5123, messageCount: 3 }
		]);
		expect(get(S.sessionStats)).toEqual({ totalTokensIn: 2050, totalTokensOut: 30, totalCost: 0.5123, messageCount: 3 });
		expect(get(S.contextUsage)).toEqual({ inputTokens: 1950, outputTokens: 20, contextLimit: 200000 });
		expect(get(S.currentModel)).toBe('');
		expect(logs.log).toContain('📊 Ergebnis: $0.0123 {"input":1950,"output":20} claude-sonnet-4-5-20250929 claude-abc');
		expect(logs.log).toContain('💾 Nachricht gespeichert: assistant');
		expect(logs.log).toContain('🔗 Claude Session-ID gespeichert: claude-abc');
	});

	it('an answer of white space takes the result text; storing again keeps its id', async () => {
		await send(['agent-started', { id: 'a' }], ['claude-text', { text: ' \n' }], ['claude-result', { text: 'Ganz' }], ['claude-text', { text: ' mehr' }], ['claude-result', { text: 'x' }]);
		const saved = called('save_message').map((a) => a.message as Record<string, unknown>);
		expect(saved.map((m) => m.content)).toEqual(['Ganz', 'Ganz mehr']);
		expect(saved[0].id).toBe(saved[1].id);
		expect(saved[0].model).toBeNull();
	});

	it('a result without text for an empty answer leaves it unstored', async () => {
		await send(['agent-started', { id: 'a' }], ['claude-result', { model: 'opus' }]);
		expect(get(S.messages).map((m) => [m.content, m.model])).toEqual([['', 'opus']]);
		expect(effects()).toEqual([]);
		expect(get(S.currentModel)).toBe('');
	});

	it('an answer closed before its result is stored as it stands; the late result changes no message', async () => {
		await send(['agent-started', { id: 'a' }], ['claude-text', { text: 'fertig' }], ['agent-stopped', { id: 'a' }], ['claude-result', result]);
		expect(get(S.messages).map((m) => [m.content, m.model])).toEqual([['fertig', undefined]]);
		expect(effects()).toEqual(['save_message', 'set_claude_session_id', 'update_session_stats']);
		expect(called('save_message').map((a) => (a.message as { content: string }).content)).toEqual(['fertig']);
		expect(get(S.currentModel)).toBe('');
	});

	it('an answer that left the chat is not shown again but still stored, with its later text', async () => {
		await send(['agent-started', { id: 'a' }], ['claude-text', { text: 'alt' }]);
		S.resetConversation();
		await send(['claude-text', { text: 'neu' }], ['claude-result', result]);
		expect(get(S.messages)).toEqual([]);
		expect(effects()).toEqual(['save_message', 'set_claude_session_id', 'update_session_stats']);
		expect(called('save_message')[0].message).toMatchObject({ session_id: 's1', content: 'altneu' });
	});

	it.each([
		['zero input tokens', { tokens: { input: 0, output: 5 } }, { totalTokensIn: 100, totalTokensOut: 15, totalCost: 0.5, messageCount: 3 }, true],
		['tokens without numbers', { tokens: {} }, { totalTokensIn: 100, totalTokensOut: 10, totalCost: 0.5, messageCount: 3 }, true],
		['only a cost', { cost: 0.25 }, { totalTokensIn: 100, totalTokensOut: 10, totalCost: 0.75, messageCount: 3 }, true],
		['a zero cost and no tokens', { cost: 0 }, { totalTokensIn: 100, totalTokensOut: 10, totalCost: 0.5, messageCount: 2 }, false]
	])('a result with %s', async (_, payload, stats, stored) => {
		S.contextUsage.set({ inputTokens: 7, outputTokens: 8, contextLimit: 200000 });
		await send(['claude-result', payload]);
		expect(get(S.sessionStats)).toEqual(stats);
		expect(get(S.contextUsage)).toEqual({ inputTokens: 7, outputTokens: 8, contextLimit: 200000 });
		expect(called('update_session_stats').length).toBe(stored ? 1 : 0);
		expect(called('set_claude_session_id')).toEqual([]);
	});

	it('without a current session the totals count but nothing is stored', async () => {
		S.currentSessionId.set(null);
		await send(['agent-started', { id: 'a' }], ['claude-text', { text: 'x' }], ['claude-result', result]);
		expect(effects()).toEqual([]);
		expect(get(S.sessionStats).messageCount).toBe(3);
	});

	it('failed stores are logged at their level and the next steps still run', async () => {
		for (const cmd of ['save_message', 'set_claude_session_id', 'update_session_stats']) {
			bridge.answers.set(cmd, () => {
				throw `${cmd}: database is locked`;
			});
		}
		await send(['agent-started', { id: 'a' }], ['claude-text', { text: 'x' }], ['claude-result', result]);
		expect(effects()).toEqual(['save_message', 'set_claude_session_id', 'update_session_stats']);
		expect(logs.error).toEqual(['Fehler beim Speichern der Nachricht: save_message: database is locked']);
		expect(logs.warn).toEqual([
			'Claude Session-ID konnte nicht gespeichert werden: set_claude_session_id: database is locked',
			'Session-Stats speichern fehlgeschlagen: update_session_stats: database is locked'
		]);
		expect(get(S.sessionStats).messageCount).toBe(3);
	});

	it('text that arrives while the answer is being stored joins it and is stored with the next result', async () => {
		const save = held<null>();
		bridge.answers.set('save_message', save.answer);
		await send(['agent-started', { id: 'a' }], ['claude-text', { text: 'eins' }], ['claude-result', { text: 'x' }], ['claude-text', { text: ' zwei' }]);
		expect(contents()).toEqual(['eins zwei']);
		expect(effects()).toEqual(['save_message']);
		save.release(null);
		bridge.answers.set('save_message', () => null);
		await send(['claude-result', { text: 'y' }]);
		expect(called('save_message').map((a) => (a.message as { content: string }).content)).toEqual(['eins', 'eins zwei']);
	});
});

describe('session-created and monitor', () => {
	it('session-created fires SessionStart and fetches the session hints', async () => {
		bridge.answers.set('get_session_hints', () => 'H'.repeat(10));
		await send(['session-created', { id: 's9' }]);
		expect(called('fire_hook')).toEqual([{ event: 'SessionStart', summary: '{"sessionId":"s9"}' }]);
		expect(called('get_session_hints')).toEqual([{ projectName: null }]);
		const [event] = get(S.monitorEvents);
		expect(event).toMatchObject({ type: 'hook', summary: 'Proaktive KB-Hints geladen (~3 Token)', details: { hintSize: 10 } });
		expect(logs.log).toEqual(['📂 Session-Created Event empfangen: s9', '📋 Proaktive Session-Hints geladen: 10 Bytes']);
	});

	it('session hints for a project carry its name; empty or failed hints add nothing', async () => {
		bridge.answers.set('get_session_hints', () => 'abcde');
		await H.fetchSessionHints('pallwick');
		expect(called('get_session_hints')).toEqual([{ projectName: 'pallwick' }]);
		expect(get(S.monitorEvents)[0]).toMatchObject({ summary: 'Proaktive KB-Hints geladen (~2 Token)', details: { projectName: 'pallwick', hintSize: 5 } });

		bridge.answers.set('get_session_hints', () => '');
		await H.fetchSessionHints();
		bridge.answers.set('get_session_hints', () => {
			throw 'Verbindungsfehler';
		});
		await H.fetchSessionHints();
		expect(get(S.monitorEvents).length).toBe(1);
		expect(logs.debug).toEqual(['Proaktive Session-Hints nicht verfügbar: Verbindungsfehler']);
	});

	it("monitor adds the bridge's event and stores it", async () => {
		await send(['monitor', { type: 'api', summary: 'Anfrage', details: { model: 'opus' }, agentId: 'a', durationMs: 120, error: 'zu langsam' }], ['monitor', { type: 'tool', summary: 'ohne' }]);
		expect(get(S.monitorEvents).map(({ type, summary, details, agentId, durationMs, error }) => ({ type, summary, details, agentId, durationMs, error }))).toEqual([
			{ type: 'api', summary: 'Anfrage', details: { model: 'opus' }, agentId: 'a', durationMs: 120, error: 'zu langsam' },
			{ type: 'tool', summary: 'ohne', details: {}, agentId: undefined, durationMs: undefined, error: undefined }
		]);
		expect(called('save_monitor_event').length).toBe(2);
	});
});

describe('hashError', () => {
	it.each([
		['abc', 'err_22ci'],
		['', 'err_0'],
		// Its hash is the smallest 32-bit integer, whose absolute value is kept.
		['polygenelubricants', 'err_zik0zk']
	])('%j gives %s', (text, key) => {
		expect(M.hashError(text)).toBe(key);
	});

	it.each([
		['ENOENT: /home/anna/projekt/a.txt', 'ENOENT: /tmp/x-y_z/b.log'],
		['Timeout nach 3000 ms', 'Timeout nach 15 ms'],
		['Session 1a2b3c4d-5e6f fehlgeschlagen', 'Session DEADBEEF-CAFE fehlgeschlagen'],
		['  Zeile\n\tzwei\u00a0\u2003drei  ', 'zeile zwei drei'],
		['FEHLER Beim Lesen', 'fehler beim lesen'],
		['x'.repeat(200) + 'A', 'x'.repeat(200) + 'B']
	])('%j and %j count as the same error', (a, b) => {
		expect(M.hashError(a)).toBe(M.hashError(b));
	});

	it.each([
		['file missing', 'file exists'],
		['a b', 'ab'],
		['Datei a.b', 'Datei a.c']
	])('%j and %j are different errors', (a, b) => {
		expect(M.hashError(a)).not.toBe(M.hashError(b));
	});
});

describe('trackError', () => {
	// The native tracker: counts per key, links an entry when asked.
	function tracker() {
		const counts = new Map<string, number>();
		const links = new Map<string, number>();
		let nextId = 40;
		bridge.answers.set('track_error', (a) => {
			const n = (counts.get(a.errorHash as string) ?? 0) + 1;
			counts.set(a.errorHash as string, n);
			return [n, links.get(a.errorHash as string) ?? null];
		});
		bridge.answers.set('auto_save_error_pattern', () => ++nextId);
		bridge.answers.set('set_error_kb_pattern', (a) => {
			links.set(a.errorHash as string, a.kbPatternId as number);
			return null;
		});
	}

	it('the third occurrence of a failure becomes one knowledge entry; the fourth only counts', async () => {
		tracker();
		for (let i = 1; i <= 4; i++) {
			await send(['tool-end', { id: `t${i}`, tool: 'Bash', success: false, output: `Fehler in /tmp/run${i}/log: Code ${i}` }]);
		}
		const key = M.hashError('Fehler in /tmp/run1/log: Code 1');
		expect(called('track_error').map((a) => a.errorHash)).toEqual([key, key, key, key]);
		expect(called('auto_save_error_pattern')).toEqual([
			{ errorHash: key, errorMessage: 'Fehler in /tmp/run3/log: Code 3', tool: 'Bash', occurrenceCount: 3 }
		]);
		expect(called('set_error_kb_pattern')).toEqual([{ errorHash: key, kbPatternId: 41 }]);
		expect(get(S.monitorEvents).map((e) => [e.type, e.summary, e.details])).toEqual([
			['hook', 'Auto-Pattern erstellt: KB #41 (3x Bash)', { errorHash: key, kbId: 41, occurrenceCount: 3, tool: 'Bash' }]
		]);
		expect(logs.log.filter((l) => l.startsWith('📊') || l.startsWith('🆕'))).toEqual([
			`📊 Fehler-Tracking: ${key} → 1x (KB: noch nicht)`,
			`📊 Fehler-Tracking: ${key} → 2x (KB: noch nicht)`,
			`📊 Fehler-Tracking: ${key} → 3x (KB: noch nicht)`,
			'🆕 Auto-Pattern: Fehler 3x aufgetreten, speichere in KB...',
			`📊 Fehler-Tracking: ${key} → 4x (KB: 41)`
		]);
	});

	it('an entry that could not be saved is tried again at the next occurrence', async () => {
		tracker();
		bridge.answers.set('track_error', () => [3, null]);
		bridge.answers.set('auto_save_error_pattern', () => {
			throw 'Keine Insert-ID';
		});
		await M.trackError('boom', 'Bash');
		expect(called('set_error_kb_pattern')).toEqual([]);
		expect(logs.debug).toEqual(['Fehler-Tracking fehlgeschlagen: Keine Insert-ID']);

		bridge.answers.set('track_error', () => [4, null]);
		bridge.answers.set('auto_save_error_pattern', () => 77);
		await M.trackError('boom', 'Bash');
		expect(called('set_error_kb_pattern')).toEqual([{ errorHash: M.hashError('boom'), kbPatternId: 77 }]);
		expect(get(S.monitorEvents)[0].summary).toBe('Auto-Pattern erstellt: KB #77 (4x Bash)');
	});

	it('sends at most 1000 characters, never half of one', async () => {
		bridge.answers.set('track_error', () => [1, null]);
		const text = 'x'.repeat(999) + '😀' + 'y'.repeat(50);
		await M.trackError(text, 'Bash');
		expect(called('track_error')[0].errorMessage).toBe('x'.repeat(999) + '😀');
	});
});

describe('another window', () => {
	it('follows every event in its stores but stores and fires nothing', async () => {
		bridge.leader = false;
		S.currentSessionId.set('s1');
		bridge.answers.set('get_tool_hints', () => [{ title: 'Hinweis' }]);
		bridge.answers.set('get_session_hints', () => 'hints');
		bridge.answers.set('detect_issue', () => ({ id: 1, name: 'p' }));
		bridge.answers.set('track_error', () => [3, null]);
		await send(
			['session-created', { id: 's1' }],
			['agent-started', { id: 'a' }],
			['tool-start', { id: 't', tool: 'Bash', input: { command: 'make' } }],
			['tool-end', { id: 't', tool: 'Bash', success: false, output: 'make: *** Fehler 2' }],
			['claude-text', { text: 'Antwort' }],
			['claude-result', { cost: 0.5, tokens: { input: 10, output: 5 }, session_id: 'c', model: 'opus' }],
			['monitor', { type: 'api', summary: 'm' }],
			['agent-stopped', { id: 'a' }],
			['all-stopped']
		);
		expect(bridge.calls.map(([cmd]) => cmd)).toEqual(['get_tool_hints']);
		expect(contents()).toEqual(['Antwort']);
		expect(get(S.messages)[0].model).toBe('opus');
		expect(get(S.sessionStats)).toEqual({ totalTokensIn: 10, totalTokensOut: 5, totalCost: 0.5, messageCount: 1 });
		expect(get(S.activeKnowledgeHints)).toEqual([{ title: 'Hinweis' }]);
		expect(get(S.allToolCalls)[0].status).toBe('failed');
		expect(get(S.monitorEvents).map((e) => e.summary)).toEqual(['m']);
		expect(get(S.isProcessing)).toBe(false);
	});

	it('takes over the storing when it becomes the leading window', async () => {
		bridge.leader = false;
		S.currentSessionId.set('s1');
		await send(['agent-started', { id: 'a' }], ['claude-text', { text: 'x' }]);
		bridge.lead(true);
		await send(['claude-result', { text: 'x', tokens: { input: 1, output: 1 } }]);
		expect(effects()).toEqual(['save_message', 'update_session_stats']);
	});
});

describe('a whole run', () => {
	it('from the first agent to the end, with the calls in order', async () => {
		S.currentSessionId.set('s1');
		bridge.answers.set('track_error', () => [1, null]);
		await send(
			['bridge-ready'],
			['agent-started', { id: 'main', type: 'main', task: 'Hilf mir' }],
			['tool-start', { id: 't1', tool: 'Bash', input: { command: 'ls' } }],
			['tool-end', { id: 't1', tool: 'Bash', success: false, output: 'ls: Zugriff verweigert' }],
			['claude-text', { text: 'Das ' }],
			['claude-text', { text: 'Ergebnis' }],
			['claude-result', { cost: 0.002, tokens: { input: 300, output: 40 }, session_id: 'cs', model: 'opus', text: 'Das Ergebnis' }],
			['agent-stopped', { id: 'main' }],
			['all-stopped']
		);
		expect(effects()).toEqual([
			'fire_hook',
			'fire_hook',
			'detect_issue',
			'track_error',
			'save_message',
			'set_claude_session_id',
			'update_session_stats'
		]);
		expect(contents()).toEqual(['Das Ergebnis']);
		expect([get(S.isProcessing), get(S.processingPhase), get(S.currentTool)]).toEqual([false, 'idle', null]);
		expect(get(S.agents).map((a) => a.status)).toEqual(['stopped']);
		expect(get(S.recentToolCalls).map((c) => c.status)).toEqual(['failed']);
		expect(logs.log[0]).toBe('✅ Bridge bereit');
		expect(logs.error).toEqual([]);
	});
});
