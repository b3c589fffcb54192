// The slide show of the presentation window, apart from drawing it: the
// list with its current position, the keys, and the typing pace.

export interface Slide {
	type: string;
	content: string;
	language?: string;
	title?: string;
}

export const WELCOME: Slide = {
	type: 'text',
	title: 'Willkommen',
	content: '🎓 Schulungsmodus bereit.\n\nClaude schickt dir hier Mindmaps, Flowcharts und animierten Code.'
};

export const TEMPO_MIN = 60;
export const TEMPO_MAX = 400;
export const TEMPO_DEFAULT = 180;

export interface Show {
	slides: Slide[];
	index: number;
}

export function initialShow(): Show {
	return { slides: [{ ...WELCOME }], index: 0 };
}

// Whatever the event carries is shown as far as its fields allow: a payload
// that is no object becomes an empty text slide, fields that are no text
// are left out.
export function asSlide(payload: unknown): Slide {
	const p = payload && typeof payload === 'object' ? (payload as Record<string, unknown>) : {};
	const text = (v: unknown) => (typeof v === 'string' ? v : undefined);
	const slide: Slide = { type: text(p.type) ?? 'text', content: text(p.content) ?? '' };
	if (text(p.language) !== undefined) slide.language = text(p.language);
	if (text(p.title) !== undefined) slide.title = text(p.title);
	return slide;
}

// A new slide is shown at once, wherever the user was.
export function append(show: Show, slide: Slide): Show {
	const slides = [...show.slides, slide];
	return { slides, index: slides.length - 1 };
}

export function cleared(): Show {
	return { slides: [], index: 0 };
}

export function canGoBack(show: Show): boolean {
	return show.index > 0;
}

export function canGoOn(show: Show): boolean {
	return show.index < show.slides.length - 1;
}

export function next(show: Show): Show {
	return canGoOn(show) ? { ...show, index: show.index + 1 } : show;
}

export function previous(show: Show): Show {
	return canGoBack(show) ? { ...show, index: show.index - 1 } : show;
}

export function counter(show: Show): string {
	return `${show.index + 1} / ${show.slides.length}`;
}

export type SlideKey = 'next' | 'previous' | 'toggle-typing' | null;

// Only the plain key counts; with a modifier it belongs to someone else.
export function slideKey(e: { key: string; ctrlKey?: boolean; altKey?: boolean; metaKey?: boolean }): SlideKey {
	if (e.ctrlKey || e.altKey || e.metaKey) return null;
	if (e.key === 'ArrowRight' || e.key === ' ') return 'next';
	if (e.key === 'ArrowLeft') return 'previous';
	if (e.key === 'p') return 'toggle-typing';
	return null;
}

// A word counts as five characters.
export function charPause(tempo: number): number {
	return 60000 / (tempo * 5);
}

export function clampTempo(tempo: number): number {
	if (!Number.isFinite(tempo)) return TEMPO_DEFAULT;
	return Math.min(TEMPO_MAX, Math.max(TEMPO_MIN, Math.round(tempo)));
}
