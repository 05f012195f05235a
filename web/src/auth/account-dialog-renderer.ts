// Draws the account dialog: the provider buttons when signed out, the sign-out button when signed in.
import { updateDOMTranslations } from '../i18n/dom-translator';
import { t } from '../i18n/i18n';
import { logger } from '../logger';
import { createElement } from '../ui/dom';

export interface AccountDialogViewState {
  readonly isAuthenticated: boolean;
  readonly isMobile: boolean;
  readonly email: string | null;
  /** The last browser sign-in got no callback: say what probably went wrong. */
  readonly noCallback?: boolean;
}

export interface AccountDialogActions {
  readonly signInWithGoogle: () => void;
  readonly signInWithApple: () => void;
  readonly signOut: () => void;
}

const TEMPLATE_ID = 'auth-unlock-template';

function authElement<T extends HTMLElement>(root: ParentNode, name: string): T | null {
  return root.querySelector<T>(`[data-auth-element="${name}"]`);
}

function renderHeader(dialog: HTMLDialogElement, state: AccountDialogViewState): void {
  const title = dialog.querySelector<HTMLElement>('#account-modal-title');
  title?.setAttribute('data-i18n', state.isAuthenticated ? 'account.title' : 'account.signInTitle');
  updateDOMTranslations(dialog);
  const header = dialog.querySelector<HTMLElement>('.modal-header');
  if (!header) return;
  header.querySelector('.modal-subtitle')?.remove();
  const subtitle = state.isAuthenticated ? state.email : t('account.signInMessage');
  if (subtitle) header.append(createElement('p', { className: 'modal-subtitle' }, subtitle));
}

function markPressed(pressed: HTMLButtonElement, buttons: readonly (HTMLButtonElement | null)[]): void {
  for (const button of buttons) if (button) button.disabled = true;
  const icon = pressed.querySelector<SVGElement>('svg');
  if (icon) icon.style.display = 'none';
  const label = pressed.querySelector('span');
  if (label) label.textContent = t('account.signingIn');
  pressed.classList.add('loading-pulse');
}

function renderSignedOut(container: HTMLElement, actions: AccountDialogActions): void {
  const template = document.getElementById(TEMPLATE_ID);
  if (!(template instanceof HTMLTemplateElement)) {
    logger.warn('[ACCOUNT_DIALOG] Auth unlock template not found');
    return;
  }
  const content = template.content.cloneNode(true) as DocumentFragment;
  authElement(content, 'text')?.remove();
  const group = authElement(content, 'oauth-buttons');
  if (group) group.style.display = 'flex';
  const google = authElement<HTMLButtonElement>(content, 'google-button');
  const apple = authElement<HTMLButtonElement>(content, 'apple-button');
  const wire = (button: HTMLButtonElement | null, start: () => void): void => {
    button?.addEventListener('click', () => {
      markPressed(button, [google, apple]);
      start();
    });
  };
  wire(google, actions.signInWithGoogle);
  wire(apple, actions.signInWithApple);
  updateDOMTranslations(content);
  container.append(content);
}

function renderNoCallbackNote(container: HTMLElement): void {
  const note = createElement('p', { className: 'settings-description account-dialog-note' }, t('auth.noCallback'));
  note.setAttribute('role', 'status');
  container.append(note);
}

function renderSignedIn(container: HTMLElement, actions: AccountDialogActions): void {
  const signOut = createElement('button', { className: 'secondary account-sign-out-btn' });
  signOut.type = 'button';
  signOut.setAttribute('data-i18n', 'settings.account.signOut');
  signOut.addEventListener('click', () => actions.signOut());
  const block = createElement(
    'div',
    { className: 'account-dialog-signed-in' },
    createElement(
      'div',
      { className: 'account-dialog-buttons' },
      createElement('div', { className: 'account-dialog-row' }, signOut),
    ),
  );
  updateDOMTranslations(block);
  container.append(block);
}

export function renderAccountDialog(
  dialog: HTMLDialogElement,
  container: HTMLElement,
  state: AccountDialogViewState,
  actions: AccountDialogActions,
): void {
  container.replaceChildren();
  renderHeader(dialog, state);
  if (state.isAuthenticated) renderSignedIn(container, actions);
  else {
    renderSignedOut(container, actions);
    if (state.noCallback === true) renderNoCallbackNote(container);
  }
}
