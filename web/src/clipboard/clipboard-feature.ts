// The clipboard history's behaviour over one session clipboard and its settings: the full-size
// images the host keeps, the reads and writes of the system clipboard, capture, and the entry
// actions.
import type { ActionsDialog } from '../entries/dialog';
import type { KeyboardHandler } from '../lib/keyboard-handler';
import type { SettingsStoreApi } from '../settings/store';
import { createClipboardActionHandler } from './clipboard-action-handler';
import { createClipboardEvents } from './clipboard-events';
import { createClipboardOperations } from './clipboard-operations';
import { createFullSizeImages } from './full-size-images';
import type { SessionClipboardStoreApi } from './store';

export interface ClipboardFeatureDeps {
  readonly clipboard: SessionClipboardStoreApi;
  readonly settings: SettingsStoreApi;
  /** The page's action sheet of a row. */
  readonly sheet: Pick<ActionsDialog, 'showDialog' | 'closeCurrentDialog'>;
  /** The page's Enter-key registry. */
  readonly keyboard: Pick<KeyboardHandler, 'register'>;
}

export function createClipboardFeature({ clipboard, settings, sheet, keyboard }: ClipboardFeatureDeps) {
  const fullSize = createFullSizeImages(clipboard);
  const operations = createClipboardOperations({ clipboard, settings, fullSize });
  const events = createClipboardEvents({ clipboard, settings, operations, fullSize });
  const actionHandler = createClipboardActionHandler({ clipboard, settings, operations, fullSize, sheet, keyboard });
  return { fullSize, operations, events, actionHandler };
}

export type ClipboardFeature = ReturnType<typeof createClipboardFeature>;
