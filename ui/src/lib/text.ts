// At most `count` characters of the text, never half of a surrogate pair:
// a lone half would make the JSON of the call unreadable on the native side.
export function firstChars(text: string, count: number): string {
	let units = 0;
	for (let n = 0; n < count && units < text.length; n++) {
		const c = text.charCodeAt(units);
		const pair = c >= 0xd800 && c <= 0xdbff && units + 1 < text.length;
		const next = pair ? text.charCodeAt(units + 1) : 0;
		units += pair && next >= 0xdc00 && next <= 0xdfff ? 2 : 1;
	}
	return text.slice(0, units);
}
