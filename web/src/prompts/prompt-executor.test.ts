import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

const writes = vi.hoisted(() => ({
  direct: [] as string[],
  pasted: [] as string[],
  fail: undefined as string | undefined,
  pasteStarted: true,
}));
// The clipboard writes the runs are handed.
const clipboardWrites = {
  writeTextDirect: async (text: string) => {
    if (writes.fail) throw new Error(writes.fail);
    writes.direct.push(text);
  },
  copyTextAndPaste: async (text: string) => {
    if (writes.fail) throw new Error(writes.fail);
    writes.pasted.push(text);
    return writes.pasteStarted;
  },
};

import { createPageServices } from '../app/services';
import { createFullSizeImages } from '../clipboard/full-size-images';
import { ErrorDialogService } from '../lib/error-dialog-service';
import { createPromptApi, type CompletionClient } from './prompt-api-service';
import { CANCELLED_RESULT, createPromptExecutor } from './prompt-executor';
import { createPromptRepository } from './prompt-repository';
import type { CompletionRequest } from './providers/quillory/quillory-provider';

// The runs of the page's prompts over its session clipboard.
const services = createPageServices();
const sessionClipboardStore = services.clipboard.store;
const promptsStore = services.prompts;
const executor = createPromptExecutor({
  prompts: promptsStore,
  clipboard: sessionClipboardStore,
  writes: clipboardWrites,
  api: createPromptApi({
    clipboard: sessionClipboardStore,
    fullSize: createFullSizeImages(sessionClipboardStore),
    settings: services.settings,
  }),
});
const { cancelExecution, executeAdHocPrompt, executePrompt, getExecutingPromptId } = executor;
const { deletePrompt } = createPromptRepository(promptsStore, executor);

let dialogs: [string, string][];
/** The service the runs of a test go to. */
let client: CompletionClient;

/** A service that answers each prompt after the given delay, or fails for a prompt named "fail". */
function serviceAnswering(delays: Record<string, number>, failure = 'SMART_PASTE_GENERIC_FAILURE') {
  const requests: CompletionRequest[] = [];
  client = (request) =>
    new Promise((resolve, reject) => {
      requests.push(request);
      const timer = setTimeout(() => {
        if (request.prompt.startsWith('fail')) resolve({ success: false, error: failure });
        else resolve({ success: true, data: `answer to ${request.prompt}` });
      }, delays[request.prompt] ?? 0);
      request.signal?.addEventListener('abort', () => {
        clearTimeout(timer);
        reject(new Error('Request aborted'));
      });
    });
  return requests;
}

beforeEach(() => {
  vi.useFakeTimers();
  writes.direct = [];
  writes.pasted = [];
  writes.fail = undefined;
  writes.pasteStarted = true;
  dialogs = [];
  vi.spyOn(ErrorDialogService, 'showError').mockImplementation(
    async (title, message) => void dialogs.push([title, message]),
  );
  promptsStore.setState({ prompts: [] });
  sessionClipboardStore.getState().setCurrentContent('copied text', 'text');
});
afterEach(() => {
  vi.useRealTimers();
});

function add(description: string, content: string): string {
  return promptsStore.getState().addPrompt(description, content).id;
}

describe('a saved prompt run', () => {
  it('marks the answer, then writes and pastes it; copy-only just writes', async () => {
    serviceAnswering({});
    const id = add('Fix', 'fix grammar');
    const run = executePrompt(id, { client });
    expect(promptsStore.getState().getPromptById(id)!.isExecuting).toBe(true);
    await vi.runAllTimersAsync();
    expect(await run).toEqual({
      success: true,
      data: 'answer to fix grammar',
      copiedAndPasted: true,
      clipboardSuccess: true,
    });
    expect(writes.pasted).toEqual(['answer to fix grammar']);
    expect(sessionClipboardStore.getState().getLastPromptResultId()).toBe(`prompt-${id}`);
    expect(promptsStore.getState().getPromptById(id)!.isExecuting).toBe(false);

    const copyOnly = executePrompt(id, { client, copyAndPaste: false });
    await vi.runAllTimersAsync();
    expect(await copyOnly).toMatchObject({ success: true, copiedAndPasted: false });
    expect(writes.direct).toEqual(['answer to fix grammar']);
  });

  it('runs one saved prompt at a time: starting B abandons A silently and only B is written', async () => {
    serviceAnswering({ 'prompt a': 1000, 'prompt b': 500 });
    const a = add('A', 'prompt a');
    const b = add('B', 'prompt b');
    const runA = executePrompt(a, { client });
    await vi.advanceTimersByTimeAsync(100);
    const runB = executePrompt(b, { client });
    expect(promptsStore.getState().getPromptById(a)!.isExecuting).toBe(false);
    await vi.runAllTimersAsync();
    expect(await runA).toEqual(CANCELLED_RESULT);
    expect(await runB).toMatchObject({ success: true, data: 'answer to prompt b' });
    expect(writes.pasted).toEqual(['answer to prompt b']);
    expect(dialogs).toEqual([]);
    expect(getExecutingPromptId()).toBeUndefined();
  });

  it('never writes an answer that arrives after its run was cancelled', async () => {
    // A service that does not stop on the signal and answers late anyway.
    client = () => new Promise((resolve) => setTimeout(() => resolve({ success: true, data: 'late' }), 1000));
    const id = add('Slow', 'slow prompt');
    const run = executePrompt(id, { client });
    await vi.advanceTimersByTimeAsync(10);
    cancelExecution(id);
    await vi.runAllTimersAsync();
    expect(await run).toEqual(CANCELLED_RESULT);
    expect(writes.pasted).toEqual([]);
    expect(sessionClipboardStore.getState().getLastPromptResultId()).toBeUndefined();
  });

  it('deleting a running prompt cancels it without a dialog', async () => {
    serviceAnswering({ 'slow prompt': 5000 });
    const id = add('Slow', 'slow prompt');
    const run = executePrompt(id, { client });
    await vi.advanceTimersByTimeAsync(10);
    deletePrompt(id);
    await vi.runAllTimersAsync();
    expect(await run).toEqual(CANCELLED_RESULT);
    expect(dialogs).toEqual([]);
  });

  it.each([
    ['the generic code', 'SMART_PASTE_GENERIC_FAILURE', 'Something went wrong. Try again later.'],
    [
      'the sign-in text',
      'Authentication required. Please sign in to use Quillory AI.',
      'Authentication required. Please sign in to use Quillory AI.',
    ],
    ['no text', '', 'Unknown API error'],
  ])('shows a service failure with %s and keeps it as the prompt error', async (_name, failure, shown) => {
    serviceAnswering({}, failure);
    const id = add('Failing', 'fail please');
    const run = executePrompt(id, { client });
    await vi.runAllTimersAsync();
    expect(await run).toMatchObject({ success: false, error: shown });
    expect(dialogs).toEqual([["Smart Paste couldn't run", shown]]);
    expect(promptsStore.getState().getPromptById(id)).toMatchObject({ isExecuting: false, error: shown });
  });

  it('answers a missing prompt and an invalid text without a dialog or a request', async () => {
    const requests = serviceAnswering({});
    expect(await executePrompt('nope', { client })).toMatchObject({ success: false, error: 'Prompt not found: nope' });
    const short = promptsStore.getState().addPrompt('Short', 'ab').id;
    expect(await executePrompt(short, { client })).toMatchObject({
      success: false,
      error: 'Prompt too short (minimum 3 characters)',
    });
    expect(requests).toEqual([]);
    expect(dialogs).toEqual([]);
  });

  it('reports a failed write as a clipboard error, clears the marker, and still counts the run', async () => {
    serviceAnswering({});
    writes.fail = 'no clipboard';
    const id = add('Fix', 'fix grammar');
    const run = executePrompt(id, { client });
    await vi.runAllTimersAsync();
    expect(await run).toMatchObject({ success: true, clipboardSuccess: false, copiedAndPasted: false });
    expect(dialogs).toEqual([['Clipboard error', 'Failed to copy result: no clipboard']]);
    expect(sessionClipboardStore.getState().getLastPromptResultId()).toBeUndefined();
  });
});

describe('an ad-hoc run', () => {
  it('sets its own marker and leaves the saved prompts alone', async () => {
    serviceAnswering({ 'prompt a': 1000 });
    const a = add('A', 'prompt a');
    const saved = executePrompt(a, { client });
    const quick = executeAdHocPrompt('shorten it', {
      client,
      signal: new AbortController().signal,
      promptResultId: 'quick-prompt',
    });
    await vi.runAllTimersAsync();
    expect(await quick).toMatchObject({ success: true, data: 'answer to shorten it' });
    expect(await saved).toMatchObject({ success: true });
    expect(writes.pasted).toEqual(['answer to shorten it', 'answer to prompt a']);
  });

  it('is cancelled by its caller without a dialog', async () => {
    serviceAnswering({ 'slow one': 5000 });
    const controller = new AbortController();
    const run = executeAdHocPrompt('slow one', { client, signal: controller.signal });
    await vi.advanceTimersByTimeAsync(10);
    controller.abort();
    await vi.runAllTimersAsync();
    expect(await run).toEqual(CANCELLED_RESULT);
    expect(dialogs).toEqual([]);
  });
});
