import { describe, expect, it } from 'vitest';
import type { AgentNode, AgentStatus, PageAgent, PageToolCall } from '$lib/stores';
import { agentRunTime, anyRunning, filterTree, lastToolCalls, readOnlyActive, runTime, writeOnlyActive } from './agents';
import { withStatus } from '$lib/stores';

function agent(id: string, status: AgentStatus, parentAgentId?: string): PageAgent {
	const a: PageAgent = { id, type: 'main', status, task: id, startedAt: new Date(0), toolCalls: [], depth: 0 };
	if (parentAgentId) a.parentAgentId = parentAgentId;
	return a;
}

const n = (a: PageAgent, ...children: AgentNode[]): AgentNode => ({ agent: a, children });
const ids = (tree: AgentNode[]): unknown => tree.map((x) => [x.agent.id, ids(x.children)]);

describe('tree filter', () => {
	const tree = [
		n(agent('stopped-with-active-child', 'stopped'), n(agent('active-child', 'active')), n(agent('dead-child', 'stopped'))),
		n(agent('all-stopped', 'stopped'), n(agent('stopped-child', 'stopped', 'all-stopped'))),
		n(agent('active-root', 'active')),
		n(agent('deep', 'stopped'), n(agent('mid', 'stopped'), n(agent('leaf', 'active'))))
	];

	it.each([
		[false, ids(tree)],
		[
			true,
			[
				['stopped-with-active-child', [['active-child', []]]],
				['active-root', []],
				['deep', [['mid', [['leaf', []]]]]]
			]
		]
	])('switch %s', (onlyActive, expected) => {
		expect(ids(filterTree(tree, onlyActive))).toEqual(expected);
	});

	it('leaves nothing when every agent stopped', () => {
		expect(filterTree([n(agent('a', 'stopped'), n(agent('b', 'stopped')))], true)).toEqual([]);
	});

	it('returns the tree itself with the switch off', () => {
		expect(filterTree(tree, false)).toBe(tree);
	});
});

describe('run time', () => {
	const start = new Date('2026-01-01T10:00:00Z');
	it.each([
		[0, '0s'],
		[9_000, '9s'],
		[59_999, '59s'],
		[60_000, '1:00'],
		[75_000, '1:15'],
		[3_725_000, '62:05'],
		[-5_000, '0s']
	])('%i ms after the start: %s', (ms, text) => {
		expect(runTime(start, new Date(start.getTime() + ms))).toBe(text);
	});

	const at = (s: number) => new Date(start.getTime() + s * 1000);
	const running = { status: 'active' as const, startedAt: start };
	it.each([
		// agent, seconds at which the panel draws, shown
		['running', running, [5, 6, 7], ['5s', '6s', '7s']],
		['stopped after 65 s', withStatus(running as never, 'stopped', at(65)), [65, 300, 4000], ['1:05', '1:05', '1:05']],
		['stopped twice: the first stop counts', withStatus(withStatus(running as never, 'stopped', at(3)), 'stopped', at(90)), [100], ['3s']],
		['running again after a stop', withStatus(withStatus(running as never, 'stopped', at(3)), 'active'), [10], ['10s']]
	])('%s', (_name, agent, seconds, shown) => {
		expect(seconds.map((s) => agentRunTime(agent, at(s)))).toEqual(shown);
	});

	it('ticks only while an agent runs', () => {
		expect(anyRunning([{ status: 'stopped' }, { status: 'active' }])).toBe(true);
		expect(anyRunning([{ status: 'waiting' }])).toBe(true);
		expect(anyRunning([{ status: 'stopped' }])).toBe(false);
		expect(anyRunning([])).toBe(false);
	});
});

describe('details', () => {
	it('lists the last ten of twelve tool calls, oldest first', () => {
		const a = agent('a', 'active');
		a.toolCalls = Array.from({ length: 12 }, (_, i) => ({ id: `c${i}` }) as PageToolCall);
		expect(lastToolCalls(a).map((c) => c.id)).toEqual(['c2', 'c3', 'c4', 'c5', 'c6', 'c7', 'c8', 'c9', 'c10', 'c11']);
	});
});

describe('only-active switch', () => {
	function memory(initial: Record<string, string> = {}) {
		const data = new Map(Object.entries(initial));
		return { data, getItem: (k: string) => data.get(k) ?? null, setItem: (k: string, v: string) => void data.set(k, v) };
	}

	it.each([
		[{ agentFilter_onlyActive: 'true' }, true],
		[{ agentFilter_onlyActive: 'false' }, false],
		[{ agentFilter_onlyActive: 'TRUE' }, false],
		[{}, false]
	])('%o reads as %s', (stored, on) => {
		expect(readOnlyActive(memory(stored))).toBe(on);
	});

	it('survives a restart and a storage that refuses', () => {
		const m = memory();
		writeOnlyActive(m, true);
		expect(m.data.get('agentFilter_onlyActive')).toBe('true');
		expect(readOnlyActive(m)).toBe(true);
		const broken = {
			getItem: () => {
				throw new Error('denied');
			},
			setItem: () => {
				throw new Error('full');
			}
		};
		expect(readOnlyActive(broken)).toBe(false);
		expect(() => writeOnlyActive(broken, true)).not.toThrow();
		expect(readOnlyActive(undefined)).toBe(false);
	});
});
