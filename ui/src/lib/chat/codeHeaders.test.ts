// @vitest-environment jsdom
import { describe, expect, it } from 'vitest';
import { watchCodeBlocks } from './codeHeaders';
import { codeBlockHtml } from './render';

const changed = () => new Promise((r) => setTimeout(r, 0));

describe('code headers', () => {
	it('blocks present at the start and blocks added later, anywhere below, each get one header', async () => {
		const root = document.createElement('div');
		document.body.append(root);
		root.innerHTML = `<article>${codeBlockHtml('a < b', 'json')}</article>`;
		const end = watchCodeBlocks(root);

		const later = document.createElement('div');
		later.innerHTML = codeBlockHtml('x', '') + codeBlockHtml('y', 'sh');
		root.querySelector('article')!.append(later);
		// A wrapper added directly, the way a drawn body lands in the list.
		root.insertAdjacentHTML('beforeend', codeBlockHtml('z', 'py'));
		await changed();
		root.append(document.createElement('p')); // any later change adds none twice
		await changed();

		const wrappers = Array.from(root.querySelectorAll('.code-block-wrapper'));
		expect(wrappers.map((w) => w.querySelectorAll('.code-header').length)).toEqual([1, 1, 1, 1]);
		expect(wrappers.map((w) => w.querySelector('.code-lang')?.textContent ?? null)).toEqual([
			'JSON',
			null,
			'SH',
			'PY'
		]);
		expect(wrappers.every((w) => w.getAttribute('data-copy-added') === 'true')).toBe(true);
		end();
		root.remove();
	});
});
