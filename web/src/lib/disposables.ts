// Owners of listeners, timers and subscriptions hold them in one store and release them together.
// A store releases its items in the reverse of the order they were added, so what was set up last
// (and may lean on what came before it) goes first; one item that throws never keeps the others
// from being released.

export interface Disposable {
  dispose(): void;
}

/** A disposable that runs `release` once, however often it is disposed. */
export function toDisposable(release: () => void): Disposable {
  let released = false;
  return {
    dispose() {
      if (released) return;
      released = true;
      release();
    },
  };
}

/** Adds `listener` to `target`; disposing it removes the listener again. */
export function listenTo<E extends Event>(
  target: EventTarget,
  type: string,
  listener: (event: E) => void,
  options?: boolean | AddEventListenerOptions,
): Disposable {
  const handler = listener as EventListener;
  target.addEventListener(type, handler, options);
  return toDisposable(() => target.removeEventListener(type, handler, options));
}

/** Thrown by `DisposableStore.dispose` when more than one item failed; holds every error. */
export class DisposeErrors extends Error {
  constructor(readonly errors: readonly unknown[]) {
    super(`${errors.length} clean-ups failed`);
    this.name = 'DisposeErrors';
  }
}

export class DisposableStore implements Disposable {
  private items: Disposable[] = [];
  private disposed = false;

  get isDisposed(): boolean {
    return this.disposed;
  }

  /** Takes ownership of `item`; an item added after the store was disposed is released at once. */
  add<T extends Disposable>(item: T): T {
    if (this.disposed) {
      item.dispose();
      return item;
    }
    this.items.push(item);
    return item;
  }

  /** Takes ownership of a release function. */
  addCleanup(release: () => void): Disposable {
    return this.add(toDisposable(release));
  }

  /**
   * Releases every item, the last added first. Every item is released even when some throw; then
   * the one error is thrown again, or a `DisposeErrors` with all of them.
   */
  dispose(): void {
    this.disposed = true;
    const items = this.items;
    this.items = [];
    const errors: unknown[] = [];
    for (const item of items.reverse()) {
      try {
        item.dispose();
      } catch (error) {
        errors.push(error);
      }
    }
    if (errors.length === 1) throw errors[0];
    if (errors.length > 1) throw new DisposeErrors(errors);
  }
}
