// A click on a modal's darkened surroundings closes it only when the press
// began there too: selecting text inside the dialog and letting go outside
// must not throw away what was typed.
export function backdropCloser(close: () => void) {
	let pressedOnBackdrop = false;
	return {
		down(e: { target: unknown; currentTarget: unknown }) {
			pressedOnBackdrop = e.target === e.currentTarget;
		},
		click(e: { target: unknown; currentTarget: unknown }) {
			const both = pressedOnBackdrop && e.target === e.currentTarget;
			pressedOnBackdrop = false;
			if (both) close();
		}
	};
}
