import type { PallwickBridge } from '$lib/api';

declare global {
	namespace App {}
	interface Window {
		// Injected by the program at document start; absent outside it.
		__PALLWICK__?: PallwickBridge;
	}
}

export {};
