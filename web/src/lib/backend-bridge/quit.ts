// The page's part in ending the program: the host asks before it ends the event loop, which takes
// the page down without an unload, and exits on the answer (or after a time limit of its own).
import { flushLog, logger } from '../../logger';
import { toErrorMessage } from '../error-utils';
import { emit, isAppShellAvailable, listen, type UnlistenFn } from './runtime';
import type { StoreFile } from './store-file';

export const QUIT_REQUESTED_EVENT = 'app-quit-requested';
export const STORE_WRITES_FINISHED_EVENT = 'store-writes-finished';

async function finishThenAnswer(storeFile: StoreFile): Promise<void> {
  try {
    await storeFile.finishPendingStoreWrites();
  } catch (error) {
    logger.error(`[QUIT] Store writes failed before quitting: ${toErrorMessage(error)}`);
  }
  // The page's last lines are in the native log before the program ends.
  await flushLog();
  await emit(STORE_WRITES_FINISHED_EVENT);
}

/** Answers every quit request once the store writes are done; answers the function that stops. */
export async function answerQuitRequests(storeFile: StoreFile): Promise<UnlistenFn> {
  if (!isAppShellAvailable()) return async () => undefined;
  return listen(QUIT_REQUESTED_EVENT, () => {
    logger.info('[QUIT] Finishing store writes before the program ends');
    finishThenAnswer(storeFile).catch((error: unknown) =>
      logger.error(`[QUIT] Could not answer the quit request: ${toErrorMessage(error)}`),
    );
  });
}
