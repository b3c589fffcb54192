// The first answer of a run would wait for the fonts of its row (names,
// times, code, emphasis, icons) to be looked up and loaded, and for the
// converter's and sanitiser's first run: tens of milliseconds in the middle
// of its first frames. These rows are drawn for one frame once the window
// is up (see `$lib/warm`).
import type { PageMessage } from '$lib/stores';

const SAMPLE =
	'## Antwort\n\n**Fett** *kursiv* `code` ✓ 🧠✍️🔧⚙️📖✏️⚡🔍\n\n' +
	'```js\nconst x = [1, 2].map((v) => v * 2);\n```\n\n- Punkt\n\n> Zitat\n\n| a | b |\n|---|---|\n| 1 | 2 |';

export const WARM_ROWS: PageMessage[] = [
	{ id: 'warm-question', role: 'user', content: 'Frage', timestamp: new Date(0) },
	{ id: 'warm-answer', role: 'assistant', content: SAMPLE, timestamp: new Date(0) }
];
