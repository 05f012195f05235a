import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { beforeEach, describe, expect, it, vi } from 'vitest';

import { createPageServices } from '../app/services';
import { createFullSizeImages } from '../clipboard/full-size-images';
import { createActionsDialog } from '../entries/dialog';
import { createKeyboardHandler } from '../lib/keyboard-handler';
import { ErrorDialogService } from '../lib/error-dialog-service';
import { uiStateStore } from '../ui/ui-state-store';
import { filterPromptItems, promptEntryToRenderableItem, renderPromptItem } from './prompt-item-renderer';
import { createPromptActionHandler, type PromptActionHandler } from './prompt-action-handler';
import { createPromptApi } from './prompt-api-service';
import { createPromptExecutor } from './prompt-executor';
import { createPromptModalController } from './prompt-modal-controller';
import { renderPromptsView } from './prompt-renderer';
import { createPromptRepository } from './prompt-repository';

const runs = { ids: [] as string[] };
// The page's prompts, their dialog and their runs; a saved prompt's run is recorded here.
const services = createPageServices();
const promptsStore = services.prompts;
const clipboard = services.clipboard.store;
const realExecutor = createPromptExecutor({
  prompts: promptsStore,
  clipboard,
  writes: { writeTextDirect: async () => undefined, copyTextAndPaste: async () => false },
  api: createPromptApi({ clipboard, fullSize: createFullSizeImages(clipboard), settings: services.settings }),
});
const executor = {
  ...realExecutor,
  executePrompt: async (id: string) => {
    runs.ids.push(id);
    return { success: true, data: 'x', copiedAndPasted: false, clipboardSuccess: true };
  },
};
const repository = createPromptRepository(promptsStore, executor);
const sheet = createActionsDialog();
const promptModalController = createPromptModalController(repository, sheet);

const page = readFileSync(join(dirname(fileURLToPath(import.meta.url)), '..', '..', 'index.html'), 'utf8');
const body = new DOMParser().parseFromString(page, 'text/html').body.innerHTML;

let dialogs: [string, string][];
let promptActionHandler: PromptActionHandler;

beforeEach(() => {
  document.body.innerHTML = body;
  promptsStore.setState({ prompts: [] });
  runs.ids = [];
  dialogs = [];
  vi.spyOn(ErrorDialogService, 'showError').mockImplementation(
    async (title, message) => void dialogs.push([title, message]),
  );
  promptActionHandler = createPromptActionHandler({
    auth: {
      getCachedAuthState: () => ({ isAuthenticated: true }),
      getSession: async () => null,
      openAccountDialog: () => undefined,
    },
    client: async () => ({ success: false, error: 'the executor is replaced here' }),
    prompts: promptsStore,
    settings: services.settings,
    executor,
    repository,
    dialog: promptModalController,
    sheet,
    keyboard: createKeyboardHandler(),
  });
  promptActionHandler.initialize();
  promptModalController.initialize();
  uiStateStore.getState().setSearchVisible(false);
});

describe('the prompts list', () => {
  it('offers the defaults when empty, and imports them', () => {
    const container = document.getElementById('prompts-content')!;
    renderPromptsView(container, [], '', undefined, [], promptsStore);
    expect(container.textContent).toContain('No Smart Pastes yet.');
    expect(container.querySelector('[data-action="import-default-prompts"]')?.textContent).toContain('Import defaults');
  });

  it('labels a row by its state', () => {
    const prompt = { id: 'p1', timestamp: 5, description: 'Fix grammar', content: 'fix it' };
    const label = (lastId: string | undefined, executing: boolean, selected: string[]) =>
      renderPromptItem(
        promptEntryToRenderableItem({ ...prompt, isExecuting: executing }, lastId, selected),
      ).getAttribute('aria-label');
    expect(label(undefined, false, [])).toBe('Prompt: Fix grammar - Tab to navigate, Enter to generate and copy');
    expect(label('prompt-p1', false, ['prompt-p1'])).toBe(
      'Prompt: Fix grammar, On clipboard, Selected - Tab to navigate, Enter to generate and copy',
    );
    expect(label('prompt-p1', true, [])).toBe('Prompt: Fix grammar, Currently executing ');
    const row = renderPromptItem(promptEntryToRenderableItem({ ...prompt, description: '<b>x</b>' }, undefined));
    expect(row.querySelector('b')).toBeNull();
    expect(row.dataset).toMatchObject({ action: 'execute-prompt', promptId: 'p1', selectionScope: 'prompts' });
  });

  it.each([
    ['GRAMMAR', ['Fix grammar and spelling']],
    ['   ', ['Fix grammar and spelling', 'Summarize this text']],
    ['reuse', ['Summarize this text']],
    ['nothing like it', []],
  ])('search %j finds %j', (query, expected) => {
    const items = [
      { description: 'Fix grammar and spelling', content: 'Fix errors' },
      { description: 'Summarize this text', content: 'Summarize for quick reuse' },
    ];
    expect(filterPromptItems(items, query).map((item) => item.description)).toEqual(expected);
  });
});

describe('running from the list', () => {
  it('runs a prompt once, and ignores Enter while it already runs', async () => {
    const id = promptsStore.getState().addPrompt('P', 'content').id;
    const row = renderPromptItem(promptEntryToRenderableItem(promptsStore.getState().getPromptById(id)!, undefined));
    document.body.append(row);
    expect(await promptActionHandler.handleAction('execute-prompt', row)).toBe(true);
    expect(runs.ids).toEqual([id]);
    promptsStore.getState().setExecuting(id, true, new AbortController());
    await promptActionHandler.handleAction('execute-prompt', row);
    expect(runs.ids).toEqual([id]);
  });

  it('leaves clipboard actions to the clipboard', async () => {
    const row = document.createElement('div');
    row.dataset.entryId = 'e1';
    expect(await promptActionHandler.handleAction('toggle-entry-dialog', row)).toBe(false);
    expect(await promptActionHandler.handleAction('write-to-clipboard', row)).toBe(false);
  });
});

describe('the prompt dialog', () => {
  const field = <T extends HTMLElement>(id: string) => document.getElementById(id) as T;

  function submitWith(description: string, content: string): void {
    field<HTMLInputElement>('prompt-description').value = description;
    field<HTMLTextAreaElement>('prompt-content').value = content;
    field<HTMLFormElement>('promptForm').requestSubmit();
  }

  it.each([
    ['   ', 'valid content', 'prompt-description', 'Description is required.'],
    ['Valid', '   ', 'prompt-content', 'Prompt content is required.'],
  ])('refuses %j / %j on its field', (description, content, id, message) => {
    promptModalController.openAddPrompt();
    submitWith(description, content);
    expect(field<HTMLInputElement>(id).validationMessage).toBe(message);
    expect(promptsStore.getState().prompts).toEqual([]);
  });

  it('adds with the dock text as content, then edits; a running prompt cannot be saved', () => {
    field<HTMLTextAreaElement>('quick-prompt-input').value = '  from the dock  ';
    promptModalController.openAddPrompt();
    expect(field<HTMLTextAreaElement>('prompt-content').value).toBe('from the dock');
    submitWith(' Dock ', 'from the dock');
    const [added] = promptsStore.getState().prompts;
    expect(added).toMatchObject({ description: 'Dock', content: 'from the dock' });

    promptModalController.openEditPrompt(added!.id);
    expect(field('prompt-modal').dataset.mode).toBe('edit');
    promptsStore.getState().setExecuting(added!.id, true, new AbortController());
    submitWith('Renamed', 'from the dock');
    expect(dialogs).toEqual([['Error saving Smart Paste', "Can't update Smart Paste while it's running"]]);
    promptsStore.getState().clearExecutingState(added!.id);
    submitWith('Renamed', 'from the dock');
    expect(promptsStore.getState().getPromptById(added!.id)!.description).toBe('Renamed');
  });

  it('deletes without asking, and names a vanished prompt', async () => {
    const id = promptsStore.getState().addPrompt('Gone', 'content').id;
    await promptModalController.deletePrompt(id);
    expect(promptsStore.getState().prompts).toEqual([]);
    await promptModalController.deletePrompt(id);
    expect(dialogs).toEqual([['Action failed', 'Smart Paste not found']]);
  });
});
