// Time stamps go out as UTC with milliseconds and "Z"; whatever comes in is
// read as a moment in time, whatever its offset, and shown in "de-DE".

export function toIsoUtc(d: Date): string {
	return d.toISOString();
}

// The program writes RFC 3339 with up to nine fraction digits, the knowledge
// base "YYYY-MM-DD HH:MM:SS"; the web view's date reader is only sure of the
// ISO form with at most three.
export function parseTime(text: string): Date {
	const iso = text.trim().replace(/^(\d{4}-\d{2}-\d{2}) (?=\d)/, '$1T').replace(/(\.\d{3})\d+/, '$1');
	return new Date(iso);
}

const LOCALE = 'de-DE';

// 09:05
export function timeHM(d: Date): string {
	return d.toLocaleTimeString(LOCALE, { hour: '2-digit', minute: '2-digit' });
}

// 09:05:07
export function timeHMS(d: Date): string {
	return d.toLocaleTimeString(LOCALE, { hour: '2-digit', minute: '2-digit', second: '2-digit' });
}

// 09:05:07,042
export function timeHMSms(d: Date): string {
	return d.toLocaleTimeString(LOCALE, {
		hour: '2-digit',
		minute: '2-digit',
		second: '2-digit',
		fractionalSecondDigits: 3
	});
}

// 05.03.
export function dayMonth(d: Date): string {
	return d.toLocaleDateString(LOCALE, { day: '2-digit', month: '2-digit' });
}

// 5.3.2026
export function dayMonthYear(d: Date): string {
	return d.toLocaleDateString(LOCALE);
}
