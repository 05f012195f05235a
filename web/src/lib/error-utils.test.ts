import { describe, expect, it } from 'vitest';
import { toErrorMessage } from './error-utils';

describe('toErrorMessage', () => {
  it.each<[string, unknown, string]>([
    ['a host error text', 'Failed to get main window', 'Failed to get main window'],
    ['a text with spaces around it', '  kept as is ', '  kept as is '],
    ['a blank text', '   ', '   '],
    ['null', null, 'Unknown error'],
    ['nothing', undefined, 'Unknown error'],
    ['an error', new Error('boom'), 'boom'],
    ['an error with an empty message', new Error(''), 'Unknown error'],
    ['an object with a message', { message: 'from object' }, 'from object'],
    ['an object with an empty message', { message: '' }, ''],
    ['a number', 42, '42'],
  ])('%s', (_name, value, expected) => {
    expect(toErrorMessage(value)).toBe(expected);
  });

  it('uses the given fallback', () => {
    expect(toErrorMessage(null, 'Sync failed')).toBe('Sync failed');
  });
});
