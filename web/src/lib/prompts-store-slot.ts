// The prompts store, where start-up's wait for the persisted stores, the store subscriptions and
// cloud sync reach it. The prompts feature puts its store here when its module loads; until then
// the prompts are simply not there.
import type { PersistedStore } from './store-utils';

/** What start-up needs of the prompts store. */
export interface PromptsStoreAccess extends PersistedStore {
  getState(): { getPrompts(): readonly unknown[] };
}

let promptsStore: PromptsStoreAccess | undefined;

export function registerPromptsStore(store: PromptsStoreAccess): () => void {
  promptsStore = store;
  return () => {
    if (promptsStore === store) promptsStore = undefined;
  };
}

/** The prompts store, once its module has loaded. */
export function getPromptsStore(): PromptsStoreAccess | undefined {
  return promptsStore;
}
