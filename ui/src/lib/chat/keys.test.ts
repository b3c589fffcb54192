import { describe, expect, it } from 'vitest';
import { editKey, sendsInput, windowKey, type KeyPress } from './keys';

const press = (key: string, mods: Partial<KeyPress> = {}): KeyPress => ({ key, ctrlKey: false, shiftKey: false, ...mods });

describe('chat keys', () => {
	it.each([
		['Enter', {}, true],
		['Enter', { ctrlKey: true }, true],
		['Enter', { ctrlKey: true, shiftKey: true }, true],
		['Enter', { shiftKey: true }, false],
		['Enter', { isComposing: true }, false],
		['Enter', { keyCode: 229 }, false],
		['a', {}, false]
	])('%s %o sends: %s', (key, mods, sends) => {
		expect(sendsInput(press(key, mods))).toBe(sends);
	});

	it.each([
		['Enter', {}, 'save'],
		['Enter', { shiftKey: true }, null],
		['Enter', { isComposing: true }, null],
		['Escape', {}, 'cancel'],
		['x', {}, null]
	])('editor: %s %o is %s', (key, mods, action) => {
		expect(editKey(press(key, mods))).toBe(action);
	});

	it.each([
		['k', { ctrlKey: true }, 'quick-actions'],
		['K', { ctrlKey: true, shiftKey: true }, 'clear-input'],
		['k', {}, null],
		['j', { ctrlKey: true }, null]
	])('window: %s %o is %s', (key, mods, action) => {
		expect(windowKey(press(key, mods))).toBe(action);
	});
});
