// Wires a <dialog> and its <form>: close and cancel buttons, a click on the backdrop, submission.
import { logger } from '../logger';
import { queryById } from '../lib/dom-query';

export interface ModalSetupConfig {
  readonly modalId: string;
  readonly formId: string;
  readonly closeBtnId?: string;
  readonly cancelBtnId?: string;
}

export interface ModalSetupResult {
  readonly modal: HTMLDialogElement;
  readonly form: HTMLFormElement;
  readonly closeBtn: HTMLElement | null;
  readonly cancelBtn: HTMLElement | null;
  readonly cleanup: () => void;
}

function optionalElement(id: string | undefined): HTMLElement | null {
  return id === undefined ? null : document.getElementById(id);
}

export function setupModal(
  config: ModalSetupConfig,
  onSubmit: (form: HTMLFormElement) => void,
): ModalSetupResult | null {
  const modal = queryById(config.modalId, 'dialog');
  const form = queryById(config.formId, 'form');
  if (!modal || !form) {
    const modalExists = document.getElementById(config.modalId) !== null;
    const formExists = document.getElementById(config.formId) !== null;
    logger.warn(`[MODAL_HELPER] Missing modal elements: modal=${modalExists}, form=${formExists}`);
    return null;
  }
  const closeBtn = optionalElement(config.closeBtnId);
  const cancelBtn = optionalElement(config.cancelBtnId);

  const close = (): void => modal.close();
  // Only a click on the dialog element itself: its backdrop, not anything inside it.
  const onBackdropClick = (event: MouseEvent): void => {
    if (event.target !== modal || !modal.open) return;
    form.reset();
    modal.close();
  };
  const onFormSubmit = (event: SubmitEvent): void => {
    event.preventDefault();
    onSubmit(form);
  };

  closeBtn?.addEventListener('click', close);
  cancelBtn?.addEventListener('click', close);
  modal.addEventListener('click', onBackdropClick);
  form.addEventListener('submit', onFormSubmit);
  logger.debug(`[MODAL_HELPER] Wired handlers for modal: ${config.modalId}`);

  return {
    modal,
    form,
    closeBtn,
    cancelBtn,
    cleanup: () => {
      closeBtn?.removeEventListener('click', close);
      cancelBtn?.removeEventListener('click', close);
      modal.removeEventListener('click', onBackdropClick);
      form.removeEventListener('submit', onFormSubmit);
    },
  };
}
