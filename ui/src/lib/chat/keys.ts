// What the chat's keys mean, apart from the events that carry them.

export interface KeyPress {
	key: string;
	ctrlKey: boolean;
	shiftKey: boolean;
	isComposing?: boolean;
	keyCode?: number;
}

// While an input method composes, Enter confirms the composition (some
// engines report that key as code 229 only): it is not ours.
function composing(e: KeyPress): boolean {
	return e.isComposing === true || e.keyCode === 229;
}

// Enter and Ctrl+Enter send; Shift+Enter is a line break.
export function sendsInput(e: KeyPress): boolean {
	return e.key === 'Enter' && !composing(e) && (e.ctrlKey || !e.shiftKey);
}

export type EditKey = 'save' | 'cancel' | null;

export function editKey(e: KeyPress): EditKey {
	if (composing(e)) return null;
	if (e.key === 'Enter' && !e.shiftKey) return 'save';
	if (e.key === 'Escape') return 'cancel';
	return null;
}

export type WindowKey = 'quick-actions' | 'clear-input' | null;

// Ctrl+K toggles the quick actions, Ctrl+Shift+K (the key "K") clears the input.
export function windowKey(e: KeyPress): WindowKey {
	if (!e.ctrlKey) return null;
	if (e.key === 'k') return 'quick-actions';
	if (e.key === 'K') return 'clear-input';
	return null;
}
