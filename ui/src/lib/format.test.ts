import { describe, expect, it } from 'vitest';
import { counted, formatCost, formatTokens, modelLabel, roundDecimal } from './format';

describe('footer number forms', () => {
	it.each([
		[0, '0'],
		[1, '1'],
		[999, '999'],
		[1000, '1.0k'],
		[1049, '1.0k'],
		[1050, '1.1k'],
		[1500, '1.5k'],
		[1949, '1.9k'],
		// Half up in decimal: 1.95 is 1.9499… in binary.
		[1950, '2.0k'],
		[200000, '200.0k'],
		[123456789, '123456.8k']
	])('tokens %d read %s', (count, text) => {
		expect(formatTokens(count)).toBe(text);
	});

	// One form for every amount the window shows: decimal comma, the sign
	// after a blank, up to four places below a cent, half up in decimal.
	it.each([
		[0, '0,00 $'],
		[0.0053, '0,0053 $'],
		[0.005, '0,005 $'],
		[0.004, '0,004 $'],
		[0.0001, '0,0001 $'],
		[0.00004, '0,00 $'],
		[0.00005, '0,0001 $'],
		// 0.00045 is 0.000449… in binary; the decimal half still rounds up.
		[0.00045, '0,0005 $'],
		[0.0099, '0,0099 $'],
		[0.00999, '0,01 $'],
		[0.01, '0,01 $'],
		[0.015, '0,02 $'],
		[0.04, '0,04 $'],
		[0.6, '0,60 $'],
		[0.77, '0,77 $'],
		[1.125, '1,13 $'],
		[1.005, '1,01 $'],
		[1.234, '1,23 $'],
		[12.345, '12,35 $'],
		[1234.5, '1234,50 $'],
		[Number.NaN, '– $']
	])('cost %d reads %s', (usd, text) => {
		expect(formatCost(usd)).toBe(text);
	});

	it.each([
		[0, '0 Antworten'],
		[1, '1 Antwort'],
		[2, '2 Antworten']
	])('%d answers read %s', (n, text) => {
		expect(counted(n, 'Antwort', 'Antworten')).toBe(text);
	});

	it.each([
		[2.5, 0, 0, '3'],
		[0.05, 1, 0, '0.1'],
		[0.04, 0, 0, '0'],
		[0.5, 0, 0, '1'],
		[1e-7, 2, 0, '0.00'],
		[1e21, 0, -20, '10'],
		[-1.25, 1, 0, '-1.3'],
		[-0.01, 1, 0, '0.0']
	])('%d with %d places, shifted by %d, is %s', (value, places, shift, text) => {
		expect(roundDecimal(value, places, shift)).toBe(text);
	});
});

describe('model label', () => {
	it.each([
		['opus', 'Opus'],
		['claude-sonnet-4-5-20250929', 'Sonnet 4.5'],
		['claude-opus-4-1-20250805', 'Opus 4.1'],
		['claude-haiku-4-5', 'Haiku 4.5'],
		['claude-3-5-sonnet-20241022', '3.5-Sonnet'],
		// Only the first "claude-" and only a final date of exactly eight digits go.
		['claude-x-claude-1-2', 'X-Claude 1.2'],
		['sonnet-4-5-2025092', 'Sonnet 4.5.2025092'],
		['my_model-v2', 'My_model-V2'],
		['', '']
	])('%s shows as %s', (id, label) => {
		expect(modelLabel(id)).toBe(label);
	});
});
