// The slots of the start-up sequence that features fill with their own initialisers and clean-ups.
// A feature's install function puts its steps here before start-up runs; src/app runs them in its
// fixed phase order, and an empty slot is skipped. Kept apart from the start-up itself so a
// feature fills a slot without importing the module that puts every feature together.

/** Initialisers that features provide, by the step they belong to. */
export interface StartupSlots {
  quickPromptDock: () => void;
  auth: () => Promise<void>;
  sync: () => Promise<void>;
  account: () => Promise<void>;
  deepLink: () => Promise<void>;
  /** Seeds the default prompts when nobody is signed in (the check is the slot's own). */
  signedOutPrompts: () => void;
  /** Started, not awaited; handed the automatic-updates setting. */
  updater: (isAutomaticUpdatesEnabled: () => boolean) => Promise<void>;
  /** Installs the store subscriptions; answers their removal. */
  storeSubscriptions: () => () => void;
}

/** Clean-ups that features provide, run on page unload after the start-up step they belong to. */
export interface CleanupSlots {
  quickPromptDock: () => void;
  promptDialog: () => void;
  accountDialog: () => void;
  deepLinkRouter: () => void;
}

const startupSlots: Partial<StartupSlots> = {};
const cleanupSlots: Partial<CleanupSlots> = {};

/** Puts a feature's initialiser in its slot; answers the function that empties the slot again. */
export function registerStartupStep<K extends keyof StartupSlots>(slot: K, step: StartupSlots[K]): () => void {
  startupSlots[slot] = step;
  return () => {
    if (startupSlots[slot] === step) delete startupSlots[slot];
  };
}

export function registerCleanupStep<K extends keyof CleanupSlots>(slot: K, step: CleanupSlots[K]): () => void {
  cleanupSlots[slot] = step;
  return () => {
    if (cleanupSlots[slot] === step) delete cleanupSlots[slot];
  };
}

/** The initialiser in a slot, if a feature has put one there. */
export function startupStep<K extends keyof StartupSlots>(slot: K): StartupSlots[K] | undefined {
  return startupSlots[slot];
}

/** The clean-up in a slot, if a feature has put one there. */
export function cleanupStep<K extends keyof CleanupSlots>(slot: K): CleanupSlots[K] | undefined {
  return cleanupSlots[slot];
}
