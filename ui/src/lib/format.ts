// Number, amount and model forms of the window.

// The value times 10^shift with `decimals` places, rounded half up on the
// number's shortest decimal text: 1.95 → "2.0", where binary arithmetic
// (1.95 being 1.9499…) would give "1.9". Halves of negative values round
// away from zero.
export function roundDecimal(value: number, decimals: number, shift = 0): string {
	if (!Number.isFinite(value)) return String(value);
	const negative = value < 0;
	const [mantissa, exp] = Math.abs(value).toExponential().split('e');
	const digits = mantissa.replace('.', '');
	// Digits before the decimal point of the shifted value.
	const whole = Number(exp) + 1 + shift;
	const keep = whole + decimals;
	let kept = 0n;
	if (keep > 0) {
		const head = digits.slice(0, keep).padEnd(keep, '0');
		kept = BigInt(head);
		if (keep < digits.length && digits[keep] >= '5') kept += 1n;
	} else if (keep === 0 && digits[0] >= '5') {
		kept = 1n;
	}
	let text = kept.toString().padStart(decimals + 1, '0');
	if (decimals > 0) text = `${text.slice(0, -decimals)}.${text.slice(-decimals)}`;
	return negative && kept !== 0n ? `-${text}` : text;
}

// 999 → "999", 1500 → "1.5k", 1950 → "2.0k".
export function formatTokens(count: number): string {
	if (count === 0) return '0';
	if (Math.abs(count) < 1000) return String(count);
	return `${roundDecimal(count, 1, -3)}k`;
}

// The one form of an amount in US dollars, wherever the window shows one:
// decimal comma and the sign after a blank. Amounts below a cent keep up to
// four decimals, as a short answer costs fractions of a cent: 0 → "0,00 $",
// 0.0053 → "0,0053 $", 0.005 → "0,005 $", 1.125 → "1,13 $".
export function formatCost(usd: number): string {
	if (!Number.isFinite(usd)) return '– $';
	const places = Math.abs(usd) < 0.01 ? 4 : 2;
	let text = roundDecimal(usd, places);
	// Below a cent: no zeros after the fourth place's last digit, but two places at least.
	if (places === 4) text = text.replace(/(\.\d\d\d*?)0+$/, '$1');
	return `${text.replace('.', ',')} $`;
}

// "1 Antwort", "2 Antworten": the singular for one.
export function counted(count: number, one: string, many: string): string {
	return `${count} ${count === 1 ? one : many}`;
}

// "claude-sonnet-4-5-20250929" → "Sonnet 4.5", "opus" → "Opus".
export function modelLabel(id: string): string {
	return id
		.replace('claude-', '')
		.replace(/-\d{8}$/, '')
		.replace(/(?<=\D)-(?=\d)/g, ' ')
		.replace(/(?<=\d)-(?=\d)/g, '.')
		.replace(/(?<![A-Za-z0-9_])[a-z]/g, (c) => c.toUpperCase());
}
