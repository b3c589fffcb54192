// Every piece of HTML that a message brings into the page passes here. The
// agent's text may carry raw HTML, so only what Markdown produces (and the
// page's own code-block and thinking wrappers) stays; links are kept only
// for addresses the link opener hands to the system, and remote images turn
// into links, since loading one would tell a stranger that, and what, the
// page shows.
import DOMPurify, { type Config } from 'dompurify';

const TAGS = [
	'p',
	'br',
	'hr',
	'h1',
	'h2',
	'h3',
	'h4',
	'h5',
	'h6',
	'em',
	'strong',
	'del',
	's',
	'a',
	'img',
	'ul',
	'ol',
	'li',
	'input',
	'table',
	'thead',
	'tbody',
	'tr',
	'th',
	'td',
	'blockquote',
	'code',
	'pre',
	'div',
	'span'
];

const ATTRIBUTES = ['href', 'title', 'src', 'alt', 'start', 'type', 'checked', 'disabled', 'align', 'class', 'data-lang'];

// The page's own classes that a message may carry; `language-…` besides.
const OWN_CLASSES = new Set(['code-block-wrapper', 'thinking-inline', 'thinking-label', 'thinking-text']);

const LINK = /^(https?:|mailto:|tel:)/i;
const REMOTE = /^(https?:)?\/\//i;
// Images that need no request: inline raster data, or a page-relative path.
const LOCAL_IMAGE = /^(data:image\/(png|gif|jpe?g|webp);|[^:]*$)/i;

const CONFIG: Config = {
	ALLOWED_TAGS: TAGS,
	ALLOWED_ATTR: ATTRIBUTES,
	ALLOW_DATA_ATTR: false,
	ALLOW_ARIA_ATTR: false,
	ALLOW_UNKNOWN_PROTOCOLS: false,
	KEEP_CONTENT: true,
	RETURN_TRUSTED_TYPE: false
};

function onlyOwnClasses(el: Element): void {
	const value = el.getAttribute('class');
	if (value === null) return;
	const kept = value.split(/\s+/).filter((c) => OWN_CLASSES.has(c) || (c.startsWith('language-') && c.length > 0));
	if (kept.length) el.setAttribute('class', kept.join(' '));
	else el.removeAttribute('class');
}

function fixLink(a: Element): void {
	const href = (a.getAttribute('href') ?? '').trim();
	if (!LINK.test(href)) {
		a.removeAttribute('href');
		a.removeAttribute('target');
		a.removeAttribute('rel');
		return;
	}
	a.setAttribute('target', '_blank');
	a.setAttribute('rel', 'noopener noreferrer');
}

function fixImage(img: Element): void {
	const src = (img.getAttribute('src') ?? '').trim();
	if (src && LOCAL_IMAGE.test(src) && !REMOTE.test(src)) return;
	const doc = img.ownerDocument;
	const label = img.getAttribute('alt') || img.getAttribute('title') || src;
	let replacement: Node;
	if (/^https?:\/\//i.test(src)) {
		const a = doc.createElement('a');
		a.setAttribute('href', src);
		a.setAttribute('target', '_blank');
		a.setAttribute('rel', 'noopener noreferrer');
		a.textContent = label;
		replacement = a;
	} else {
		replacement = doc.createTextNode(img.getAttribute('alt') ?? '');
	}
	img.replaceWith(replacement);
}

let purifier: ReturnType<typeof DOMPurify> | null = null;

function instance(): ReturnType<typeof DOMPurify> {
	if (purifier) return purifier;
	const p = DOMPurify(window);
	p.addHook('afterSanitizeAttributes', (node) => {
		if (node.nodeType !== 1) return;
		const el = node as Element;
		onlyOwnClasses(el);
		const tag = el.tagName.toLowerCase();
		if (tag === 'a') fixLink(el);
		// Only the check boxes of task lists, and only to look at.
		if (tag === 'input') {
			if ((el.getAttribute('type') ?? '').toLowerCase() !== 'checkbox') el.remove();
			else el.setAttribute('disabled', '');
		}
	});
	purifier = p;
	return p;
}

export function sanitizeHtml(html: string): string {
	const body = instance().sanitize(html, { ...CONFIG, RETURN_DOM: true }) as HTMLElement;
	for (const img of Array.from(body.querySelectorAll('img'))) fixImage(img);
	return body.innerHTML;
}
