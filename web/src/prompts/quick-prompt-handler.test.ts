import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

const adHoc = vi.hoisted(() => ({
  calls: [] as { text: string; signal: AbortSignal }[],
  resolve: undefined as undefined | ((value: unknown) => void),
}));
// The dock's runs are recorded and settled by the test.
const executor = {
  executeAdHocPrompt: (text: string, options: { signal: AbortSignal }) => {
    adHoc.calls.push({ text, signal: options.signal });
    return new Promise<PromptExecutionResult>((resolve) => {
      adHoc.resolve = resolve as (value: unknown) => void;
    });
  },
};

import { createPageServices } from '../app/services';
import { createQuickPromptHandler, type QuickPromptHandler } from './quick-prompt-handler';
import type { PromptExecutionResult } from './types';

const services = createPageServices();
const sessionClipboardStore = services.clipboard.store;
const promptsStore = services.prompts;

const DOCK = `
  <div id="quick-prompt-container">
    <section id="quick-prompt-preview"><div id="quick-prompt-preview-content"></div></section>
    <form id="quick-prompt-form">
      <textarea id="quick-prompt-input"></textarea>
      <button id="quick-prompt-submit" type="submit" disabled></button>
    </form>
  </div>`;

const byId = <T extends HTMLElement>(id: string) => document.getElementById(id) as T;
const input = () => byId<HTMLTextAreaElement>('quick-prompt-input');
const submit = () => byId<HTMLButtonElement>('quick-prompt-submit');
const preview = () => byId('quick-prompt-preview');

function type(text: string): void {
  input().value = text;
  input().dispatchEvent(new Event('input'));
}

function ctrlEnter(): KeyboardEvent {
  const event = new KeyboardEvent('keydown', { key: 'Enter', ctrlKey: true, bubbles: true, cancelable: true });
  input().dispatchEvent(event);
  return event;
}

let signedIn = true;
let accountDialogs = 0;
let quickPromptHandler: QuickPromptHandler;

beforeEach(() => {
  document.body.innerHTML = DOCK;
  adHoc.calls = [];
  signedIn = true;
  accountDialogs = 0;
  quickPromptHandler = createQuickPromptHandler({
    auth: {
      getCachedAuthState: () => ({ isAuthenticated: signedIn }),
      getSession: async () => null,
      openAccountDialog: () => void (accountDialogs += 1),
    },
    client: async () => ({ success: false, error: 'the executor is replaced here' }),
    clipboard: sessionClipboardStore,
    prompts: promptsStore,
    executor,
  });
  promptsStore.setState({ prompts: [] });
  sessionClipboardStore.getState().setCurrentContent('', 'text');
  quickPromptHandler.initialize();
});
afterEach(() => {
  quickPromptHandler.cleanup();
});

describe('the dock preview', () => {
  it.each([
    [
      'blank text',
      '   ',
      'text',
      'is-empty',
      'Copy something first. Smart Paste transforms whatever is on your clipboard.',
    ],
    ['text', 'hello there', 'text', 'is-text', 'hello there'],
  ] as const)('shows %s', (_name, content, type, className, shown) => {
    sessionClipboardStore.getState().setCurrentContent(content, type);
    expect(preview().className).toBe(className);
    expect(preview().textContent).toBe(shown);
  });

  it('shows an image as an image', () => {
    sessionClipboardStore.getState().setCurrentContent('data:image/png;base64,AAAA', 'image');
    expect(preview().className).toBe('is-image');
    expect(preview().querySelector('img')).toMatchObject({ alt: 'Clipboard image', src: 'data:image/png;base64,AAAA' });
  });
});

describe('the dock controls', () => {
  it('enables submit only for a non-blank box, and Ctrl+Enter runs it once', async () => {
    expect(submit().disabled).toBe(true);
    type('   ');
    expect(ctrlEnter().defaultPrevented).toBe(true);
    expect(adHoc.calls).toEqual([]);
    type('  make it shorter  ');
    expect(submit().disabled).toBe(false);
    ctrlEnter();
    await vi.waitFor(() => expect(adHoc.calls.map((call) => call.text)).toEqual(['make it shorter']));
    expect(submit().classList.contains('loading')).toBe(true);
    expect(submit().disabled).toBe(true);
    ctrlEnter();
    adHoc.resolve?.({ success: true, data: 'x', copiedAndPasted: false, clipboardSuccess: true });
    await vi.waitFor(() => expect(submit().classList.contains('loading')).toBe(false));
    expect(adHoc.calls).toHaveLength(1);
    expect(input().value).toBe('  make it shorter  ');
    expect(submit().disabled).toBe(false);
  });

  it('leaves Enter and Shift+Enter to the box', () => {
    type('line');
    for (const shiftKey of [false, true]) {
      const event = new KeyboardEvent('keydown', { key: 'Enter', shiftKey, bubbles: true, cancelable: true });
      input().dispatchEvent(event);
      expect(event.defaultPrevented).toBe(false);
    }
    expect(adHoc.calls).toEqual([]);
  });

  it('is busy while a saved prompt runs', () => {
    type('go');
    const id = promptsStore.getState().addPrompt('P', 'content').id;
    promptsStore.getState().setExecuting(id, true, new AbortController());
    expect(submit().classList.contains('loading')).toBe(true);
    expect(submit().disabled).toBe(true);
    promptsStore.getState().clearExecutingState(id);
    expect(submit().disabled).toBe(false);
  });

  it('opens the account dialog instead of running when nobody is signed in', () => {
    signedIn = false;
    type('go');
    ctrlEnter();
    expect(accountDialogs).toBe(1);
    expect(adHoc.calls).toEqual([]);
  });

  it('highlights itself while its answer is on the clipboard, and cancels its run on clean-up', async () => {
    sessionClipboardStore.getState().setLastPromptResultId('quick-prompt', 'answer', 'text');
    expect(byId('quick-prompt-container').classList.contains('is-on-clipboard')).toBe(true);
    sessionClipboardStore.getState().setCurrentContent('other', 'text');
    expect(byId('quick-prompt-container').classList.contains('is-on-clipboard')).toBe(false);

    type('go');
    ctrlEnter();
    await vi.waitFor(() => expect(adHoc.calls).toHaveLength(1));
    quickPromptHandler.cleanup();
    expect(adHoc.calls[0]!.signal.aborted).toBe(true);
  });
});
