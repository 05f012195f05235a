// What sign-in needs from cloud sync: whether it is on, and turning it on and off. The sync module
// hands it over when it loads; until then nothing is synced and the calls do nothing.

export interface SyncControl {
  /** The sync status says enabled. */
  isEnabled(): boolean;
  enable(): Promise<void>;
  disable(): Promise<void>;
}

const inactive: SyncControl = {
  isEnabled: () => false,
  enable: async () => undefined,
  disable: async () => undefined,
};

let control: SyncControl = inactive;

export function connectSync(sync: SyncControl | undefined): void {
  control = sync ?? inactive;
}

export function getSyncControl(): SyncControl {
  return control;
}
