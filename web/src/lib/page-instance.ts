// The page's one instance of a store or service, for the modules that are not handed it yet. The
// composition root builds the instance and installs it before anything asks; a module used on its
// own (a unit test of it) gets one built on its first use, as the composition root would.

export interface PageInstance<T> {
  /** The installed instance; the default one, built now, when none was installed. */
  get(): T;
  /** Makes `value` the page's instance. Refused once the instance was asked for. */
  install(value: T): void;
}

export function pageInstance<T>(name: string, buildDefault: () => T): PageInstance<T> {
  let instance: T | undefined;
  return {
    get: () => (instance ??= buildDefault()),
    install(value) {
      if (instance !== undefined) throw new Error(`The page's ${name} is already in use`);
      instance = value;
    },
  };
}
