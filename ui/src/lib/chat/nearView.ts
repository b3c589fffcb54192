// Rows of a long chat wait with their Markdown until they come near the
// view. One observer watches all of them: a session read far back has
// hundreds of waiting rows, and an observer of their own each would be
// hundreds of objects for the engine to update with every frame and to
// free when the rows leave.
const MARGIN = '800px 0px';

const waiting = new Map<Element, () => void>();
let observer: IntersectionObserver | null = null;

function watcher(): IntersectionObserver {
	observer ??= new IntersectionObserver(
		(entries) => {
			for (const entry of entries) {
				if (!entry.isIntersecting) continue;
				const near = waiting.get(entry.target);
				if (!near) continue;
				waiting.delete(entry.target);
				observer?.unobserve(entry.target);
				near();
			}
		},
		{ rootMargin: MARGIN }
	);
	return observer;
}

// Calls `near` once, when `node` first comes within the margin of the
// view (at once where nothing can tell). Answers the end of the watch.
export function whenNear(node: Element, near: () => void): () => void {
	if (typeof IntersectionObserver !== 'function') {
		near();
		return () => {};
	}
	waiting.set(node, near);
	watcher().observe(node);
	return () => {
		if (waiting.delete(node)) observer?.unobserve(node);
	};
}
