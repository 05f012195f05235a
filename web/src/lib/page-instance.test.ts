import { describe, expect, it } from 'vitest';
import { pageInstance } from './page-instance';

describe('the page instance', () => {
  it('answers the installed instance without building the default', () => {
    let built = 0;
    const instance = pageInstance('counter', () => ({ value: ++built }));
    instance.install({ value: 41 });
    expect(instance.get().value).toBe(41);
    expect(built).toBe(0);
  });

  it('builds the default on first use and then refuses another instance', () => {
    const instance = pageInstance('counter', () => ({ value: 1 }));
    expect(instance.get()).toBe(instance.get());
    expect(() => instance.install({ value: 2 })).toThrow("The page's counter is already in use");
    expect(instance.get().value).toBe(1);
  });
});
