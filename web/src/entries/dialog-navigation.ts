// Arrow, Home and End keys between the buttons of an open action sheet. Tab, Enter, Space and
// Escape keep their usual meaning.

const ACTION_BUTTON_SELECTOR = '.entry-action-button';

function actionButtons(dialog: HTMLElement): HTMLButtonElement[] {
  return Array.from(dialog.querySelectorAll<HTMLButtonElement>(`button${ACTION_BUTTON_SELECTOR}`));
}

function focusAt(buttons: readonly HTMLButtonElement[], index: number): void {
  buttons[index]?.focus();
}

/** Installs the sheet's key handler; answers the function that removes it. */
export function addDialogButtonKeydownHandler(dialog: HTMLElement): () => void {
  const onKeyDown = (event: KeyboardEvent): void => {
    const buttons = actionButtons(dialog);
    const current = buttons.findIndex((button) => button === document.activeElement);
    switch (event.key) {
      case 'Enter':
        // The repeats of the Enter held to open the sheet would press its first button.
        if (event.repeat) event.preventDefault();
        break;
      case 'ArrowLeft':
      case 'ArrowUp':
        event.preventDefault();
        focusAt(buttons, current < 0 ? 0 : (current - 1 + buttons.length) % buttons.length);
        break;
      case 'ArrowRight':
      case 'ArrowDown':
        event.preventDefault();
        focusAt(buttons, current < 0 ? 0 : (current + 1) % buttons.length);
        break;
      case 'Home':
        if (buttons.length === 0) return;
        event.preventDefault();
        focusAt(buttons, 0);
        break;
      case 'End':
        if (buttons.length === 0) return;
        event.preventDefault();
        focusAt(buttons, buttons.length - 1);
        break;
      default:
        break;
    }
  };
  dialog.addEventListener('keydown', onKeyDown);
  return () => dialog.removeEventListener('keydown', onKeyDown);
}

/** Focuses the sheet's first action button when asked to. */
export function initializeDialogButtonFocus(dialog: HTMLElement, focusFirst: boolean): void {
  if (!focusFirst) return;
  actionButtons(dialog)[0]?.focus();
}
