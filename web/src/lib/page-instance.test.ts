import { describe, expect, it } from 'vitest';
import { forwardTo, pageInstance } from './page-instance';

describe('the page instance', () => {
  it('answers the installed instance, and a forwarding object reads it at every use', () => {
    let built = 0;
    const instance = pageInstance('counter', () => ({ value: ++built }));
    const forwarded = forwardTo(() => instance.get());
    instance.install({ value: 41 });
    expect(forwarded.value).toBe(41);
    expect('value' in forwarded).toBe(true);
    expect(built).toBe(0);
  });

  it('builds the default on first use and then refuses another instance', () => {
    const instance = pageInstance('counter', () => ({ value: 1 }));
    expect(instance.get()).toBe(instance.get());
    expect(() => instance.install({ value: 2 })).toThrow("The page's counter is already in use");
    expect(instance.get().value).toBe(1);
  });
});
