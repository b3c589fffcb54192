import type { PageMessage } from '$lib/stores';

// What the chat's rows share of the panel: which message is edited, which
// answer grows, may be regenerated or was just copied, which rows are
// expanded, and the handlers of the rows' buttons and editor. The panel
// hands the same object to every row, so that a long session carries one
// set of these and not one per row; a handler is told which message.
export interface RowContext {
	// The text of the message being edited, as the editor shows it.
	readonly editText: string;
	setEditText(text: string): void;
	readonly editingId: string | null;
	readonly streamedId: string | null;
	readonly regenerableId: string | null;
	readonly copiedId: string | null;
	readonly processing: boolean;
	isExpanded(id: string): boolean;
	edit(m: PageMessage): void;
	cancelEdit(): void;
	saveEdit(): void;
	regenerate(m: PageMessage): void;
	copy(m: PageMessage): void;
	remember(m: PageMessage): void;
	toggle(m: PageMessage): void;
}
