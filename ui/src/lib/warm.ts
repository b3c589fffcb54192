// Warm-ups draw samples for a few frames once the window is up (the `.warmup`
// rule keeps them behind the window's content and all but transparent), so
// that the engine's first-use costs (font lookups, the first run of code)
// fall there and not in the user's own frames. They take turns, each in
// frames of its own: the first shows in the frame after the window's first
// one, each next one in the frame after the one before has gone.
export interface WarmStep {
	// Fetches what the step draws; a step whose fetch fails is passed over.
	prepare?: () => Promise<unknown>;
	// How many frames the samples stay.
	frames: number;
	show: (on: boolean) => void;
}

interface Queued extends WarmStep {
	ended: boolean;
}

const queue: Queued[] = [];
let running = false;

const nextFrame = () => new Promise<void>((resolve) => requestAnimationFrame(() => resolve()));

async function run() {
	running = true;
	await nextFrame();
	while (queue.length > 0) {
		const step = queue[0];
		let shown = false;
		try {
			if (!step.ended) await step.prepare?.();
			if (!step.ended) await nextFrame();
			if (!step.ended) {
				step.show(true);
				shown = true;
				for (let i = 0; i < step.frames && !step.ended; i++) await nextFrame();
			}
		} catch {
			// Nothing to draw.
		}
		if (shown && !step.ended) step.show(false);
		step.ended = true;
		queue.shift();
	}
	running = false;
}

// Queues `step`; the returned function ends it early, taking its samples
// away if they show.
export function warmUp(step: WarmStep): () => void {
	if (typeof requestAnimationFrame !== 'function') return () => {};
	const queued: Queued = { ...step, ended: false };
	queue.push(queued);
	if (!running) void run();
	return () => {
		if (queued.ended) return;
		queued.ended = true;
		step.show(false);
	};
}
