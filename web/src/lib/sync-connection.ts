// What sign-in needs from cloud sync: whether it is on, and turning it on and off. The page's
// composition hands cloud sync's own to sign-in; a page without it syncs nothing.

export interface SyncControl {
  /** The sync status says enabled. */
  isEnabled(): boolean;
  enable(): Promise<void>;
  disable(): Promise<void>;
}

/** Cloud sync that is not there: never enabled, and turning it on or off does nothing. */
export const inactiveSync: SyncControl = {
  isEnabled: () => false,
  enable: async () => undefined,
  disable: async () => undefined,
};
