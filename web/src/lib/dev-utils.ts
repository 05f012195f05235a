// Starter clipboard entries for development builds, so a fresh development window has something to show.
import { isDevelopmentBuild } from '../config';
import { logger } from '../logger';

type SeedContentType = 'text' | 'image';

export interface DevelopmentSeedEntry {
  readonly id: string;
  readonly content: string;
  readonly contentType: SeedContentType;
  readonly metadata?: Readonly<Record<string, unknown>>;
  readonly pinned: boolean;
}

/** What the seeding needs of the session clipboard store. */
export interface SeedTarget {
  getState(): {
    getEntries(): readonly { readonly id: string; readonly content: string; readonly contentType: string }[];
    addEntry(
      content: string,
      contentType: SeedContentType,
      metadata: Record<string, unknown>,
      options: { id?: string; pinned?: boolean },
    ): unknown;
  };
}

export const DEVELOPMENT_SEED_ENTRIES: readonly DevelopmentSeedEntry[] = [
  {
    id: '00000000-0000-4000-8000-000000000001',
    content: 'Welcome to Quillory (development build). Press Enter on an entry to paste it.',
    contentType: 'text',
    metadata: {},
    pinned: true,
  },
  {
    id: '00000000-0000-4000-8000-000000000002',
    content: 'const greeting = (name: string): string => `Hello, ${name}!`;',
    contentType: 'text',
    metadata: {},
    pinned: false,
  },
  {
    id: '00000000-0000-4000-8000-000000000003',
    content: 'https://quillory.example/docs',
    contentType: 'text',
    metadata: {},
    pinned: false,
  },
];

function isE2ETestPage(): boolean {
  return (window as { __E2E_TEST__?: unknown }).__E2E_TEST__ !== undefined;
}

export function populateDevelopmentData(
  target: SeedTarget,
  options: { development?: boolean; seeds?: readonly DevelopmentSeedEntry[] } = {},
): void {
  const development = options.development ?? isDevelopmentBuild;
  if (!development || isE2ETestPage()) return;
  const store = target.getState();
  const existing = store.getEntries();
  const missingEntries = (options.seeds ?? DEVELOPMENT_SEED_ENTRIES).filter(
    (seed) =>
      !existing.some(
        (entry) => entry.id === seed.id || (entry.contentType === seed.contentType && entry.content === seed.content),
      ),
  );
  if (missingEntries.length === 0) {
    logger.debug('[DEV] Starter clipboard entries already exist, skipping population');
    return;
  }
  logger.info('[DEV] Populating clipboard with starter data');
  logger.debug('[DEV] Adding development clipboard entries');
  for (const seed of missingEntries) {
    store.addEntry(seed.content, seed.contentType, { ...(seed.metadata ?? {}) }, { id: seed.id, pinned: seed.pinned });
  }
  logger.info(`[DEV] Added ${missingEntries.length} starter clipboard entries`);
  logger.debug(`[DEV] Added ${missingEntries.length} development entries to clipboard history`);
}
