// Run after the build. The one page document serves every route, so it
// preloads only what all routes share; the modules of the route a window
// opens on (the main page's chat above all) were found only once the
// router had started, a round of fetches later than the layout's. This
// adds to the document's start script the preloading of the opened route's
// modules and stylesheets, chosen by the window's path. The start script
// stays the document's only inline script (its policy names it by hash,
// taken when the page is embedded).
import { readFileSync, writeFileSync } from 'node:fs';

const client = '.svelte-kit/output/client/.vite/manifest.json';
const generated = '.svelte-kit/generated/client-optimized';
const page = 'build/index.html';

const manifest = JSON.parse(readFileSync(client, 'utf8'));
const app = readFileSync(`${generated}/app.js`, 'utf8');
const found = /export const dictionary = (\{[\s\S]*?\});/.exec(app);
if (!found) throw new Error(`${generated}/app.js: no route dictionary`);
// {"/": [2], ...}: the route's own node first; written as a plain literal.
const dictionary = JSON.parse(found[1].replace(/,\s*}/, '}'));

let html = readFileSync(page, 'utf8');
const already = new Set([...html.matchAll(/<link href="([^"]+)" rel="modulepreload">/g)].map((m) => m[1]));

function files(key, seen, out) {
	if (seen.has(key)) return;
	seen.add(key);
	const chunk = manifest[key];
	if (!chunk) throw new Error(`${client}: ${key} is missing`);
	for (const css of chunk.css ?? []) out.add(`/${css}`);
	out.add(`/${chunk.file}`);
	for (const imported of chunk.imports ?? []) files(imported, seen, out);
}

const routes = {};
for (const [path, nodes] of Object.entries(dictionary)) {
	const node = Array.isArray(nodes) ? nodes[0] : nodes;
	if (typeof node !== 'number' || node < 0) continue;
	const out = new Set();
	files(`${generated}/nodes/${node}.js`, new Set(), out);
	routes[path] = [...out].filter((f) => !already.has(f));
}

// The main page opens on the first tab of each strip; the panels of those
// two come with the route instead of a round of fetches after it has drawn.
const tabs = readFileSync('src/lib/main/tabs.ts', 'utf8');
function firstPanel(strip) {
	const found = new RegExp(`${strip}: Tab\\[\\] = \\[\\s*\\{[^}]*panel: '(\\w+)'`).exec(tabs);
	if (!found) throw new Error(`src/lib/main/tabs.ts: no first tab in ${strip}`);
	const key = Object.keys(manifest).find((k) => k.endsWith(`/${found[1]}.svelte`));
	if (!key) throw new Error(`${client}: the panel ${found[1]} is missing`);
	return key;
}
const main = new Set(routes['/']);
for (const key of [firstPanel('MIDDLE_TABS'), firstPanel('RIGHT_TABS')]) files(key, new Set(), main);
routes['/'] = [...main].filter((f) => !already.has(f));

const marker = 'const element = document.currentScript.parentElement;';
if (!html.includes(marker)) throw new Error(`${page}: the start script has changed its shape`);
const preload =
	`{const own=${JSON.stringify(routes)}[location.pathname]||[];` +
	`for(const href of own){const l=document.createElement('link');` +
	`if(href.endsWith('.css')){l.rel='preload';l.as='style';}else l.rel='modulepreload';` +
	`l.href=href;document.head.appendChild(l);}}\n\t\t\t\t\t`;
html = html.replace(marker, preload + marker);
writeFileSync(page, html);
