// The update service's handle; loaded by the bridge the first time an update check runs.
import { openChannel } from '../host-runtime';
import { invoke } from './runtime';

interface UpdateMetadata {
  readonly rid: number;
  readonly version: string;
  readonly currentVersion?: string;
  readonly date?: string;
  readonly body?: string;
}

export class Update {
  readonly version: string;
  readonly currentVersion: string | undefined;
  readonly date: string | undefined;
  readonly body: string | undefined;
  private readonly rid: number;

  constructor(metadata: UpdateMetadata) {
    this.rid = metadata.rid;
    this.version = metadata.version;
    this.currentVersion = metadata.currentVersion;
    this.date = metadata.date;
    this.body = metadata.body;
  }

  /**
   * Downloads, checks and installs the release; on this platform the process ends on success.
   * The host reports the download's progress on a channel that nothing here reads.
   */
  async downloadAndInstall(): Promise<void> {
    const progress = openChannel(() => {});
    try {
      await invoke('plugin:updater|download_and_install', { rid: this.rid, onEvent: progress.id });
    } finally {
      progress.close();
    }
  }
}

/** Asks the update service for a newer release; null when none is offered. */
export async function check(): Promise<Update | null> {
  const metadata = await invoke('plugin:updater|check', {});
  return metadata ? new Update(metadata) : null;
}
