import adapter from '@sveltejs/adapter-static';
import { vitePreprocess } from '@sveltejs/vite-plugin-svelte';

/** @type {import('@sveltejs/kit').Config} */
const config = {
	preprocess: vitePreprocess(),
	kit: {
		// A document per route (index.html, chat-window.html, presentation.html),
		// written with the route's layout; the program answers any other path
		// with /index.html.
		adapter: adapter({ pages: 'build', assets: 'build', strict: true }),
		// Absolute asset URLs, so a window opened on /chat-window still loads
		// /_app/... and not /chat-window/_app/...
		paths: { base: '', relative: false }
	}
};

export default config;
