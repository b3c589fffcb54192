// The header of each code block in the chat: its language and a copy
// button. Built with DOM calls, not HTML text, and added once per block; a
// streamed answer is drawn anew with each piece, so its blocks get fresh
// headers with the code of that moment.
import { reportFailure } from '$lib/failure';

const COPIED_MS = 2000;

function header(wrapper: Element): HTMLElement {
	const doc = wrapper.ownerDocument;
	const code = wrapper.querySelector('code')?.textContent ?? '';
	const lang = wrapper.getAttribute('data-lang') ?? '';
	const head = doc.createElement('div');
	head.className = 'code-header';
	if (lang) {
		const label = doc.createElement('span');
		label.className = 'code-lang';
		label.textContent = lang.toUpperCase();
		head.append(label);
	}
	const button = doc.createElement('button');
	button.className = 'copy-btn';
	button.type = 'button';
	button.title = 'Code kopieren';
	button.textContent = '📋';
	button.addEventListener('click', async () => {
		try {
			await navigator.clipboard.writeText(code);
			button.textContent = '✓';
			button.classList.add('copied');
			setTimeout(() => {
				button.textContent = '📋';
				button.classList.remove('copied');
			}, COPIED_MS);
		} catch (e) {
			reportFailure('chat', 'Code kopieren', e, 'Kopieren fehlgeschlagen:');
		}
	});
	head.append(button);
	return head;
}

const UNMARKED = '.code-block-wrapper:not([data-copy-added])';

function addHeader(wrapper: Element): void {
	wrapper.setAttribute('data-copy-added', 'true');
	wrapper.prepend(header(wrapper));
}

export function addCodeHeaders(root: ParentNode): void {
	for (const wrapper of Array.from(root.querySelectorAll(UNMARKED))) addHeader(wrapper);
}

// Looks once now and again whenever nodes are added below `root`; then only
// at what was added, so that a long conversation is not searched whole for
// every change of the answer that grows.
export function watchCodeBlocks(root: Element): () => void {
	addCodeHeaders(root);
	const observer = new MutationObserver((records) => {
		for (const record of records) {
			for (const node of Array.from(record.addedNodes)) {
				if (node.nodeType !== 1 || !node.isConnected) continue;
				const element = node as Element;
				if (element.matches(UNMARKED)) addHeader(element);
				else addCodeHeaders(element);
			}
		}
	});
	observer.observe(root, { childList: true, subtree: true });
	return () => observer.disconnect();
}
