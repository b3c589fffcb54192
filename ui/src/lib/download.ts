// Saving a file the page made: it becomes a blob, the page follows a link to
// it with the file name, and the program's shell stores the download in the
// user's download folder (never over an existing file). Shared by every
// panel that exports.

// The web view fetches the blob after the click has been handed on, so the
// address is released a while later rather than at once.
const RELEASE_AFTER_MS = 60_000;

export function saveFile(name: string, text: string, type: string): void {
	const url = URL.createObjectURL(new Blob([text], { type }));
	const link = document.createElement('a');
	link.href = url;
	link.download = name;
	link.rel = 'noopener';
	link.style.display = 'none';
	document.body.appendChild(link);
	try {
		link.click();
	} finally {
		link.remove();
		setTimeout(() => URL.revokeObjectURL(url), RELEASE_AFTER_MS);
	}
}
