// The version is written once, in CMakeLists.txt; the page gets it through the build. The npm
// files need none (the packages are private); one npm still writes must be the same.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';

const read = (path: string): { version?: unknown; packages?: Record<string, { version?: unknown }> } =>
  JSON.parse(readFileSync(join(process.cwd(), path), 'utf8'));

const APP_VERSION = /project\(\s*quillory\s+VERSION\s+([0-9][0-9.]*)/.exec(
  readFileSync(join(process.cwd(), '../CMakeLists.txt'), 'utf8'),
)?.[1];

describe('the version', () => {
  it('reaches the page from CMakeLists.txt', () => {
    expect(APP_VERSION).toMatch(/^\d+\.\d+\.\d+$/);
    expect(import.meta.env.APP_VERSION).toBe(APP_VERSION);
  });

  it.each(['package.json', 'packages/design-system/package.json'])('is not written again in %s', (path) => {
    expect(read(path).version).toBeUndefined();
  });

  it('is the same wherever the lock file states it', () => {
    const lock = read('package-lock.json');
    for (const version of [lock.version, lock.packages?.['']?.version]) {
      if (version !== undefined) expect(version).toBe(APP_VERSION);
    }
  });
});
