import { sveltekit } from '@sveltejs/kit/vite';
import { defineConfig } from 'vitest/config';

export default defineConfig({
	plugins: [sveltekit()],
	server: { port: 1420, strictPort: true, host: '127.0.0.1' },
	// The diagram renderer's parts (about 700 kB each) are loaded only by the
	// presentation window, when its first diagram is drawn.
	build: { chunkSizeWarningLimit: 800 },
	test: {
		include: ['src/**/*.test.ts'],
		environment: 'node'
	}
});
