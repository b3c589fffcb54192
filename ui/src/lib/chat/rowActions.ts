import type { PageMessage } from '$lib/stores';

// What a chat row's buttons and its editor ask of the panel. The panel
// hands the same object to every row, so that a long session carries one
// set of handlers and not one per row; a handler is told which message.
export interface RowActions {
	// The text of the message being edited, as the editor shows it.
	editText: string;
	edit(m: PageMessage): void;
	cancelEdit(): void;
	saveEdit(): void;
	regenerate(m: PageMessage): void;
	copy(m: PageMessage): void;
	remember(m: PageMessage): void;
	toggle(m: PageMessage): void;
}
