import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import { captureConsole, installFakeBridge, settle, type FakeBridge } from './testing';

type Stores = typeof import('./stores');

let bridge: FakeBridge;
let S: Stores;
let logs: ReturnType<typeof captureConsole>;

beforeEach(async () => {
	vi.resetModules();
	bridge = installFakeBridge();
	logs = captureConsole();
	S = await import('./stores');
});

afterEach(() => {
	vi.unstubAllGlobals();
	vi.restoreAllMocks();
});

describe('derived stores', () => {
	it.each([
		[0, 0],
		[1000, 1],
		[999, 0],
		[100000, 50],
		[121000, 61],
		[161000, 81],
		[250000, 125]
	])('%d input tokens of 200000 are %d%%', (input, percent) => {
		S.contextUsage.set({ inputTokens: input, outputTokens: 0, contextLimit: 200000 });
		expect(get(S.contextPercent)).toBe(percent);
	});

	it('a session that becomes current shows no context figure of the one before', () => {
		S.currentSessionId.set('a');
		S.contextUsage.set({ inputTokens: 121000, outputTokens: 5, contextLimit: 300000 });
		S.currentSessionId.set('a');
		expect(get(S.contextPercent)).toBe(40);
		for (const next of ['b', null, 'a']) {
			S.currentSessionId.set(next);
			expect(get(S.contextUsage)).toEqual({ inputTokens: 0, outputTokens: 0, contextLimit: 300000 });
			expect(get(S.contextPercent)).toBe(0);
			S.contextUsage.set({ inputTokens: 1000, outputTokens: 1, contextLimit: 300000 });
		}
	});

	it('recentToolCalls holds the last 50 calls, newest first', () => {
		S.addAgent('main', 't', { id: 'a' });
		for (let i = 1; i <= 60; i++) S.addToolCall('a', 'Bash', {}, `c${i}`);
		const recent = get(S.recentToolCalls).map((c) => c.id);
		expect(recent.length).toBe(50);
		expect(recent[0]).toBe('c60');
		expect(recent[49]).toBe('c11');
	});

	it('agentCount and agentTree place orphans, children and repeated ids', () => {
		S.addAgent('main', 'root', { id: 'm' });
		S.addSubagent('m', 'explore', 'child', { id: 'c' });
		S.addSubagent('c', 'code', 'grandchild', { id: 'g' });
		S.addSubagent('nobody', 'plan', 'orphan', { id: 'o' });
		// The same id once more, a child of itself: no endless branch.
		S.addSubagent('m', 'test', 'again', { id: 'm' });

		const depths = get(S.agents).map((a) => [a.id, a.depth]);
		expect(depths).toEqual([
			['m', 0],
			['c', 1],
			['g', 2],
			['o', 0],
			['m', 1]
		]);
		expect(get(S.agentCount)).toEqual({ total: 5, active: 5, waiting: 0, idle: 0, mainAgents: 1, subAgents: 4 });

		const shape = (nodes: import('./stores').AgentNode[]): unknown =>
			nodes.map((n) => [n.agent.task, shape(n.children)]);
		expect(shape(get(S.agentTree))).toEqual([
			[
				'root',
				[
					['child', [['grandchild', []]]],
					['again', [['child', [['grandchild', []]]]]]
				]
			]
		]);
	});

	it('monitorStats looks at the newest 100 of at most 1000 events', () => {
		bridge.leader = false;
		for (let i = 0; i < 1001; i++) {
			const api = i >= 1001 - 100 && i % 2 === 0;
			S.addMonitorEvent(api ? 'api' : i === 0 ? 'error' : 'tool', `e${i}`, undefined, api && i % 4 === 0 ? { durationMs: 11 } : {});
		}
		const events = get(S.monitorEvents);
		expect(events.length).toBe(1000);
		expect(events[0].summary).toBe('e1');
		// 50 api events in the newest 100, half of them with 11 ms, half without.
		expect(get(S.monitorStats)).toEqual({ apiCalls: 50, errors: 0, avgLatencyMs: 6, totalEvents: 1000 });

		S.monitorFilter.set('api');
		expect(get(S.filteredMonitorEvents).length).toBe(50);
		S.monitorFilter.set('all');
		expect(get(S.filteredMonitorEvents).length).toBe(1000);
	});

	it('monitorStats is zero without api events', () => {
		expect(get(S.monitorStats)).toEqual({ apiCalls: 0, errors: 0, avgLatencyMs: 0, totalEvents: 0 });
	});
});

describe('messages', () => {
	it('go to the store and back unchanged, empty model and agent as null', () => {
		const msg = S.addMessage('assistant', 'Hallo', '');
		msg.model = '';
		const record = S.toChatMessageRecord(msg, 's1');
		expect(record).toEqual({
			id: msg.id,
			session_id: 's1',
			role: 'assistant',
			content: 'Hallo',
			model: null,
			agent_id: null,
			timestamp: msg.timestamp.toISOString()
		});
		expect(Object.keys(record)).toEqual(['id', 'session_id', 'role', 'content', 'model', 'agent_id', 'timestamp']);
		const back = S.fromChatMessageRecord(record);
		expect(back).toEqual({ id: msg.id, role: 'assistant', content: 'Hallo', timestamp: msg.timestamp });
		expect('model' in back || 'agentId' in back).toBe(false);
	});

	it('setMessages converts in the given order; times with any offset', () => {
		S.setMessages([
			{ id: 'b', session_id: 's', role: 'user', content: 'x', model: null, agent_id: null, timestamp: '2026-03-05T10:00:00+02:00' },
			{ id: 'a', session_id: 's', role: 'assistant', content: 'y', model: 'opus', agent_id: 'ag', timestamp: '2026-03-05T08:00:01.5Z' }
		]);
		const list = get(S.messages);
		expect(list.map((m) => [m.id, m.model, m.agentId, m.timestamp.getTime()])).toEqual([
			['b', undefined, undefined, Date.UTC(2026, 2, 5, 8, 0, 0)],
			['a', 'opus', 'ag', Date.UTC(2026, 2, 5, 8, 0, 1, 500)]
		]);
	});

	it('resetConversation empties chat, agents and tool calls and nothing else', () => {
		S.addMessage('user', 'hi');
		S.addAgent('main', 't', { id: 'a' });
		S.addToolCall('a', 'Bash', {});
		S.isProcessing.set(true);
		S.sessionStats.set({ totalTokensIn: 1, totalTokensOut: 2, totalCost: 3, messageCount: 4 });
		S.contextUsage.set({ inputTokens: 5, outputTokens: 6, contextLimit: 7 });
		S.currentTool.set({ tool: 'Bash', input: {} });
		S.processingPhase.set('tool-use');
		S.messageQueue.set(['q']);
		S.activeKnowledgeHints.set([{ title: 'h' }]);

		S.resetConversation();
		expect([get(S.messages), get(S.agents), get(S.allToolCalls), get(S.isProcessing)]).toEqual([[], [], [], false]);
		expect(get(S.sessionStats)).toEqual({ totalTokensIn: 1, totalTokensOut: 2, totalCost: 3, messageCount: 4 });
		expect(get(S.contextUsage)).toEqual({ inputTokens: 5, outputTokens: 6, contextLimit: 7 });
		expect(get(S.currentTool)).toEqual({ tool: 'Bash', input: {} });
		expect(get(S.processingPhase)).toBe('tool-use');
		expect(get(S.messageQueue)).toEqual(['q']);
		expect(get(S.activeKnowledgeHints)).toEqual([{ title: 'h' }]);
	});

	it('dropQueue removes the waiting texts from queue and chat only', () => {
		S.addMessage('user', 'sent');
		S.messages.update((l) => [...l, { id: 'q', role: 'user', content: 'wait', timestamp: new Date(), queued: true }]);
		S.messageQueue.set(['wait']);
		S.dropQueue();
		expect(get(S.messageQueue)).toEqual([]);
		expect(get(S.messages).map((m) => m.content)).toEqual(['sent']);
	});
});

describe('agents and tool calls', () => {
	it.each([
		['main', 'main'],
		['Main Agent', 'main'],
		['Main', 'main'],
		// Any other type stays as the agent named it.
		['general-purpose', 'general-purpose'],
		['handlanger', 'handlanger'],
		['Explore', 'explore'],
		['Plan', 'plan'],
		['Bash', 'bash'],
		['implement', 'code'],
		['Code', 'code'],
		['Test', 'test'],
		['Review', 'review'],
		['MAIN', 'MAIN'],
		['toString', 'toString'],
		['', '']
	])('agent type %j is %s', (name, type) => {
		expect(S.normalizeAgentType(name)).toBe(type);
	});

	it('addAgent makes an id when none is given and appends even a known id', () => {
		const made = S.addAgent('main', 't', { model: 'opus' });
		expect(made).toMatch(/^[0-9a-f-]{36}$/);
		S.addAgent('main', 't2', { id: made });
		const list = get(S.agents);
		expect(list.length).toBe(2);
		expect(list[0]).toMatchObject({ id: made, status: 'active', toolCalls: [], depth: 0, model: 'opus' });
		expect('parentAgentId' in list[0]).toBe(false);
	});

	it('a completed call changes in the list, in recentToolCalls and in every agent with it', () => {
		S.addAgent('main', 't', { id: 'a' });
		S.addAgent('main', 't', { id: 'a' });
		S.addToolCall('a', 'Read', { file_path: '/x' }, 't1');
		S.addToolCall('a', 'Bash', { command: 'ls' });
		S.completeToolCall('t1', 'inhalt', true);

		const inList = get(S.allToolCalls)[0];
		expect(inList).toMatchObject({ id: 't1', status: 'failed', result: 'inhalt' });
		expect(inList.completedAt).toBeInstanceOf(Date);
		expect(get(S.recentToolCalls)[1]).toEqual(inList);
		for (const agent of get(S.agents)) expect(agent.toolCalls[0]).toEqual(inList);
		expect(get(S.allToolCalls)[1].status).toBe('running');

		S.completeToolCall('t1', 'ok', false);
		expect(get(S.allToolCalls)[0]).toMatchObject({ status: 'completed', result: 'ok' });
	});

	it('completing an unknown call changes nothing', () => {
		S.addAgent('main', 't', { id: 'a' });
		S.addToolCall('a', 'Bash', {}, 't1');
		const before = [get(S.allToolCalls), get(S.agents)];
		S.completeToolCall('nope', 'x', false);
		S.completeToolCall(undefined, 'x', false);
		expect([get(S.allToolCalls), get(S.agents)]).toEqual(before);
	});
});

describe('monitor events', () => {
	it('are stored as records by the leading window, without waiting', async () => {
		const id = S.addMonitorEvent('api', 'Aufruf', { a: [1] }, { agentId: 'ag', durationMs: 12.6, error: 'kaputt' });
		S.addMonitorEvent('hook', 'ohne Details');
		await settle();
		const saved = bridge.callsOf('save_monitor_event').map((a) => a.event as Record<string, unknown>);
		expect(saved.length).toBe(2);
		expect(saved[0]).toEqual({
			id,
			timestamp: get(S.monitorEvents)[0].timestamp.toISOString(),
			event_type: 'api',
			summary: 'Aufruf',
			details: '{"a":[1]}',
			agent_id: 'ag',
			session_id: null,
			duration_ms: 13,
			error: 'kaputt'
		});
		expect(saved[1]).toMatchObject({ details: '{}', agent_id: null, duration_ms: null, error: null });
	});

	it('a failed store is a warning and the event stays', async () => {
		bridge.answers.set('save_monitor_event', () => {
			throw 'database is locked';
		});
		S.addMonitorEvent('hook', 'x');
		await settle();
		expect(get(S.monitorEvents).length).toBe(1);
		expect(logs.warn).toEqual(['Monitor-Event konnte nicht gespeichert werden: database is locked']);
	});

	it('another window keeps the event but does not store it', async () => {
		bridge.leader = false;
		S.addMonitorEvent('hook', 'x');
		await settle();
		expect(get(S.monitorEvents).length).toBe(1);
		expect(bridge.calls).toEqual([]);
	});

	it('load oldest first, converting their records', async () => {
		bridge.answers.set('load_monitor_events', () => [
			{ id: '2', timestamp: '2026-03-05T08:00:02Z', event_type: 'api', summary: 'neu', details: '{"k":1}', agent_id: 'a', session_id: null, duration_ms: 5, error: null },
			{ id: '1', timestamp: '2026-03-05T10:00:01+02:00', event_type: 'error', summary: 'alt', details: null, agent_id: null, session_id: null, duration_ms: null, error: 'e' }
		]);
		await S.loadMonitorEvents();
		expect(bridge.callsOf('load_monitor_events')).toEqual([{ limit: 500 }]);
		expect(get(S.monitorEvents)).toEqual([
			{ id: '1', timestamp: new Date(Date.UTC(2026, 2, 5, 8, 0, 1)), type: 'error', summary: 'alt', details: {}, error: 'e' },
			{ id: '2', timestamp: new Date(Date.UTC(2026, 2, 5, 8, 0, 2)), type: 'api', summary: 'neu', details: { k: 1 }, agentId: 'a', durationMs: 5 }
		]);
		expect(logs.log).toEqual(['📊 2 Monitor-Events aus DB geladen']);
	});

	it.each([
		['a failed command', () => {
			throw 'no such table';
		}],
		['details that are no JSON', () => [
			{ id: '1', timestamp: '2026-03-05T08:00:02Z', event_type: 'api', summary: 's', details: '{kaputt', agent_id: null, session_id: null, duration_ms: null, error: null }
		]]
	])('load leaves the list as it was after %s', async (_, answer) => {
		bridge.leader = false;
		S.addMonitorEvent('hook', 'bleibt');
		bridge.answers.set('load_monitor_events', answer);
		await S.loadMonitorEvents(20);
		expect(get(S.monitorEvents).map((e) => e.summary)).toEqual(['bleibt']);
		expect(logs.error.length).toBe(1);
		expect(logs.error[0]).toMatch(/^Fehler beim Laden der Monitor-Events: /);
	});

	it('clear empties the list at once, also when the database fails', async () => {
		bridge.leader = false;
		S.addMonitorEvent('hook', 'x');
		S.selectedMonitorEventId.set('x');
		bridge.answers.set('clear_all_monitor_events', () => 7);
		const done = S.clearMonitorEvents();
		expect([get(S.monitorEvents), get(S.selectedMonitorEventId)]).toEqual([[], null]);
		await done;
		expect(logs.log).toEqual(['🗑️ 7 Monitor-Events aus DB gelöscht']);

		S.addMonitorEvent('hook', 'y');
		bridge.answers.set('clear_all_monitor_events', () => {
			throw 'kaputt';
		});
		await S.clearMonitorEvents();
		expect(get(S.monitorEvents)).toEqual([]);
		expect(logs.warn).toEqual(['Monitor-Events konnten nicht aus DB gelöscht werden: kaputt']);
	});
});
