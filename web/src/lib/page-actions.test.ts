import { describe, expect, it } from 'vitest';
import { Actions } from '../constants';
import { ActionRegistry, toActionName } from './page-actions';

describe('ActionRegistry', () => {
  it('offers an action to its handlers in registration order until one takes it', async () => {
    const registry = new ActionRegistry();
    const seen: string[] = [];
    const element = document.createElement('button');
    registry.register({
      [Actions.TOGGLE_ENTRY_DIALOG]: (target) => {
        seen.push('prompts');
        return target.dataset.kind === 'prompt';
      },
    });
    registry.register({
      [Actions.TOGGLE_ENTRY_DIALOG]: async () => {
        seen.push('clipboard');
        return true;
      },
      [Actions.TOGGLE_PIN]: () => {
        seen.push('pin');
        return true;
      },
    });

    expect(await registry.run(Actions.TOGGLE_ENTRY_DIALOG, element)).toBe(true);
    expect(seen).toEqual(['prompts', 'clipboard']);

    seen.length = 0;
    element.dataset.kind = 'prompt';
    expect(await registry.run(Actions.TOGGLE_ENTRY_DIALOG, element)).toBe(true);
    expect(seen).toEqual(['prompts']);

    // An action nobody registered, or nobody took, is reported as not carried out.
    expect(await registry.run(Actions.ADD_PROMPT, element)).toBe(false);
  });

  it('takes a feature’s handlers out again when its registration is disposed', async () => {
    const registry = new ActionRegistry();
    const seen: string[] = [];
    const first = registry.register({ [Actions.DELETE_ENTRY]: () => (seen.push('first'), false) });
    registry.register({ [Actions.DELETE_ENTRY]: () => (seen.push('second'), false) });
    first.dispose();
    first.dispose();
    expect(await registry.run(Actions.DELETE_ENTRY, document.createElement('div'))).toBe(false);
    expect(seen).toEqual(['second']);
  });

  it.each([
    ['write-to-clipboard', 'write-to-clipboard'],
    ['import-default-prompts', 'import-default-prompts'],
    ['minimize', undefined],
    ['', undefined],
    ['constructor', undefined],
    [null, undefined],
  ])('reads the attribute value %j as the action %j', (value, expected) => {
    expect(toActionName(value)).toBe(expected);
  });
});
