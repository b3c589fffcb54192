import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import { captureConsole, installFakeBridge, settle, type FakeBridge } from '$lib/testing';

type Stores = typeof import('$lib/stores');
type Quick = typeof import('./quickActions');

let bridge: FakeBridge;
let S: Stores;
let Q: Quick;
let logs: ReturnType<typeof captureConsole>;
const events: [string, unknown][] = [];

beforeEach(async () => {
	vi.resetModules();
	bridge = installFakeBridge();
	logs = captureConsole();
	S = await import('$lib/stores');
	Q = await import('./quickActions');
	events.length = 0;
	for (const name of ['navigate-tab', 'session-created'])
		await bridge.listen(name, (e) => events.push([e.event, e.payload]));
	bridge.answers.set('send_message', () => 'Nachricht gesendet. Antwort folgt über Events.');
	bridge.answers.set('save_message', () => null);
});

afterEach(() => {
	vi.unstubAllGlobals();
	vi.restoreAllMocks();
});

const labels = (search: string) => Q.flatten(Q.shownGroups(search)).map((a) => a.label);
const action = (id: string) => Q.ACTIONS.find((a) => a.id === id)!;

describe('the list and its search', () => {
	it('holds 18 actions in 6 groups, five with a letter', () => {
		expect(Q.ACTIONS).toHaveLength(18);
		expect(Q.shownGroups('   ').map((g) => [g.heading, g.actions.length])).toEqual([
			['🔨 Build & Deploy', 4],
			['📦 Git', 4],
			['💬 Session', 3],
			['🧭 Navigation', 3],
			['🎤 Sprache', 1],
			['🛠️ Tools', 3]
		]);
		expect(Q.ACTIONS.filter((a) => a.shortcut).map((a) => `${a.id}:${a.shortcut}`)).toEqual([
			'build:B',
			'deploy:D',
			'test:T',
			'commit:C',
			'new-session:N'
		]);
	});

	it.each([
		['git', ['Commit erstellen', 'Git Status', 'Git Push', 'Changelog aktualisieren']],
		['GIT', ['Commit erstellen', 'Git Status', 'Git Push', 'Changelog aktualisieren']],
		['deploy', ['Deployen']],
		['t', null],
		['xyz', []]
	])('"%s" shows %j', (search, expected) => {
		if (expected) expect(labels(search)).toEqual(expected);
		else expect(labels(search)).toContain('Tests ausführen');
	});

	it('"b" shows everything with a b in its texts or group, "n" also the action whose letter is N', () => {
		const b = labels('b');
		expect(b.slice(0, 4)).toEqual(['Build starten', 'Deployen', 'Tests ausführen', 'Lint & Format']);
		expect(b).toContain('Wissensbasis durchsuchen');
		expect(b).not.toContain('Git Push');
		const n = labels('n');
		expect(n).toContain('Neue Session');
		expect(n.length).toBeGreaterThan(10);
		// The letter alone is enough: "c" names the commit by its letter and by its texts.
		expect(labels('N')).toEqual(labels('n'));
	});

	it('the search text is not trimmed once it holds more than blanks', () => {
		expect(labels(' git')).toEqual([]);
	});

	it('the selection wraps and stays within the list', () => {
		expect(Q.moveSelection(0, -1, 4)).toBe(3);
		expect(Q.moveSelection(3, 1, 4)).toBe(0);
		expect(Q.moveSelection(0, 1, 0)).toBe(0);
		expect(Q.clampSelection(7, 4)).toBe(3);
		expect(Q.clampSelection(7, 0)).toBe(0);
		expect(Q.noMatchText('xyz')).toBe('Keine Aktion gefunden für „xyz"');
	});

	it('the project-specific actions name the project\'s own commands', () => {
		expect(action('test').description).toContain('./scripts/test');
		expect(action('test').command).toContain('npm test');
		expect(action('lint').command).toContain('npm run check');
	});
});

describe('running an action', () => {
	const run = async (id: string) => {
		await Q.runAction(action(id), Q.executeInChat);
		await settle();
	};

	it('a prompt replaces the input and is sent, or queued while the agent works', async () => {
		S.currentSessionId.set('s1');
		S.currentInput.set('halb getippt');
		await run('git-status');
		expect(bridge.callsOf('send_message')).toEqual([
			{ message: 'Zeige git status, git diff --stat und die letzten 5 Commits' }
		]);
		expect(get(S.currentInput)).toBe('');

		S.isProcessing.set(true);
		await run('compact');
		expect(get(S.messageQueue)).toEqual(['/compact']);
		expect(bridge.callsOf('send_message')).toHaveLength(1);
	});

	it('"new-session" leaves an empty chat bound to the new session with zero totals', async () => {
		vi.useFakeTimers({ now: new Date(2026, 11, 14, 9, 5), toFake: ['Date'] });
		bridge.answers.set('create_session', () => ({ id: 'neu' }));
		S.currentSessionId.set('alt');
		S.addMessage('user', 'vorher');
		S.sessionStats.set({ totalTokensIn: 5, totalTokensOut: 6, totalCost: 1, messageCount: 2 });
		await run('new-session');
		vi.useRealTimers();
		expect(bridge.callsOf('create_session')).toEqual([{ title: 'Session 14.12.2026 09:05' }]);
		expect(get(S.currentSessionId)).toBe('neu');
		expect(get(S.messages)).toEqual([]);
		expect(get(S.sessionStats)).toEqual(S.zeroStats());
		expect(events).toEqual([['session-created', { id: 'neu' }]]);
	});

	it('"detach-chat" opens the window and does nothing else; a failure is logged only', async () => {
		await run('detach-chat');
		expect(bridge.calls).toEqual([['chat_window_open', {}]]);
		bridge.answers.set('chat_window_open', () => {
			throw 'kein Fenster';
		});
		await run('detach-chat');
		expect(logs.error).toEqual(["Quick-Action 'detach-chat' fehlgeschlagen: kein Fenster"]);
		expect(get(S.messages)).toEqual([]);
	});

	it('"settings" and "monitor" switch the main window\'s tab', async () => {
		await run('settings');
		await run('monitor');
		expect(events).toEqual([
			['navigate-tab', { panel: 'right', tab: 'settings' }],
			['navigate-tab', { panel: 'middle', tab: 'monitor' }]
		]);
		expect(bridge.calls).toEqual([]);
	});

	it('"voice-check" asks twice and reports the second answer, or its failure', async () => {
		let n = 0;
		bridge.answers.set('check_voice_availability', () => {
			if (++n === 4) throw 'whisper fehlt';
			return { whisper: n === 2 };
		});
		await run('voice-check');
		await run('voice-check');
		expect(n).toBe(4);
		expect(get(S.messages).map((m) => m.content)).toEqual(['🎤 Voice-Status: {\n  "whisper": true\n}']);
		const F = await import('$lib/failure');
		expect(F.failureText(get(F.failureAt('chat'))!)).toBe('Voice-Check fehlgeschlagen: whisper fehlt');
	});
});
