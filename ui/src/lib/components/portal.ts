// Moves a modal to the end of the document's body while it lives: a pane
// that is laid out on its own holds its fixed boxes too, and the modal must
// cover the whole window.
export function portal(node: HTMLElement): { destroy: () => void } {
	document.body.appendChild(node);
	return { destroy: () => node.remove() };
}
