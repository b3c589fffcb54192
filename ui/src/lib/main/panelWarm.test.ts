import { describe, expect, it } from 'vitest';
import { WARM_PANELS } from './panelWarm';
import { MIDDLE_TABS, RIGHT_TABS } from './tabs';

describe('the panels warmed at start', () => {
	it('are panels of the tab strips', () => {
		const panels = [...MIDDLE_TABS, ...RIGHT_TABS].map((t) => t.panel);
		for (const w of WARM_PANELS) expect(panels).toContain(w.panel);
	});
});
