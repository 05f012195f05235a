import { describe, expect, it } from 'vitest';
import { DisposableStore, DisposeErrors, listenTo, toDisposable } from './disposables';

describe('DisposableStore', () => {
  it('releases the last added first, each once', () => {
    const order: string[] = [];
    const store = new DisposableStore();
    store.addCleanup(() => order.push('first'));
    store.add(toDisposable(() => order.push('second')));
    store.addCleanup(() => order.push('third'));
    store.dispose();
    store.dispose();
    expect(order).toEqual(['third', 'second', 'first']);
    expect(store.isDisposed).toBe(true);
  });

  it('releases a nested store in its place, in its own reverse order', () => {
    const order: string[] = [];
    const outer = new DisposableStore();
    outer.addCleanup(() => order.push('outer-first'));
    const inner = outer.add(new DisposableStore());
    inner.addCleanup(() => order.push('inner-first'));
    inner.addCleanup(() => order.push('inner-second'));
    outer.addCleanup(() => order.push('outer-last'));
    outer.dispose();
    expect(order).toEqual(['outer-last', 'inner-second', 'inner-first', 'outer-first']);
  });

  it.each([
    ['one', ['b'], (error: unknown) => expect(error).toEqual(new Error('b'))],
    [
      'two',
      ['a', 'c'],
      (error: unknown) => {
        expect(error).toBeInstanceOf(DisposeErrors);
        expect((error as DisposeErrors).errors).toEqual([new Error('c'), new Error('a')]);
      },
    ],
  ])('releases every item when %s of them throw, then throws', (_count, failing, check) => {
    const released: string[] = [];
    const store = new DisposableStore();
    for (const name of ['a', 'b', 'c']) {
      store.addCleanup(() => {
        released.push(name);
        if (failing.includes(name)) throw new Error(name);
      });
    }
    let thrown: unknown;
    try {
      store.dispose();
    } catch (error) {
      thrown = error;
    }
    expect(released).toEqual(['c', 'b', 'a']);
    check(thrown);
  });

  it('releases at once what is added after it was disposed', () => {
    const store = new DisposableStore();
    store.dispose();
    let released = false;
    store.addCleanup(() => (released = true));
    expect(released).toBe(true);
  });
});

describe('listenTo', () => {
  it('hears the events until disposed, and a second dispose removes nothing else', () => {
    const target = new EventTarget();
    const heard: string[] = [];
    const other = (event: Event) => heard.push(`other ${event.type}`);
    target.addEventListener('ping', other);
    const listening = listenTo(target, 'ping', (event) => heard.push(event.type));
    target.dispatchEvent(new Event('ping'));
    listening.dispose();
    listening.dispose();
    target.dispatchEvent(new Event('ping'));
    expect(heard).toEqual(['other ping', 'ping', 'other ping']);
  });
});
