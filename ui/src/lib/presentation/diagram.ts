// Diagrams in the Mermaid notation. The source comes from outside, so the
// renderer runs in its strict mode with its own secure keys (an init
// directive in the source cannot lower them), labels are SVG text rather
// than HTML, and its SVG passes the sanitiser before it enters the page.
// The renderer is large: it is fetched the first time a diagram is drawn.
import DOMPurify from 'dompurify';

export interface Renderer {
	initialize(config: Record<string, unknown>): void;
	render(id: string, source: string): Promise<{ svg: string }>;
}

export type RendererLoader = () => Promise<Renderer>;

export const RENDERER_CONFIG = {
	startOnLoad: false,
	theme: 'dark',
	securityLevel: 'strict',
	// A failed diagram is our error text, not a picture of it.
	suppressErrorRendering: true,
	// HTML labels live in foreignObject, which the sanitiser removes: labels
	// are SVG text, and a directive in the source may not switch them back.
	htmlLabels: false,
	flowchart: { htmlLabels: false },
	secure: ['secure', 'securityLevel', 'startOnLoad', 'maxTextSize', 'suppressErrorRendering', 'maxEdges', 'htmlLabels']
};

const defaultLoader: RendererLoader = async () => (await import('mermaid')).default as unknown as Renderer;

let loaded: Promise<Renderer> | null = null;

// Loads and configures the renderer once; a failed load is tried again
// by the next diagram.
export function loadRenderer(loader: RendererLoader = defaultLoader): Promise<Renderer> {
	if (!loaded) {
		loaded = loader().then(
			(r) => {
				r.initialize(structuredClone(RENDERER_CONFIG));
				return r;
			},
			(e) => {
				loaded = null;
				throw e;
			}
		);
	}
	return loaded;
}

// For tests: the next diagram loads the renderer anew.
export function forgetRenderer(): void {
	loaded = null;
}

// "mermaid-" and random lower-case letters and digits.
export function diagramId(random: () => number = Math.random): string {
	return 'mermaid-' + random().toString(36).slice(2);
}

export function sanitizeSvg(svg: string): string {
	return DOMPurify.sanitize(svg, {
		USE_PROFILES: { svg: true, svgFilters: true },
		RETURN_TRUSTED_TYPE: false
	}) as string;
}

export function errorText(e: unknown): string {
	if (typeof e === 'string') return e;
	if (e instanceof Error) return e.message;
	if (e && typeof e === 'object' && 'message' in e) return String((e as { message: unknown }).message);
	return String(e);
}

// The renderer draws in helper elements of its own, under ids made from
// ours; none of them may outlive a failed drawing.
function removeLeftovers(id: string): void {
	if (typeof document === 'undefined') return;
	for (const leftover of [id, `d${id}`, `i${id}`]) document.getElementById(leftover)?.remove();
}

export type Drawing = { svg: string; error: null } | { svg: null; error: string };

export async function drawDiagram(source: string, id: string, loader?: RendererLoader): Promise<Drawing> {
	try {
		const renderer = await loadRenderer(loader);
		const { svg } = await renderer.render(id, source);
		return { svg: sanitizeSvg(svg), error: null };
	} catch (e) {
		removeLeftovers(id);
		return { svg: null, error: errorText(e) };
	}
}
