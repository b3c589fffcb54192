// A component's event subscriptions: made when it is mounted, each ended
// when it goes away, also one that was still being made then. A failed
// subscription is logged.
import { listen, type Unlisten } from '$lib/api';
import { log } from '$lib/log';

export function subscribeAll(handlers: Record<string, (payload: unknown) => void>): Unlisten {
	const ends: Unlisten[] = [];
	let gone = false;
	for (const [event, handler] of Object.entries(handlers)) {
		listen(event, (e) => handler(e.payload)).then(
			(end) => (gone ? end() : ends.push(end)),
			(e) => log.error(`${event} nicht abonniert:`, e)
		);
	}
	return () => {
		gone = true;
		ends.forEach((end) => end());
	};
}
