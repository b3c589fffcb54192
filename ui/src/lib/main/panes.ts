// The four panes of the main window and their remembered sizes. Sizes are
// shares of the window's width; with the chat placeholder they need not add
// up to 100, the panes take their part of the width in proportion.

export interface PaneLimit {
	id: string;
	default: number;
	min: number;
	max: number | null;
}

const SESSIONS: PaneLimit = { id: 'sessions', default: 15, min: 8, max: 30 };
const CHAT: PaneLimit = { id: 'chat', default: 35, min: 15, max: null };
const PLACEHOLDER: PaneLimit = { id: 'placeholder', default: 12, min: 5, max: 20 };
const MIDDLE: PaneLimit = { id: 'middle', default: 25, min: 10, max: null };
const RIGHT: PaneLimit = { id: 'right', default: 25, min: 10, max: null };

export type Arrangement = 'chat' | 'placeholder';

export const ARRANGEMENTS: Record<Arrangement, PaneLimit[]> = {
	chat: [SESSIONS, CHAT, MIDDLE, RIGHT],
	placeholder: [SESSIONS, PLACEHOLDER, MIDDLE, RIGHT]
};

export const STORAGE_KEY = 'pallwick-panels';

export type PaneSizes = Record<Arrangement, number[]>;

export function defaultSizes(arrangement: Arrangement): number[] {
	return ARRANGEMENTS[arrangement].map((p) => p.default);
}

function clamp(value: number, limit: PaneLimit): number {
	return Math.min(Math.max(value, limit.min), limit.max ?? 100);
}

// One arrangement's saved sizes, clamped to the panes' limits; anything that
// is not a list of as many numbers gives the defaults.
export function validSizes(arrangement: Arrangement, value: unknown): number[] {
	const limits = ARRANGEMENTS[arrangement];
	if (!Array.isArray(value) || value.length !== limits.length) return defaultSizes(arrangement);
	if (!value.every((v) => typeof v === 'number' && Number.isFinite(v))) return defaultSizes(arrangement);
	return value.map((v, i) => clamp(v as number, limits[i]));
}

export function parseSizes(text: string | null): PaneSizes {
	let saved: unknown = null;
	try {
		saved = text === null ? null : JSON.parse(text);
	} catch {
		saved = null;
	}
	const s = saved !== null && typeof saved === 'object' ? (saved as Record<string, unknown>) : {};
	return { chat: validSizes('chat', s.chat), placeholder: validSizes('placeholder', s.placeholder) };
}

export function loadSizes(storage: Pick<Storage, 'getItem'> | undefined = globalThis.localStorage): PaneSizes {
	try {
		return parseSizes(storage?.getItem(STORAGE_KEY) ?? null);
	} catch {
		return parseSizes(null);
	}
}

export function saveSizes(sizes: PaneSizes, storage: Pick<Storage, 'setItem'> | undefined = globalThis.localStorage): void {
	try {
		storage?.setItem(STORAGE_KEY, JSON.stringify(sizes));
	} catch {
		// A full or refused storage only costs the remembered sizes.
	}
}

// The sizes after the divider right of pane `i` moved by `deltaPercent` of
// the width: the two panes beside it trade width within their limits.
export function moveDivider(arrangement: Arrangement, sizes: number[], i: number, deltaPercent: number): number[] {
	const limits = ARRANGEMENTS[arrangement];
	const total = sizes.reduce((a, b) => a + b, 0);
	const pct = (v: number) => (v / total) * 100;
	const left = pct(sizes[i]);
	const right = pct(sizes[i + 1]);
	const rightMax = limits[i + 1].max ?? 100;
	const leftMax = limits[i].max ?? 100;
	// The largest move each way that keeps both panes within their limits.
	const most = Math.min(leftMax - left, right - limits[i + 1].min);
	const least = Math.max(limits[i].min - left, right - rightMax);
	const d = Math.min(Math.max(deltaPercent, least), most);
	const next = [...sizes];
	next[i] = ((left + d) * total) / 100;
	next[i + 1] = ((right - d) * total) / 100;
	return next;
}

// The style of pane `i`: the sizes are weights; the limits are shares of the
// whole width.
export function paneStyle(arrangement: Arrangement, sizes: number[], i: number): string {
	const limit = ARRANGEMENTS[arrangement][i];
	const max = limit.max === null ? '' : ` max-width: ${limit.max}%;`;
	return `flex: ${sizes[i]} 1 0; min-width: ${limit.min}%;${max}`;
}

// The main window's document is written with the default sizes; this gives
// its panes the remembered ones before the first frame, so that the window
// does not open in one arrangement and jump to another once its code runs.
export function applyStoredSizes(root: ParentNode, storage?: Pick<Storage, 'getItem'>): void {
	const sizes = loadSizes(storage).chat;
	const panes = root.querySelectorAll<HTMLElement>('.panes > .pane');
	if (panes.length !== sizes.length) return;
	panes.forEach((pane, i) => pane.setAttribute('style', paneStyle('chat', sizes, i)));
}
