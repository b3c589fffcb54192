// Run after the build. The main window's document is written with the
// panes' default sizes; this puts the few lines that give them the
// remembered sizes into its start script, so they apply before the first
// frame. The start script stays the document's only inline script (the
// program's policy names each document's start script by its hash).
import { readFileSync, writeFileSync } from 'node:fs';
import { build } from 'vite';

const page = 'build/index.html';
const marker = 'const element = document.currentScript.parentElement;';

const out = await build({
	configFile: false,
	logLevel: 'warn',
	build: {
		write: false,
		minify: true,
		lib: { entry: 'src/lib/main/storedSizes.ts', formats: ['iife'], name: 'storedSizes' }
	}
});
const code = [out].flat()[0].output[0].code.trim();
if (/<\/script/i.test(code)) throw new Error('the stored sizes code would end the start script');

let html = readFileSync(page, 'utf8');
if (!html.includes(marker)) throw new Error(`${page}: the start script has changed its shape`);
html = html.replace(marker, `${code}\n\t\t\t\t\t${marker}`);
writeFileSync(page, html);
