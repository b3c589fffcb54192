import adapter from '@sveltejs/adapter-static';
import { vitePreprocess } from '@sveltejs/vite-plugin-svelte';

/** @type {import('@sveltejs/kit').Config} */
const config = {
	preprocess: vitePreprocess(),
	kit: {
		// One page document for every route: the program answers unknown paths
		// with /index.html and the client router takes over from there.
		adapter: adapter({ pages: 'build', assets: 'build', fallback: 'index.html', strict: true }),
		// Absolute asset URLs, so a window opened on /chat-window still loads
		// /_app/... and not /chat-window/_app/...
		paths: { base: '', relative: false }
	}
};

export default config;
