// Code typed out one character at a time. The pause is worked out before
// each character, so a new tempo applies from the next one on; at most one
// timer is pending.
import { charPause } from './slides';

export interface TypistState {
	typed: string;
	position: number;
	typing: boolean;
}

export class Typist {
	private timer: ReturnType<typeof setTimeout> | null = null;
	state: TypistState = { typed: '', position: 0, typing: false };

	constructor(
		private code: string,
		private tempo: () => number,
		private changed: (s: TypistState) => void
	) {}

	private set(next: Partial<TypistState>) {
		this.state = { ...this.state, ...next };
		this.changed(this.state);
	}

	start(): void {
		if (this.state.typing) return;
		this.set({ typing: true });
		this.step();
	}

	private step(): void {
		this.timer = null;
		const { typing, position } = this.state;
		if (!typing || position >= this.code.length) {
			this.set({ typing: false });
			return;
		}
		// Whole characters: a surrogate pair is one step, never half an emoji.
		const ch = String.fromCodePoint(this.code.codePointAt(position)!);
		this.set({ typed: this.state.typed + ch, position: position + ch.length });
		this.timer = setTimeout(() => this.step(), charPause(this.tempo()));
	}

	stop(): void {
		if (this.timer !== null) clearTimeout(this.timer);
		this.timer = null;
		this.set({ typing: false });
	}

	reset(): void {
		this.stop();
		this.set({ typed: '', position: 0 });
	}

	finish(): void {
		this.stop();
		this.set({ typed: this.code, position: this.code.length });
	}

	dispose(): void {
		if (this.timer !== null) clearTimeout(this.timer);
		this.timer = null;
	}
}
