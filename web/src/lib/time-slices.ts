// Long work on the page's one thread is cut into slices of a few milliseconds, with a pause between
// them in which the page draws and handles input.

/** Work done between two pauses. */
export const SLICE_MS = 8;

/** A turn of the event loop. */
export const pauseForPage = (): Promise<void> => new Promise((resolve) => setTimeout(resolve, 0));

/**
 * A check to call between steps of long work: it pauses (and answers true) once the slice since
 * the last pause has taken its time, else answers false at once.
 */
export function timeSlicer(pause: (() => Promise<void>) | undefined = pauseForPage): () => Promise<boolean> {
  let sliceStart = performance.now();
  return async () => {
    if (!pause || performance.now() - sliceStart < SLICE_MS) return false;
    await pause();
    sliceStart = performance.now();
    return true;
  };
}
