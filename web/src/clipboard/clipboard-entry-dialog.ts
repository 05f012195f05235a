// Which actions a clipboard row's action sheet offers.
import { Actions } from '../constants';
import { t } from '../i18n/i18n';
import { isMobile } from '../lib/platform';
import type { DialogAction } from '../entries/dialog';
import type { ClipboardEntry } from './types';

export interface ClipboardDialogAction extends DialogAction {
  readonly title: string;
  readonly ariaLabel: string;
}

export function buildClipboardEntryDialogActions(
  entry: Pick<ClipboardEntry, 'id' | 'contentType' | 'pinned'>,
  stayVisibleAfterCopy: boolean,
): ClipboardDialogAction[] {
  const mobile = isMobile();
  const isImage = entry.contentType === 'image';
  const actions: ClipboardDialogAction[] = [];
  if (!stayVisibleAfterCopy && !(mobile && isImage)) {
    actions.push({
      label: t('actions.copyOnly'),
      action: Actions.COPY_TO_CLIPBOARD_ONLY,
      title: t('actions.copyOnlyTitle'),
      ariaLabel: t('actions.copyOnlyAria'),
    });
  }
  if (mobile) return actions;
  if (isImage) {
    actions.push({
      label: t('actions.saveAsFile'),
      action: Actions.SAVE_IMAGE_AS_FILE,
      title: t('actions.saveAsFileTitle'),
      ariaLabel: t('actions.saveAsFileAria'),
    });
  }
  actions.push(
    entry.pinned
      ? {
          label: t('actions.unpin'),
          action: Actions.TOGGLE_PIN,
          title: t('actions.unpinTitle'),
          ariaLabel: t('actions.unpinAria'),
        }
      : {
          label: t('actions.pin'),
          action: Actions.TOGGLE_PIN,
          title: t('actions.pinTitle'),
          ariaLabel: t('actions.pinAria'),
        },
    {
      label: t('actions.delete'),
      action: Actions.DELETE_ENTRY,
      title: t('actions.deleteTitle'),
      ariaLabel: t('actions.deleteAria'),
    },
  );
  return actions;
}
