// For a field that appears because the user asked to type in it: the
// keyboard goes there at once, the caret at the end of what it holds.
export function focusOnMount(node: HTMLInputElement | HTMLTextAreaElement): void {
	node.focus();
	const end = node.value.length;
	node.setSelectionRange(end, end);
}
