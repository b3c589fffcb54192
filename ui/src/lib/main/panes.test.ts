// @vitest-environment jsdom
import { describe, expect, it } from 'vitest';
import {
	STORAGE_KEY,
	applyStoredSizes,
	defaultSizes,
	loadSizes,
	moveDivider,
	paneStyle,
	parseSizes,
	saveSizes
} from './panes';
import { MIDDLE_TABS, RIGHT_TABS, navigation, panelLoaders, panelNow } from './tabs';

describe('pane sizes', () => {
	it('falls back to the defaults for anything that is not a saved arrangement', () => {
		const defaults = { chat: [15, 35, 25, 25], placeholder: [15, 12, 25, 25] };
		for (const text of [null, '', 'kaputt', 'null', '42', '[1,2,3,4]', '{"chat":[1,2,3]}', '{"chat":["15",35,25,25]}']) {
			expect(parseSizes(text)).toEqual(defaults);
		}
		expect(parseSizes('{"chat":[10,40,25,1e999]}').chat).toEqual(defaultSizes('chat'));
	});

	it('clamps saved sizes to the limits of each pane', () => {
		expect(parseSizes('{"chat":[50,5,30,20],"placeholder":[1,40,9,99]}')).toEqual({
			chat: [30, 15, 30, 20],
			placeholder: [8, 20, 10, 99]
		});
	});

	it('saves and restores both arrangements under one key', () => {
		const store = new Map<string, string>();
		const storage = { getItem: (k: string) => store.get(k) ?? null, setItem: (k: string, v: string) => void store.set(k, v) };
		saveSizes({ chat: [20, 30, 25, 25], placeholder: [15, 12, 25, 25] }, storage);
		expect([...store.keys()]).toEqual([STORAGE_KEY]);
		expect(loadSizes(storage)).toEqual({ chat: [20, 30, 25, 25], placeholder: [15, 12, 25, 25] });
		const refusing = {
			getItem: () => {
				throw new Error('SecurityError');
			}
		};
		expect(loadSizes(refusing).chat).toEqual(defaultSizes('chat'));
	});

	it('a divider trades width between its two panes within their limits', () => {
		expect(moveDivider('chat', [15, 35, 25, 25], 0, 5)).toEqual([20, 30, 25, 25]);
		// The session list stops at 30.
		expect(moveDivider('chat', [15, 35, 25, 25], 0, 40)).toEqual([30, 20, 25, 25]);
		// The middle pane stops at 10.
		expect(moveDivider('chat', [15, 35, 25, 25], 1, 30)).toEqual([15, 50, 10, 25]);
		// The chat stops at 15.
		expect(moveDivider('chat', [15, 35, 25, 25], 1, -30)).toEqual([15, 15, 45, 25]);
	});
	it('gives the written document the remembered sizes before the page code runs', () => {
		// The document as written at build time: default sizes.
		const documentWith = (count: number) => {
			const root = document.createElement('div');
			root.innerHTML = `<div class="panes">${'<div class="pane" style="flex: 1 1 0;"></div><div class="divider"></div>'.repeat(count)}</div>`;
			return root;
		};
		const stored = { getItem: () => JSON.stringify({ chat: [20, 40, 5, 30] }) };
		const root = documentWith(4);
		applyStoredSizes(root, stored);
		const styles = [...root.querySelectorAll('.pane')].map((p) => p.getAttribute('style'));
		// Exactly what the page's code will set, clamped as it clamps.
		expect(styles).toEqual([0, 1, 2, 3].map((i) => paneStyle('chat', [20, 40, 10, 30], i)));
		expect(styles[0]).toBe('flex: 20 1 0; min-width: 8%; max-width: 30%;');

		const damaged = documentWith(4);
		applyStoredSizes(damaged, { getItem: () => '{kaputt' });
		expect(damaged.querySelector('.pane')?.getAttribute('style')).toBe(paneStyle('chat', defaultSizes('chat'), 0));

		// Some other document (a window without the four panes) is left alone.
		const other = documentWith(3);
		applyStoredSizes(other, stored);
		expect(other.querySelector('.pane')?.getAttribute('style')).toBe('flex: 1 1 0;');
	});
});

describe('tabs', () => {
	it.each([
		[{ panel: 'right', tab: 'settings' }, { strip: 'right', tab: 'settings' }],
		[{ panel: 'middle', tab: 'knowledge' }, { strip: 'middle', tab: 'knowledge' }],
		[{ panel: 'middle', tab: 'settings' }, null],
		[{ panel: 'left', tab: 'activity' }, null],
		[{ panel: 'right' }, null],
		[null, null],
		['right', null]
	])('navigate-tab %j selects %j', (payload, to) => {
		expect(navigation(payload)).toEqual(to);
	});

	it('lists the strips in order and finds panels by component name', () => {
		expect(MIDDLE_TABS.map((t) => t.id)).toEqual(['activity', 'monitor', 'perf', 'knowledge', 'memory', 'audit', 'programs']);
		expect(RIGHT_TABS.map((t) => t.id)).toEqual(['agents', 'voice', 'context', 'hooks', 'guards', 'settings']);
		const load = async () => ({ default: (() => {}) as never });
		const found = panelLoaders({ '/src/lib/x/AgentView.svelte': load, '/src/lib/y/MonitorPanel.svelte': load });
		expect([...found.keys()]).toEqual(['AgentView', 'MonitorPanel']);
	});

	it('has the panels of the tabs a window opens on at once, the others after a fetch', () => {
		expect(panelNow(MIDDLE_TABS[0].panel)).not.toBeInstanceOf(Promise);
		expect(panelNow(RIGHT_TABS[0].panel)).not.toBeInstanceOf(Promise);
		expect(panelNow(MIDDLE_TABS[1].panel)).toBeInstanceOf(Promise);
	});
});
