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

// One formatter per form: building one costs far more than using it, and
// long lists format a time per row.
// Times always count 24 hours, also where the engine lacks German locale
// data and would fall back to a 12-hour clock.
const formatter = (options: Intl.DateTimeFormatOptions) => {
	const f = new Intl.DateTimeFormat(LOCALE, options.hour ? { ...options, hourCycle: 'h23' } : options);
	// The formatter throws on an invalid date where toLocale… wrote this.
	return (d: Date) => (Number.isNaN(d.getTime()) ? 'Invalid Date' : f.format(d));
};

// 09:05
export const timeHM = formatter({ hour: '2-digit', minute: '2-digit' });

// 09:05:07
export const timeHMS = formatter({ hour: '2-digit', minute: '2-digit', second: '2-digit' });

// 09:05:07,042
export const timeHMSms = formatter({ hour: '2-digit', minute: '2-digit', second: '2-digit', fractionalSecondDigits: 3 });

// 05.03.
export const dayMonth = formatter({ day: '2-digit', month: '2-digit' });

// 5.3.2026
export const dayMonthYear = formatter({});

// 5.3.2026, 09:05:07
export const dateTimeHMS = formatter({
	day: 'numeric',
	month: 'numeric',
	year: 'numeric',
	hour: '2-digit',
	minute: '2-digit',
	second: '2-digit'
});
