// Waiting for a persisted store to read its record back from the store file.
//
// A read that fails never finishes hydrating, and one that hangs never finishes at all; either way
// start-up would wait behind the loading overlay for ever. So the wait also ends, with an error that
// says which store failed, when the storage reports the read failed or when the read takes too long.
import { toErrorMessage } from './error-utils';
import type { PersistedStorage, StoreReadFailure } from './backend-bridge';
import { logger } from '../logger';

/** Any store that can tell whether it has hydrated and report when it finishes. */
export interface PersistedStore {
  readonly persist: {
    hasHydrated(): boolean;
    /** Registers a finish-hydration listener; answers the function that removes it. */
    onFinishHydration(listener: (state: unknown) => void): () => void;
    /** The store's options; `name` is its key in the store file. */
    getOptions?(): { readonly name?: string };
  };
}

/** What start-up needs of the prompts store: its hydration and its prompt count. */
export interface PromptsStoreAccess extends PersistedStore {
  getState(): { getPrompts(): readonly unknown[] };
}

/** Reading a store's record takes a few milliseconds; this is long past any healthy read. */
export const STORE_HYDRATION_TIMEOUT_MS = 10000;

export class StoreHydrationError extends Error {
  constructor(
    readonly storeName: string,
    message: string,
    cause?: unknown,
  ) {
    super(message, { cause });
    this.name = 'StoreHydrationError';
  }
}

export interface HydrationWaitOptions {
  readonly timeoutMs?: number;
  /** Where failed reads are reported (the store's persisted storage); none is watched when not given. */
  readonly readFailures?: Pick<PersistedStorage, 'getStoreReadFailure' | 'onStoreReadFailure'>;
}

function readFailureError(name: string, failure: StoreReadFailure): StoreHydrationError {
  return new StoreHydrationError(
    name,
    `Could not load the ${name} store. ${toErrorMessage(failure.error)}`,
    failure.error,
  );
}

/** Resolves once the store has hydrated; rejects when its read failed or did not end in time. */
export function waitForStoreHydrated(
  store: PersistedStore,
  name: string,
  options: HydrationWaitOptions = {},
): Promise<void> {
  if (store.persist.hasHydrated()) {
    logger.debug(`[STORE_UTILS] ${name} store already hydrated`);
    return Promise.resolve();
  }
  const failures = options.readFailures;
  const key = store.persist.getOptions?.().name;
  const earlier = key === undefined ? undefined : failures?.getStoreReadFailure(key);
  if (earlier) return Promise.reject(readFailureError(name, earlier));

  const timeoutMs = options.timeoutMs ?? STORE_HYDRATION_TIMEOUT_MS;
  return new Promise<void>((resolve, reject) => {
    const stops: (() => void)[] = [];
    const settle = (outcome: () => void): void => {
      for (const stop of stops.splice(0)) stop();
      outcome();
    };
    stops.push(
      store.persist.onFinishHydration(() =>
        settle(() => {
          logger.debug(`[STORE_UTILS] ${name} store hydrated`);
          resolve();
        }),
      ),
    );
    if (key !== undefined && failures) {
      stops.push(
        failures.onStoreReadFailure((failure) => {
          if (failure.name === key) settle(() => reject(readFailureError(name, failure)));
        }),
      );
    }
    const timer = setTimeout(
      () =>
        settle(() =>
          reject(
            new StoreHydrationError(
              name,
              `Could not load the ${name} store. Reading it did not finish within ${timeoutMs} ms.`,
            ),
          ),
        ),
      timeoutMs,
    );
    stops.push(() => clearTimeout(timer));
  });
}
