// @vitest-environment jsdom
import { describe, expect, it } from 'vitest';
import cases from './sanitizeCases.json';
import { checkSanitized } from './sanitizeCheck.js';
import { sanitizeHtml } from './sanitize';
import {
	activity,
	codeBlockHtml,
	collapsedText,
	foldThinking,
	isLong,
	lineCount,
	markdownConverter,
	mayBeSetextHeading,
	memoRender,
	renderAssistant,
	renderStats,
	streamParts,
	streamedAnswerId
} from './render';
import { modelLabel } from '$lib/format';
import type { PageMessage } from '$lib/stores';

function rendered(markdown: string): HTMLElement {
	const root = document.createElement('div');
	root.innerHTML = renderAssistant(markdown);
	return root;
}

describe('sanitiser', () => {
	it.each(cases.map((c) => [c.name, c] as const))('%s', (_name, kase) => {
		const root = rendered(kase.markdown);
		expect(checkSanitized(root, kase as Parameters<typeof checkSanitized>[1])).toEqual([]);
	});

	it('the table catches a fault: unsanitised HTML fails its checks', () => {
		const root = document.createElement('div');
		root.innerHTML = '<a href="javascript:x" style="a" class="titlebar">x</a><img src="https://a.example/i.png">';
		expect(checkSanitized(root, {})).toEqual(
			expect.arrayContaining(['a[style]', 'class titlebar', 'link to javascript:x', 'remote image'])
		);
	});

	it('keeps local images, drops those of other schemes to their alt text', () => {
		const root = document.createElement('div');
		root.innerHTML = sanitizeHtml(
			'<img src="data:image/png;base64,AAAA" alt="inline"><img src="file:///etc/passwd" alt="datei">'
		);
		expect(root.querySelectorAll('img')).toHaveLength(1);
		expect(root.querySelector('img')!.getAttribute('src')).toBe('data:image/png;base64,AAAA');
		expect(root.textContent).toBe('datei');
	});

	it('keeps only check boxes among inputs, and only disabled ones', () => {
		const root = document.createElement('div');
		root.innerHTML = sanitizeHtml('<input type="text" value="x"><input type="checkbox">');
		expect(root.innerHTML).toBe('<input type="checkbox" disabled="">');
	});
});

// Blocks that start, or nearly start, one of the rules the converter only
// tries where they can apply: rulers, quotes, raw HTML, underlined headings.
const BLOCK_CORPUS = [
	'Titel\n=====\n\nText',
	'Titel\n---',
	'Titel\n   ---   \nmehr',
	'Zwei\nZeilen\n===\n',
	'Absatz\n\n---\n\nweiter',
	'Absatz\n    ---',
	'Absatz\n\t---',
	'* * *\n_ _ _\n   ***\n    ***',
	'- eins\n- zwei\n---\n- drei',
	'-- nicht\n--\n',
	'> Zitat\n> weiter\nfaul\n\n>> tief\n   > eingerückt',
	'Text\n> Zitat danach',
	'<div class="x">\nroh\n</div>\n\nText',
	'   <!-- Kommentar -->\nText\n<?php x ?>\n<![CDATA[ x ]]>\n<!DOCTYPE html>',
	'Text <span>inline</span>\n</p>\n<script>alert(1)</script>',
	'Absatz\n<div>\nunterbrochen',
	'| a | b |\n|---|---|\n| 1 | 2 |\n\nTitel\n-',
	'```\n---\n===\n> x\n<b>\n```\nTitel\n===',
	'1. eins\n   Titel\n   ---\n2. zwei\n\n   > Zitat im Punkt',
	'Text  \nmit Umbruch\n\n\n\n===\n',
	'\n\n   \nTitel\n= = =\nText\n==='
];

describe('markdown converter', () => {
	it.each(BLOCK_CORPUS.map((c) => [JSON.stringify(c), c]))('guarded and plain agree on %s', (_name, text) => {
		expect(markdownConverter({ guarded: true }).parse(text, { async: false })).toBe(
			markdownConverter({ guarded: false }).parse(text, { async: false })
		);
	});

	it('guarded and plain agree on every sanitiser case and on a long answer', () => {
		const texts = [
			...cases.map((c) => c.markdown),
			Array.from({ length: 300 }, (_, i) => `Absatz ${i} mit **fett**\n${i % 7 === 0 ? '---' : 'weiter'}\n`).join('\n')
		];
		for (const text of texts) {
			expect(markdownConverter({ guarded: true }).parse(text, { async: false })).toBe(
				markdownConverter({ guarded: false }).parse(text, { async: false })
			);
		}
	});

	it.each([
		['Titel\n===', true],
		['Titel\n---\n', true],
		['Titel\n   -  \nmehr', true],
		['Titel\n\n===', false],
		['Titel\n    ===', false],
		['Titel\n=== x', false],
		['Text ohne Unterstrich', false],
		['a\nb\n \t\n---', false]
	])('an underlined heading may start in %j: %s', (text, may) => {
		expect(mayBeSetextHeading(text)).toBe(may);
	});
});

describe('code blocks', () => {
	it('wraps a fence with its language and escapes only &, < and >', () => {
		const root = rendered('```json\n{"a": "x"}\n```');
		const wrapper = root.querySelector('.code-block-wrapper')!;
		expect(wrapper.getAttribute('data-lang')).toBe('json');
		expect(wrapper.querySelector('pre > code')!.className).toBe('language-json');
		expect(wrapper.textContent).toBe('{"a": "x"}');
		expect(codeBlockHtml('a < b && c "q"', ' py ')).toBe(
			'<div class="code-block-wrapper" data-lang="py"><pre><code class="language-py">a &lt; b &amp;&amp; c "q"</code></pre></div>\n'
		);
	});

	it.each([
		['a fence without info text', '```\nx\n```'],
		['an indented block', 'Text\n\n    x = 1\n']
	])('%s has an empty language', (_name, markdown) => {
		const wrapper = rendered(markdown).querySelector('.code-block-wrapper')!;
		expect(wrapper.getAttribute('data-lang')).toBe('');
	});

	it('shows code with < and && exactly as written', () => {
		expect(rendered('```\na < b && c\n```').querySelector('code')!.textContent).toBe('a < b && c');
	});

	it('turns a single line break into a line break', () => {
		expect(rendered('eins\nzwei').querySelector('p > br')).not.toBeNull();
	});
});

describe('thinking fold', () => {
	const thinking = (more: number) =>
		['Lass mich prüfen.', ...Array.from({ length: more }, (_, i) => `Schritt ${i + 1}`)].join('\n');

	it('folds five thinking lines before an answer line', () => {
		const text = `${thinking(4)}\n\n## Ergebnis\nAlles gut.`;
		expect(foldThinking(text)).toBe(
			'<div class="thinking-inline"><span class="thinking-label">💭</span><span class="thinking-text">' +
				'Lass mich prüfen.&#10;Schritt 1&#10;Schritt 2&#10;Schritt 3&#10;Schritt 4</span></div>\n\n## Ergebnis\nAlles gut.'
		);
		const root = rendered(text);
		expect(root.querySelector('.thinking-text')!.textContent).toBe(
			'Lass mich prüfen.\nSchritt 1\nSchritt 2\nSchritt 3\nSchritt 4'
		);
		expect(root.querySelector('h2')!.textContent).toBe('Ergebnis');
	});

	it.each([
		['only four thinking lines', `${thinking(3)}\n\n## Ergebnis`],
		['no empty line before the answer line', `${thinking(6)}\n## Ergebnis`],
		['no answer line', `${thinking(6)}\n\nund weiter`],
		['no opener', 'Vorweg\nzwei\ndrei\nvier\nfünf\nsechs\n\nDas ist es']
	])('leaves the text unchanged with %s', (_name, text) => {
		expect(foldThinking(text)).toBe(text);
	});

	it('takes the first opener that reaches an answer and keeps the text above it', () => {
		const text = `Vorwort\nHmm\n\nkein Ende\n${thinking(5)}\n\n✅ Fertig`;
		const folded = foldThinking(text);
		expect(folded.startsWith('Vorwort\n\n<div class="thinking-inline">')).toBe(true);
		expect(folded).toContain('Hmm&#10;&#10;kein Ende&#10;Lass mich');
		expect(folded.endsWith('</div>\n\n✅ Fertig')).toBe(true);
	});

	it('shows HTML in thinking lines as characters', () => {
		const root = rendered(`Let me <b>look</b>\n2\n3\n4\n5\n\nDas war's`);
		expect(root.querySelector('.thinking-text b')).toBeNull();
		expect(root.querySelector('.thinking-text')!.textContent).toContain('Let me <b>look</b>');
	});

	it('turns the older details form into the inline fold and keeps an inline fold as it is', () => {
		const old = 'Vor\n<details class="thinking-block"><summary>💭</summary><div class="thinking-content">gedacht</div></details>\nNach';
		expect(foldThinking(old)).toBe(
			'Vor\n<div class="thinking-inline"><span class="thinking-label">💭</span><span class="thinking-text">gedacht</span></div>\nNach'
		);
		const inline = '<div class="thinking-inline">x</div>\n\nLass mich\n2\n3\n4\n5\n6\n\nDas';
		expect(foldThinking(inline)).toBe(inline);
	});

	it('scans a long answer in one pass', () => {
		// A backtracking pattern takes quadratic time or worse on this.
		const text = `Lass mich\n${'x\n'.repeat(200000)}`;
		expect(foldThinking(text)).toBe(text);
	});
});

describe('collapsing', () => {
	const msg = (role: PageMessage['role'], lines: number, id = 'm'): PageMessage => ({
		id,
		role,
		content: Array.from({ length: lines }, (_, i) => `Zeile ${i + 1}`).join('\n'),
		timestamp: new Date()
	});

	it.each([
		['user', 10, false],
		['user', 11, true],
		['assistant', 25, false],
		['assistant', 26, true],
		['system', 500, false]
	] as const)('%s message of %i lines is long: %s', (role, lines, long) => {
		expect(isLong(msg(role, lines))).toBe(long);
	});

	it('keeps the first lines and adds "..."', () => {
		const m = msg('user', 11);
		expect(lineCount(m.content)).toBe(11);
		expect(collapsedText(m.content, 10)).toBe(`${m.content.split('\n').slice(0, 10).join('\n')}\n...`);
	});

	it('names the last assistant message with content as the streamed answer while processing', () => {
		const list = [msg('assistant', 30, 'a1'), msg('user', 1, 'u'), msg('assistant', 26, 'a2'), { ...msg('assistant', 1, 'a3'), content: '' }];
		expect(streamedAnswerId(list, true)).toBe('a2');
		expect(streamedAnswerId(list, false)).toBeNull();
	});
});

describe('activity indicator', () => {
	const long = 'x'.repeat(100);
	it.each([
		[{ tool: 'Read', input: { file_path: '/a/b/c.ts' } }, '📖', 'Liest c.ts...'],
		[{ tool: 'Read', input: {} }, '📖', 'Liest Datei...'],
		[{ tool: 'Write', input: { file_path: 'neu.md' } }, '✏️', 'Schreibt neu.md...'],
		[{ tool: 'Edit', input: { file_path: '/d/' } }, '✏️', 'Bearbeitet Datei...'],
		[{ tool: 'Bash', input: { command: long } }, '⚡', `Führt aus: ${'x'.repeat(40)}...`],
		[{ tool: 'Bash', input: { command: 'ls' } }, '⚡', 'Führt aus: ls...'],
		[{ tool: 'Grep', input: { pattern: 'TODO' } }, '🔍', 'Sucht: TODO...'],
		[{ tool: 'Glob', input: {} }, '🔍', 'Sucht Dateien: ...'],
		[{ tool: 'Task', input: { description: 'Tests', prompt: 'p' } }, '🤖', 'Delegiert: Tests...'],
		[{ tool: 'Agent', input: { prompt: long } }, '🤖', `Delegiert: ${'x'.repeat(40)}...`],
		[{ tool: 'WebFetch', input: { url: 'u' } }, '⚙️', 'WebFetch...'],
		[{ tool: 'Bash', input: null }, '⚡', 'Bash...']
	])('%o', (tool, icon, label) => {
		expect(activity(tool, 'tool-use')).toEqual({ icon, label });
	});

	it.each([
		['thinking', '🧠', 'Denkt nach'],
		['streaming', '✍️', 'Schreibt Antwort'],
		['tool-use', '🔧', 'Arbeitet'],
		['subagent', '🤖', 'Subagent aktiv'],
		['idle', '⚙️', 'Verarbeitet']
	])('phase %s', (phase, icon, label) => {
		expect(activity(null, phase)).toEqual({ icon, label });
	});
});

describe('model label', () => {
	it.each([
		['claude-sonnet-2-5-20240101', 'Sonnet 2.5'],
		['claude-opus-3-1', 'Opus 3.1'],
		['opus', 'Opus'],
		['claude-2-5-haiku-20240101', '2.5-Haiku']
	])('%s → %s', (id, label) => {
		expect(modelLabel(id)).toBe(label);
	});
});

describe('the growing answer', () => {
	const answers: [string, string][] = [
		['paragraphs, lists, a table and code', '# Plan\n\nErst *dies*,\ndann **das**.\n\n- eins\n- zwei\n\n  noch zwei\n\nNach der Liste.\n\n| a | b |\n|:-|-:|\n| 1 | 2 |\n\nText.\n\n```js\nconst x = 1;\n\n\nconsole.log(x);\n```\n\nEnde.\n\n~~~\n```\n\nnicht zu\n~~~\n\nSchluss\n'],
		['an ordered list that goes on after empty lines', '1. a\n\n2. b\n\n3. c\n\nDanach.\n\n    eingerückt\n\n    noch\n\nFertig.\n'],
		['a block quote and a setext heading', '> zitiert\n\n> weiter\n\nTitel\n=====\n\nText\n\n---\n\n***\n\nletzte Zeile'],
		['link references reach back', 'Siehe [hier][1].\n\nMehr.\n\n[1]: https://example.org\n'],
		['raw HTML spans empty lines', '<div>\n\nin div\n\n</div>\n\nText\n\n<!--\n\nx\n\n-->\n\nEnde'],
		['a thinking fold that appears late', 'Lass mich prüfen.\nZeile 2\nZeile 3\nZeile 4\nZeile 5\n\n## Ergebnis\n\nGut.\n\nNoch mehr.\n'],
		['an unclosed fence', 'Vorher.\n\n```\ncode\n\nnoch code\n\nimmer noch']
	];

	// The growing answer's parts as the one text of HTML they draw.
	const streamRender = (render?: (text: string) => string) => {
		const parts = streamParts(render);
		return (text: string) => {
			const { chunks, tail } = parts(text);
			return chunks.join('') + tail;
		};
	};

	// Every prefix, as the pieces arrive one character at a time: the
	// incremental render is exactly the full render of the text so far. A
	// full render of every prefix is work that grows with the square of the
	// answer: on a busy machine it takes several seconds, so the case has
	// time for it.
	const EVERY_PREFIX_MS = 60_000;
	it.each(answers)(
		'%s: each step shows what a full render shows',
		(_name, answer) => {
			const render = streamRender();
			for (let i = 1; i <= answer.length; i++) {
				const text = answer.slice(0, i);
				expect(render(text), JSON.stringify(text)).toBe(renderAssistant(text));
			}
		},
		EVERY_PREFIX_MS
	);

	it('parses only the tail once the answer has a settled part', () => {
		const parsed: string[] = [];
		const render = streamRender((t) => {
			parsed.push(t);
			return renderAssistant(t);
		});
		const head = 'Absatz eins.\n\n'.repeat(50);
		render(head + 'Anfang');
		parsed.length = 0;
		render(head + 'Anfang und mehr');
		expect(parsed.join('').length).toBeLessThan(40);
	});

	it('settled blocks stay the same chunks while the answer grows', () => {
		const parts = streamParts();
		const first = parts('Eins.\n\nZwei.\n\nDr');
		const next = parts('Eins.\n\nZwei.\n\nDrei und mehr');
		expect(next.chunks.length).toBeGreaterThan(0);
		expect(next.chunks).toEqual(first.chunks);
		next.chunks.forEach((chunk, i) => expect(chunk).toBe(first.chunks[i]));
		const later = parts('Eins.\n\nZwei.\n\nDrei und mehr.\n\nVier');
		expect(later.chunks.slice(0, next.chunks.length)).toEqual(next.chunks);
		expect(later.chunks.join('') + later.tail).toBe(renderAssistant('Eins.\n\nZwei.\n\nDrei und mehr.\n\nVier'));
	});

	it('a text that does not continue the last one starts over', () => {
		const render = streamRender();
		render('Eins.\n\nZwei.\n\nDrei');
		expect(render('Anderes.\n\nNeu')).toBe(renderAssistant('Anderes.\n\nNeu'));
	});

	it('the memo renders a text once however often it is asked for', () => {
		const before = renderStats.count;
		const render = memoRender();
		for (let i = 0; i < 5; i++) render('**fett**');
		render('anders');
		render('anders');
		expect(renderStats.count - before).toBe(2);
	});
});
