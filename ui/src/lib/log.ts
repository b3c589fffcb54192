// The page's console lines: German text with its emoji, then the values.
// The level says what a failure costs: `info` for progress, `error` for an
// action the user asked for, `warn` for a background step that loses
// something, `debug` for an enrichment whose loss changes nothing.
export const log = {
	info: (...parts: unknown[]) => console.log(...parts),
	warn: (...parts: unknown[]) => console.warn(...parts),
	error: (...parts: unknown[]) => console.error(...parts),
	debug: (...parts: unknown[]) => console.debug(...parts)
};
