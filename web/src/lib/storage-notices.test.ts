import { describe, expect, it, vi } from 'vitest';
import type { StoreSaveOutcome } from './backend-bridge';
import { resetNoticeText, showStorageResetNotice, watchStoreSaves, type StorageNoticeDeps } from './storage-notices';

vi.mock('../logger', () => ({ logger: { info: vi.fn(), warn: vi.fn(), error: vi.fn(), debug: vi.fn() } }));

const FOLDER = '/home/ann/.local/share/quillory';

function deps(overrides: Partial<StorageNoticeDeps> = {}) {
  const shown: { text: string; title: string }[] = [];
  let listener: ((outcome: StoreSaveOutcome) => void) | undefined;
  const d: StorageNoticeDeps = {
    show: async (text, title) => void shown.push({ text, title }),
    takeSetAsides: async () => ({ folder: FOLDER, files: [] }),
    takeRecordResets: () => [],
    onSaveOutcome: (l) => {
      listener = l;
      return () => (listener = undefined);
    },
    ...overrides,
  };
  return { d, shown, save: (outcome: StoreSaveOutcome) => listener?.(outcome) };
}

describe('the notice after a start that set stored data aside', () => {
  it.each([
    ['nothing set aside', [], [], undefined],
    [
      'a record of each persisted store (development keys too) and an unknown one',
      [
        { key: 'settings-store', keptAs: 'settings-store.unreadable-1', reason: 'it is not valid JSON' },
        { key: 'dev-session-clipboard-store', keptAs: 'dev-session-clipboard-store.unreadable-2', reason: 'x' },
        { key: 'prompts-store-v4', keptAs: 'prompts-store-v4.unreadable-3', reason: 'x' },
        { key: 'other', keptAs: 'other.unreadable-4', reason: 'x' },
      ],
      [],
      [
        `Your settings could not be read and were reset. The old copy is kept in ${FOLDER}/app-store.json under the name settings-store.unreadable-1.`,
        `Your pinned entries could not be read and were reset. The old copy is kept in ${FOLDER}/app-store.json under the name dev-session-clipboard-store.unreadable-2.`,
        `Your Smart Paste prompts could not be read and were reset. The old copy is kept in ${FOLDER}/app-store.json under the name prompts-store-v4.unreadable-3.`,
        `other could not be read and were reset. The old copy is kept in ${FOLDER}/app-store.json under the name other.unreadable-4.`,
      ],
    ],
    [
      'a store file moved aside by the host',
      [],
      [
        {
          file: 'app-store.json',
          movedTo: `${FOLDER}/app-store.json.corrupt-20261217T021500.000`,
          reason: 'it is a FIFO',
        },
      ],
      [
        `The file app-store.json could not be read (it is a FIFO). Quillory started with it empty; the old file was moved to ${FOLDER}/app-store.json.corrupt-20261217T021500.000.`,
      ],
    ],
    [
      'a store file too large to keep, removed by the host',
      [],
      [{ file: 'app-store.json', movedTo: '', reason: 'it is larger than 256 MiB' }],
      [
        'The file app-store.json could not be read (it is larger than 256 MiB). Quillory started with it empty; the old file was removed, as a copy that large cannot be read back.',
      ],
    ],
  ])('%s', (_name, records, files, lines) => {
    const text = resetNoticeText(records, { folder: FOLDER, files });
    if (lines === undefined) {
      expect(text).toBeUndefined();
      return;
    }
    const [intro, ...rest] = text!.split('\n\n');
    expect(intro).toMatch(/^Quillory could not read some of its saved data/);
    // Only a notice that names no removed file says that nothing was deleted.
    expect(intro!.includes('Nothing was deleted')).toBe(!files.some((f) => f.movedTo === ''));
    expect(rest).toEqual(lines.map((line) => `• ${line}`));
  });

  it('is shown once, with its title, and a failure to ask the host is only logged', async () => {
    const resets = [{ key: 'settings-store', keptAs: 'settings-store.unreadable-1', reason: 'r' }];
    const { d, shown } = deps({ takeRecordResets: () => resets.splice(0) });
    await showStorageResetNotice(d);
    await showStorageResetNotice(d);
    expect(shown.map((s) => s.title)).toEqual(['Some saved data was reset']);

    const failing = deps({ takeSetAsides: () => Promise.reject(new Error('no host')) });
    await expect(showStorageResetNotice(failing.d)).resolves.toBeUndefined();
    expect(failing.shown).toEqual([]);
  });
});

describe('saves that fail', () => {
  const fail = (error: string): StoreSaveOutcome => ({ ok: false, file: 'app-store.json', error: new Error(error) });
  const ok: StoreSaveOutcome = { ok: true, file: 'app-store.json' };

  it.each<[string, StoreSaveOutcome[], number]>([
    ['all succeed', [ok, ok], 0],
    [
      'a run of failures is told once',
      [fail('cannot write app-store.json: No space left on device'), fail('again'), fail('again')],
      1,
    ],
    ['a failure after saving worked again is told again', [fail('full'), ok, ok, fail('full'), fail('full')], 2],
  ])('%s', (_name, outcomes, told) => {
    const { d, shown, save } = deps();
    const stop = watchStoreSaves(d);
    outcomes.forEach(save);
    expect(shown).toHaveLength(told);
    if (told > 0) {
      expect(shown[0]).toEqual({
        title: 'Changes cannot be saved',
        text: expect.stringContaining(
          `Quillory cannot save your changes: ${(outcomes[0] as { error: Error }).error.message}.`,
        ),
      });
    }
    stop();
    save(fail('after stop'));
    expect(shown).toHaveLength(told);
  });
});
