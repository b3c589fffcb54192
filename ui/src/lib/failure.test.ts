import { get } from 'svelte/store';
import { beforeEach, describe, expect, it } from 'vitest';
import { attempt, dismissFailure, failureAt, failureReason, failureText, reportFailure } from './failure';
import { captureConsole } from './testing';

describe('failure notes', () => {
	beforeEach(() => {
		dismissFailure('settings');
		dismissFailure('hooks');
	});

	it.each([
		['Command set_mode not found', 'Befehl set_mode ist unbekannt'],
		['Command ide_call not allowed by ACL', 'Befehl ide_call ist in diesem Fenster nicht erlaubt'],
		['Query returned no rows', 'Die Abfrage lieferte keine Zeile'],
		['window not found', 'Fenster nicht gefunden'],
		// Argument checks keep their fixed wording; German texts pass as they are.
		[
			'invalid args `limit` for command `list_sessions`: invalid value: integer `-1`, expected u64',
			'invalid args `limit` for command `list_sessions`: invalid value: integer `-1`, expected u64'
		],
		['Session nicht gefunden', 'Session nicht gefunden'],
		[new Error('kaputt'), 'kaputt'],
		// The web view's own errors are objects with a message.
		[{ name: 'NotAllowedError', message: 'Permission denied' }, 'Permission denied'],
		[{ name: 'X', message: '' }, '[object Object]']
	])('reads %s as %s', (error, german) => {
		expect(failureReason(error)).toBe(german);
	});

	it('shows a failure where the user acted until it is dismissed or replaced, and logs it', () => {
		const lines = captureConsole();
		const settings = failureAt('settings');
		const hooks = failureAt('hooks');
		reportFailure('settings', 'Modell wechseln', 'Command set_model not found');
		expect(failureText(get(settings)!)).toBe('Modell wechseln fehlgeschlagen: Befehl set_model ist unbekannt');
		expect(get(hooks)).toBeNull();
		expect(lines.error).toEqual(['Modell wechseln fehlgeschlagen: Command set_model not found']);

		reportFailure('settings', 'Modus wechseln', 'nein', 'Modus-Wechsel fehlgeschlagen:');
		expect(failureText(get(settings)!)).toBe('Modus wechseln fehlgeschlagen: nein');
		expect(lines.error[1]).toBe('Modus-Wechsel fehlgeschlagen: nein');

		dismissFailure('settings');
		expect(get(settings)).toBeNull();
	});

	it('attempt answers whether the action ran and reports only a failure', async () => {
		captureConsole();
		const note = failureAt('hooks');
		expect(await attempt('hooks', 'Hook schalten', async () => 1)).toBe(true);
		expect(get(note)).toBeNull();
		expect(await attempt('hooks', 'Hook schalten', () => Promise.reject('weg'))).toBe(false);
		expect(get(note)?.reason).toBe('weg');
	});

	it('a hint follows the reason; taking back a note leaves a later one standing', () => {
		captureConsole();
		const note = failureAt('hooks');
		const first = reportFailure('hooks', 'Nachricht „a“ speichern', 'locked', undefined, 'nach einem Neustart fehlt sie');
		expect(failureText(get(note)!)).toBe('Nachricht „a“ speichern fehlgeschlagen: locked – nach einem Neustart fehlt sie');
		const second = reportFailure('hooks', 'Hook schalten', 'weg');
		dismissFailure('hooks', first);
		expect(get(note)?.serial).toBe(second);
		dismissFailure('hooks', second);
		expect(get(note)).toBeNull();
	});
});
