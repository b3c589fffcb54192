// Checks one rendered case of sanitizeCases.json against what must be
// gone, what must stay, and the rules that hold for every message: the same
// function runs in the unit tests and in the program's web view.
/**
 * @param {Element} root the element holding the rendered message
 * @param {{absent?: string[], present?: string[], attributes?: [string, string, string][], text?: string[]}} kase
 * @returns {string[]} what is wrong; empty when nothing is
 */
export function checkSanitized(root, kase) {
	/** @type {string[]} */
	const faults = [];
	for (const s of kase.absent ?? []) if (root.querySelector(s)) faults.push(`${s} is there`);
	for (const s of kase.present ?? []) if (!root.querySelector(s)) faults.push(`${s} is missing`);
	for (const [s, name, value] of kase.attributes ?? []) {
		const el = root.querySelector(s);
		if (!el || el.getAttribute(name) !== value) faults.push(`${s} has ${name}=${el && el.getAttribute(name)}`);
	}
	for (const t of kase.text ?? []) if (!(root.textContent ?? '').includes(t)) faults.push(`text ${t} is missing`);

	const own = ['code-block-wrapper', 'thinking-inline', 'thinking-label', 'thinking-text'];
	for (const el of Array.from(root.querySelectorAll('*'))) {
		// The copy header is the page's own, added after sanitising.
		if (el.closest('.code-header')) continue;
		const tag = el.tagName.toLowerCase();
		if (['script', 'style', 'iframe', 'object', 'embed', 'svg', 'math', 'form'].includes(tag)) faults.push(`<${tag}>`);
		for (const a of Array.from(el.attributes)) {
			if (a.name.startsWith('on') || ['style', 'id', 'name'].includes(a.name)) faults.push(`${tag}[${a.name}]`);
		}
		for (const c of Array.from(el.classList)) {
			if (!own.includes(c) && !c.startsWith('language-')) faults.push(`class ${c}`);
		}
		if (tag === 'a' && el.hasAttribute('href')) {
			const href = el.getAttribute('href') ?? '';
			if (!/^(https?:|mailto:|tel:)/i.test(href)) faults.push(`link to ${href}`);
			if (el.getAttribute('target') !== '_blank' || el.getAttribute('rel') !== 'noopener noreferrer') {
				faults.push(`link to ${href} without target and rel`);
			}
		}
		if (tag === 'img' && /^(https?:)?\/\//i.test(el.getAttribute('src') ?? '')) faults.push('remote image');
	}
	return faults;
}
