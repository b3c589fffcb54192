// Where Escape goes. Whatever is open on top (a palette, a dialog, the
// inline edit of a message) takes it and closes; only with nothing open
// does it stop a working agent. A key handler that took Escape itself
// marks the event (preventDefault), and the window leaves it alone.

// The closers of what is open, the one opened last at the end.
const open: (() => void)[] = [];

// Registers something that Escape closes while it is open. Answers the
// release, to call when it closes by other means.
export function holdEscape(close: () => void): () => void {
	const entry = () => close();
	open.push(entry);
	return () => {
		const i = open.lastIndexOf(entry);
		if (i >= 0) open.splice(i, 1);
	};
}

export function escapeHolders(): number {
	return open.length;
}

export interface EscapeEvent {
	key: string;
	defaultPrevented: boolean;
	preventDefault(): void;
}

export type EscapeRoute = 'taken' | 'closed' | 'stop' | null;

// The window's Escape: 'taken' when a handler on the way took it, 'closed'
// when it closed what was open on top, 'stop' when the agent is to stop.
export function routeEscape(e: EscapeEvent, processing: boolean): EscapeRoute {
	if (e.key !== 'Escape') return null;
	if (e.defaultPrevented) return 'taken';
	const top = open.pop();
	if (top) {
		e.preventDefault();
		top();
		return 'closed';
	}
	return processing ? 'stop' : null;
}
