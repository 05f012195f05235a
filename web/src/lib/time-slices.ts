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

/** The longest a pause for a frame waits for one (a page that is not shown draws none). */
const FRAME_WAIT_MS = 100;

/**
 * A pause after which the page has drawn a frame: the work goes on in a task of its own after it,
 * so the style, layout and paint its last slice set off do not run back to back with its next one.
 */
export function pauseForFrame(): Promise<void> {
  if (typeof requestAnimationFrame !== 'function' || document.visibilityState === 'hidden') return pauseForPage();
  return new Promise((resolve) => {
    let waiting = true;
    const goOn = () => {
      if (!waiting) return;
      waiting = false;
      clearTimeout(fallback);
      setTimeout(resolve, 0);
    };
    const fallback = setTimeout(goOn, FRAME_WAIT_MS);
    requestAnimationFrame(goOn);
  });
}
