// How a message body is drawn: assistant answers as Markdown with the
// agent's thinking folded away, long messages collapsed, and the activity
// indicator's wording while an answer has no text yet.
import { Marked, type Tokens } from 'marked';
import { lastAnswerId } from './messageList';
import { sanitizeHtml } from './sanitize';
import type { PageMessage } from '$lib/stores';

export const USER_COLLAPSE_LINES = 10;
export const ASSISTANT_COLLAPSE_LINES = 25;

// Counted, not split: it runs for the growing answer in every frame.
export function lineCount(text: string): number {
	let lines = 1;
	for (let at = text.indexOf('\n'); at >= 0; at = text.indexOf('\n', at + 1)) lines++;
	return lines;
}

// The collapse limit of a role; system messages have none.
export function collapseLimit(role: string): number | null {
	if (role === 'user') return USER_COLLAPSE_LINES;
	if (role === 'assistant') return ASSISTANT_COLLAPSE_LINES;
	return null;
}

export function isLong(message: Pick<PageMessage, 'role' | 'content'>): boolean {
	const limit = collapseLimit(message.role);
	return limit !== null && lineCount(message.content) > limit;
}

// The first `limit` lines and a line with "..." under them.
export function collapsedText(text: string, limit: number): string {
	return `${text.split('\n').slice(0, limit).join('\n')}\n...`;
}

// While the agent works, the last assistant message with content is the
// one still growing; it is never collapsed.
export function streamedAnswerId(list: PageMessage[], processing: boolean): string | null {
	return processing ? lastAnswerId(list) : null;
}

// Only these three characters, in this order: the code is shown as written.
export function escapeText(text: string): string {
	return text.replaceAll('&', '&amp;').replaceAll('<', '&lt;').replaceAll('>', '&gt;');
}

// For attribute values: the language of a fence is the agent's text.
export function escapeAttribute(text: string): string {
	return escapeText(text).replaceAll('"', '&quot;').replaceAll("'", '&#39;');
}

export function codeBlockHtml(text: string, lang: string | undefined): string {
	const language = escapeAttribute((lang ?? '').trim());
	return (
		`<div class="code-block-wrapper" data-lang="${language}">` +
		`<pre><code class="language-${language}">${escapeText(text)}</code></pre></div>\n`
	);
}

// Whether the block starts, after at most three spaces of indent, with one
// of `marks`.
function blockStartsWith(src: string, marks: string): boolean {
	let i = 0;
	while (i < 3 && src.charCodeAt(i) === 32) i++;
	return i < src.length && marks.includes(src.charAt(i));
}

const BLANK_LINE = /\n[ \t]*\n/;
const SETEXT_UNDERLINE = /\n {0,3}(?:=+|-+)[ \t]*(?:\n|$)/;

// A setext heading needs its underline before the block's first blank line.
export function mayBeSetextHeading(src: string): boolean {
	const blank = BLANK_LINE.exec(src);
	return SETEXT_UNDERLINE.test(blank ? src.slice(0, blank.index + 1) : src);
}

// The converter tries its rules for rulers, quotes, raw HTML and underlined
// headings at the start of every block, with patterns that this engine
// matches slowly: against the whole rest of the answer, and for underlined
// headings some microseconds per character. Each rule runs only where its
// block can start at all (false: the converter's own rule decides);
// elsewhere it is skipped, which is the answer that rule would give.
const guardedRules = {
	hr: (src: string) => (blockStartsWith(src, '-_*') ? false : undefined),
	blockquote: (src: string) => (blockStartsWith(src, '>') ? false : undefined),
	html: (src: string) => (blockStartsWith(src, '<') ? false : undefined),
	lheading: (src: string) => (mayBeSetextHeading(src) ? false : undefined)
};

export function markdownConverter(options: { guarded: boolean }): Marked {
	return new Marked({
		gfm: true,
		breaks: true,
		renderer: {
			code(token: Tokens.Code) {
				return codeBlockHtml(token.text, token.codeBlockStyle === 'indented' ? '' : token.lang);
			}
		},
		...(options.guarded ? { tokenizer: guardedRules } : {})
	});
}

const markdown = markdownConverter({ guarded: true });

// ----- the thinking fold -----

const OPENERS = [
	'Lass mich',
	'Let me',
	'Ich schaue',
	'Ich prüfe',
	'Ich analysiere',
	'Ich untersuche',
	'Ich überleg',
	'Ich werde',
	'OK lass',
	'OK, lass',
	'OK ich',
	'OK, ich',
	'Gut lass',
	'Gut, lass',
	'Gut ich',
	'Gut, ich',
	'Hmm',
	'Also ',
	'Also, ',
	'Zunächst',
	'Zuerst',
	'Schauen wir',
	'Jetzt schaue',
	'Jetzt prüfe',
	'Jetzt check'
];

const ANSWER_STARTS = ['# ', '## ', '### ', '**', 'Die ', 'Das ', 'Hier ', 'Zusammen', 'Fertig', 'Erledigt', 'Done', '✅', '---'];

// More pieces than this (split at line feeds) make a thinking part.
const MIN_THINKING_PIECES = 5;

function startsWithAny(line: string, starts: string[]): boolean {
	return starts.some((s) => line.startsWith(s));
}

export function inlineFold(contentHtml: string): string {
	return (
		'<div class="thinking-inline"><span class="thinking-label">💭</span>' +
		`<span class="thinking-text">${contentHtml}</span></div>`
	);
}

const OLD_OPEN = '<details';
const OLD_CONTENT = '<div class="thinking-content">';
const OLD_CLOSE = '</div></details>';

// The older fold: a details element of class thinking-block whose content
// division opens on the same line. Plain index scanning, so that a long
// answer without a closing tag costs one pass, not a backtracking search.
function replaceOldFolds(text: string): string {
	let out = '';
	let from = 0;
	for (;;) {
		const start = text.indexOf(OLD_OPEN, from);
		if (start < 0) break;
		const tagEnd = text.indexOf('>', start);
		const lineEnd = text.indexOf('\n', start) < 0 ? text.length : text.indexOf('\n', start);
		const content = text.indexOf(OLD_CONTENT, start);
		const tag = tagEnd < 0 ? '' : text.slice(start, tagEnd + 1);
		if (tagEnd < 0 || !/class\s*=\s*["'][^"']*\bthinking-block\b/.test(tag) || content < 0 || content > lineEnd) {
			out += text.slice(from, start + OLD_OPEN.length);
			from = start + OLD_OPEN.length;
			continue;
		}
		const inner = content + OLD_CONTENT.length;
		const close = text.indexOf(OLD_CLOSE, inner);
		if (close < 0) break;
		out += text.slice(from, start) + inlineFold(text.slice(inner, close));
		from = close + OLD_CLOSE.length;
	}
	return out + text.slice(from);
}

export function foldThinking(text: string): string {
	if (text.includes('<div class="thinking-inline"')) return text;
	// Most answers hold no opener at all: found without splitting them.
	const oldFold = text.includes('thinking-block');
	if (!oldFold && !OPENERS.some((o) => text.includes(o))) return text;
	if (oldFold && text.includes(OLD_CONTENT)) {
		const replaced = replaceOldFolds(text);
		if (replaced !== text) return replaced;
	}

	const lines = text.split('\n');
	// answerAt[i]: the first index e >= i whose line is an answer line right
	// after an empty line, or -1; filled from the end in one pass.
	const answerAt = new Array<number>(lines.length + 1).fill(-1);
	for (let i = lines.length - 1; i >= 1; i--) {
		const here = lines[i - 1] === '' && startsWithAny(lines[i], ANSWER_STARTS);
		answerAt[i] = here ? i : answerAt[i + 1];
	}
	for (let s = 0; s < lines.length; s++) {
		if (!startsWithAny(lines[s], OPENERS)) continue;
		// The empty line comes after the opener line, so the answer at s + 2
		// at the earliest.
		const e = s + 2 <= lines.length ? answerAt[s + 2] : -1;
		if (e < 0) continue;
		// The thinking part is lines s .. e-2, each with its line feed; split
		// at line feeds it gives e - s pieces.
		if (e - s <= MIN_THINKING_PIECES) return text;
		const thinking = lines.slice(s, e - 1).join('\n').trim();
		const answer = lines.slice(e).join('\n').trim();
		const before = lines.slice(0, s).join('\n').trim();
		// Line feeds as references keep the fold one HTML block, so that an
		// empty line inside the thinking does not end it early.
		const fold = inlineFold(escapeText(thinking).replaceAll('\n', '&#10;'));
		return `${before ? `${before}\n\n` : ''}${fold}\n\n${answer}`;
	}
	return text;
}

// Markdown to sanitised HTML; text the converter cannot take is sanitised
// as it is.
export function renderAssistant(text: string): string {
	const folded = foldThinking(text);
	let html: string;
	try {
		html = markdown.parse(folded, { async: false });
	} catch {
		html = folded;
	}
	return sanitizeHtml(html);
}

// Renders of assistant text actually performed, for measuring.
export const renderStats = { count: 0 };

// A renderer that remembers its last text: a message whose text did not
// change is not parsed again when the list around it changes.
export function memoRender(render: (text: string) => string = renderAssistant): (text: string) => string {
	let lastText: string | null = null;
	let lastHtml = '';
	return (text) => {
		if (text !== lastText) {
			renderStats.count++;
			lastHtml = render(text);
			lastText = text;
		}
		return lastHtml;
	};
}

// ----- the growing answer -----

const FENCE = /^ {0,3}(`{3,}|~{3,})/;

// Where an answer still growing may be cut into a part that no later text
// can change and an open tail: after the last empty line that stands
// outside a code fence and is followed by a line that cannot continue the
// block above it. Answers whose meaning can reach across blocks (a thinking
// fold, link references, raw HTML, footnote-like brackets) are not cut: 0.
export function stableCut(text: string): number {
	if (text.includes('<') || text.includes(']:') || text.includes('[^')) return 0;
	if (foldThinking(text) !== text) return 0;
	let cut = 0;
	let fence: string | null = null;
	let at = 0;
	let prevEmpty = false;
	while (at < text.length) {
		const end = text.indexOf('\n', at);
		const lineEnd = end < 0 ? text.length : end;
		const line = text.slice(at, lineEnd);
		const m = FENCE.exec(line);
		if (fence) {
			if (m && m[1][0] === fence[0] && m[1].length >= fence.length && line.trim() === m[1]) fence = null;
		} else if (prevEmpty && end >= 0 && line !== '' && !/^[\s>*+\-=|\d]/.test(line) && !line.startsWith('[')) {
			// The line after an empty line starts a new block; only when it
			// is complete too (a line feed follows it) is the cut safe.
			cut = at;
		}
		if (!fence && m) fence = m[1];
		if (end < 0) break;
		prevEmpty = !fence && line.trim() === '';
		at = end + 1;
	}
	return cut;
}

export interface StreamParts {
	// The settled blocks, in the order they settled. A chunk once given
	// never changes, so its drawing is kept while the answer grows.
	chunks: string[];
	// The open block at the end, drawn anew with each new piece.
	tail: string;
}

// A renderer for the answer that grows, in parts: the text before the last
// safe cut is rendered once, chunk by chunk as cuts move on; each new text
// renders only the tail after it. A text that does not continue the last
// one starts over.
export function streamParts(render: (text: string) => string = renderAssistant): (text: string) => StreamParts {
	let head = '';
	let chunks: string[] = [];
	return (text) => {
		if (!head || !text.startsWith(head)) {
			head = '';
			chunks = [];
		}
		const cut = stableCut(text);
		if (cut > head.length) {
			// Only what lies between the old and the new cut is new to render.
			chunks = [...chunks, render(text.slice(head.length, cut))];
			head = text.slice(0, cut);
		} else if (cut < head.length) {
			head = cut > 0 ? text.slice(0, cut) : '';
			chunks = cut > 0 ? [render(head)] : [];
		}
		return { chunks, tail: render(text.slice(head.length)) };
	};
}

// ----- the activity indicator -----

export interface Activity {
	icon: string;
	label: string;
}

function field(input: Record<string, unknown>, key: string): string {
	const v = input[key];
	return typeof v === 'string' ? v : '';
}

function fileName(input: Record<string, unknown>): string {
	const path = field(input, 'file_path');
	return path.slice(path.lastIndexOf('/') + 1) || 'Datei';
}

// Characters, not UTF-16 units: a cut never splits an emoji.
function first40(text: string): string {
	return Array.from(text).slice(0, 40).join('');
}

export function toolActivity(tool: string, input: unknown): Activity {
	if (input === null || typeof input !== 'object' || Array.isArray(input)) {
		return { icon: TOOL_ICONS[tool] ?? '⚙️', label: `${tool}...` };
	}
	const i = input as Record<string, unknown>;
	switch (tool) {
		case 'Read':
			return { icon: '📖', label: `Liest ${fileName(i)}...` };
		case 'Write':
			return { icon: '✏️', label: `Schreibt ${fileName(i)}...` };
		case 'Edit':
			return { icon: '✏️', label: `Bearbeitet ${fileName(i)}...` };
		case 'Bash':
			return { icon: '⚡', label: `Führt aus: ${first40(field(i, 'command'))}...` };
		case 'Grep':
			return { icon: '🔍', label: `Sucht: ${field(i, 'pattern')}...` };
		case 'Glob':
			return { icon: '🔍', label: `Sucht Dateien: ${field(i, 'pattern')}...` };
		case 'Task':
		case 'Agent':
			return { icon: '🤖', label: `Delegiert: ${first40(field(i, 'description') || field(i, 'prompt'))}...` };
		default:
			return { icon: '⚙️', label: `${tool}...` };
	}
}

const TOOL_ICONS: Record<string, string> = {
	Read: '📖',
	Write: '✏️',
	Edit: '✏️',
	Bash: '⚡',
	Grep: '🔍',
	Glob: '🔍',
	Task: '🤖',
	Agent: '🤖'
};

const PHASES: Record<string, Activity> = {
	thinking: { icon: '🧠', label: 'Denkt nach' },
	streaming: { icon: '✍️', label: 'Schreibt Antwort' },
	'tool-use': { icon: '🔧', label: 'Arbeitet' },
	subagent: { icon: '🤖', label: 'Subagent aktiv' }
};

export function activity(tool: { tool: string; input: unknown } | null, phase: string): Activity {
	if (tool) return toolActivity(tool.tool, tool.input);
	return Object.hasOwn(PHASES, phase) ? PHASES[phase] : { icon: '⚙️', label: 'Verarbeitet' };
}
