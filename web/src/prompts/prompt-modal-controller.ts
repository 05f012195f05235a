// The add/edit dialog of a prompt, with the form's own checks before the repository's, and the
// deletion of one prompt.
import { Views } from '../constants';
import type { ActionsDialog } from '../entries/dialog';
import { t } from '../i18n/i18n';
import { ErrorDialogService } from '../lib/error-dialog-service';
import { toErrorMessage } from '../lib/error-utils';
import { isMobile } from '../lib/platform';
import { DisposableStore, listenTo } from '../lib/disposables';
import { logger } from '../logger';
import { setupModal } from '../ui/modal-helper';
import { uiStateStore } from '../ui/ui-state-store';
import { validatePrompt } from './prompt-api-service';
import type { PromptRepository } from './prompt-repository';

const MODAL_ID = 'prompt-modal';
const FORM_ID = 'promptForm';

interface FormElements {
  readonly modal: HTMLDialogElement;
  readonly form: HTMLFormElement;
  readonly idField: HTMLInputElement;
  readonly description: HTMLInputElement;
  readonly content: HTMLTextAreaElement;
  readonly title: HTMLElement | null;
  readonly subtitle: HTMLElement | null;
  readonly saveButton: HTMLButtonElement | null;
}

function formElements(): FormElements | null {
  const modal = document.getElementById(MODAL_ID);
  const form = document.getElementById(FORM_ID);
  const idField = document.getElementById('prompt-id');
  const description = document.getElementById('prompt-description');
  const content = document.getElementById('prompt-content');
  if (
    !(modal instanceof HTMLDialogElement) ||
    !(form instanceof HTMLFormElement) ||
    !(idField instanceof HTMLInputElement) ||
    !(description instanceof HTMLInputElement) ||
    !(content instanceof HTMLTextAreaElement)
  ) {
    return null;
  }
  const saveButton = document.getElementById('prompt-save-btn');
  return {
    modal,
    form,
    idField,
    description,
    content,
    title: document.getElementById('prompt-modal-title'),
    subtitle: document.getElementById('prompt-modal-description'),
    saveButton: saveButton instanceof HTMLButtonElement ? saveButton : null,
  };
}

function showModal(elements: FormElements): void {
  if (!elements.modal.open) elements.modal.showModal();
  if (!isMobile()) elements.description.focus();
}

function clearValidity(form: HTMLFormElement): void {
  for (const field of form.querySelectorAll<HTMLInputElement | HTMLTextAreaElement>('input, textarea'))
    field.setCustomValidity('');
}

function refuse(field: HTMLInputElement | HTMLTextAreaElement, message: string): void {
  field.setCustomValidity(message);
  field.reportValidity();
}

/** The prompt dialog over `repository`; it closes the page's action sheet `actionsDialog` it was opened from. */
export function createPromptModalController(
  repository: Pick<PromptRepository, 'createPrompt' | 'updatePrompt' | 'deletePrompt' | 'getPromptById'>,
  actionsDialog: Pick<ActionsDialog, 'closeCurrentDialog'>,
) {
  // The prompt the open dialog edits, and the release of the dialog's listeners.
  let editedPromptId: string | undefined;
  let wired: DisposableStore | undefined;

  function closeAfterSave(elements: FormElements): void {
    elements.modal.close();
    editedPromptId = undefined;
    elements.form.reset();
    if (uiStateStore.getState().currentView === Views.PROMPTS) {
      document.getElementById('app')?.scrollTo({ top: 0, behavior: 'smooth' });
    }
  }

  function save(form: HTMLFormElement): void {
    const elements = formElements();
    if (!elements || elements.form !== form) return;
    const mode = elements.modal.dataset.mode ?? 'add';
    clearValidity(form);
    if (!form.checkValidity()) {
      form.reportValidity();
      return;
    }
    const description = elements.description.value.trim();
    const content = elements.content.value.trim();
    if (description === '') return refuse(elements.description, t('promptValidation.descriptionRequired'));
    if (content === '') return refuse(elements.content, t('promptValidation.contentRequired'));
    const validation = validatePrompt(content);
    if (!validation.isValid) return refuse(elements.content, validation.error ?? t('promptValidation.invalidInput'));
    try {
      if (mode === 'edit' && editedPromptId !== undefined)
        repository.updatePrompt(editedPromptId, description, content);
      else repository.createPrompt(description, content);
      closeAfterSave(elements);
    } catch (error) {
      const message = toErrorMessage(error);
      logger.error(`PromptModalController: Error saving prompt: ${message}`);
      void ErrorDialogService.showError(t('errors.savePromptError'), message).catch((dialogError: unknown) =>
        logger.error('PromptModalController: Could not show the error dialog', dialogError),
      );
    }
  }

  const controller = {
    initialize(): void {
      this.cleanup();
      const wiring = setupModal(
        { modalId: MODAL_ID, formId: FORM_ID, closeBtnId: 'prompt-modal-close-btn', cancelBtnId: 'prompt-cancel-btn' },
        save,
      );
      if (!wiring) {
        logger.error('PromptModalController: Modal or form not found during setup');
        return;
      }
      const onInput = (event: Event): void => {
        const field = event.target;
        if (field instanceof HTMLInputElement || field instanceof HTMLTextAreaElement) field.setCustomValidity('');
      };
      const onBackdrop = (event: MouseEvent): void => {
        if (event.target === wiring.modal) editedPromptId = undefined;
      };
      wired = new DisposableStore();
      wired.addCleanup(() => wiring.cleanup());
      wired.add(listenTo(wiring.form, 'input', onInput));
      wired.add(listenTo(wiring.modal, 'click', onBackdrop));
    },

    cleanup(): void {
      wired?.dispose();
      wired = undefined;
      editedPromptId = undefined;
    },

    openAddPrompt(): void {
      const elements = formElements();
      if (!elements) {
        logger.error('PromptModalController: Prompt dialog elements not found');
        return;
      }
      elements.form.reset();
      clearValidity(elements.form);
      elements.idField.value = '';
      editedPromptId = undefined;
      elements.modal.dataset.mode = 'add';
      const quick = document.getElementById('quick-prompt-input');
      if (quick instanceof HTMLTextAreaElement && quick.value.trim() !== '')
        elements.content.value = quick.value.trim();
      if (elements.title) elements.title.textContent = t('promptForm.addTitle');
      if (elements.subtitle) elements.subtitle.textContent = t('promptForm.addDescription');
      if (elements.saveButton) {
        elements.saveButton.textContent = t('promptForm.addButton');
        elements.saveButton.disabled = false;
      }
      showModal(elements);
    },

    openEditPrompt(promptId: string): void {
      const prompt = repository.getPromptById(promptId);
      if (!prompt) {
        logger.error(`PromptModalController: Prompt not found: ${promptId}`);
        return;
      }
      const elements = formElements();
      if (!elements) return;
      clearValidity(elements.form);
      editedPromptId = promptId;
      elements.idField.value = prompt.id;
      elements.description.value = prompt.description;
      elements.content.value = prompt.content;
      elements.modal.dataset.mode = 'edit';
      if (elements.title) elements.title.textContent = t('promptForm.editTitle');
      if (elements.subtitle) elements.subtitle.textContent = t('promptForm.editDescription');
      if (elements.saveButton) elements.saveButton.textContent = t('promptForm.saveButton');
      actionsDialog.closeCurrentDialog();
      showModal(elements);
    },

    async deletePrompt(promptId: string): Promise<void> {
      if (!repository.getPromptById(promptId)) {
        void ErrorDialogService.showError(t('errors.actionFailed'), t('errors.promptNotFoundError')).catch(
          () => undefined,
        );
        actionsDialog.closeCurrentDialog();
        return;
      }
      repository.deletePrompt(promptId);
      actionsDialog.closeCurrentDialog();
    },
  };

  return controller;
}

export type PromptModalController = ReturnType<typeof createPromptModalController>;
