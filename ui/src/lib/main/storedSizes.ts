// Runs inside the main window's start script, ahead of the page's modules
// (built into it after the page itself; see scripts/stored-sizes.mjs).
import { applyStoredSizes } from './panes';

try {
	applyStoredSizes(document, globalThis.localStorage);
} catch {
	// A refused storage leaves the default sizes, as the page's code would.
}
