// The shapes of the host's answers, checked when they arrive: only the kinds the command table
// needs, each a plain function. They take, keep and describe what the general schema library did;
// that library cost the page 19 KB of script and its set-up before the first request of start-up.

/** Where in the answer a value does not fit (empty: the answer itself). */
export interface ShapeIssue {
  readonly path: readonly (string | number)[];
}

export type ShapeResult<T> =
  { readonly success: true; readonly data: T } | { readonly success: false; readonly issues: readonly ShapeIssue[] };

export interface Shape<T> {
  /** The value as the page reads it (an object without the keys the shape does not name), or the issues. */
  safeParse(value: unknown): ShapeResult<T>;
  /** Checks one value at `path`, adding its issues; answers the value to keep. */
  readonly check: (value: unknown, path: (string | number)[], issues: ShapeIssue[]) => T;
  /** True when the shape also takes a missing value (an optional key may be left out). */
  readonly optional?: true;
}

export type Infer<S> = S extends Shape<infer T> ? T : never;

function shape<T>(check: Shape<T>['check'], optional?: true): Shape<T> {
  return {
    check,
    ...(optional ? { optional } : {}),
    safeParse(value) {
      const issues: ShapeIssue[] = [];
      const data = check(value, [], issues);
      return issues.length === 0 ? { success: true, data } : { success: false, issues };
    },
  };
}

function primitive<T>(test: (value: unknown) => boolean): Shape<T> {
  return shape((value, path, issues) => {
    if (!test(value)) issues.push({ path: [...path] });
    return value as T;
  });
}

export const unknown = (): Shape<unknown> => shape((value) => value);
export const string = (): Shape<string> => primitive((value) => typeof value === 'string');
export const number = (): Shape<number> => primitive((value) => typeof value === 'number' && Number.isFinite(value));
export const boolean = (): Shape<boolean> => primitive((value) => typeof value === 'boolean');

export function nullable<T>(inner: Shape<T>): Shape<T | null> {
  return shape((value, path, issues) => (value === null ? null : inner.check(value, path, issues)));
}

export function optional<T>(inner: Shape<T>): Shape<T | undefined> {
  return shape((value, path, issues) => (value === undefined ? undefined : inner.check(value, path, issues)), true);
}

export function array<T>(item: Shape<T>): Shape<T[]> {
  return shape((value, path, issues) => {
    if (!Array.isArray(value)) {
      issues.push({ path: [...path] });
      return value as T[];
    }
    return value.map((element, index) => item.check(element, [...path, index], issues));
  });
}

export function tuple<A, B>(items: readonly [Shape<A>, Shape<B>]): Shape<[A, B]> {
  return shape((value, path, issues) => {
    // A list of another length does not fit as a whole; the items of a longer one are checked too.
    if (!Array.isArray(value) || value.length < items.length) {
      issues.push({ path: [...path] });
      return value as [A, B];
    }
    if (value.length > items.length) issues.push({ path: [...path] });
    return [items[0].check(value[0], [...path, 0], issues), items[1].check(value[1], [...path, 1], issues)];
  });
}

export function enumOf<const T extends readonly string[]>(options: T): Shape<T[number]> {
  return shape((value, path, issues) => {
    if (!options.includes(value as string)) issues.push({ path: [...path] });
    return value as T[number];
  });
}

type Fields = Readonly<Record<string, Shape<unknown>>>;
type RequiredFields<F extends Fields> = { [K in keyof F as F[K] extends { optional: true } ? never : K]: Infer<F[K]> };
type OptionalFields<F extends Fields> = { [K in keyof F as F[K] extends { optional: true } ? K : never]?: Infer<F[K]> };
type ObjectOf<F extends Fields> = {
  [K in keyof (RequiredFields<F> & OptionalFields<F>)]: (RequiredFields<F> & OptionalFields<F>)[K];
};

function fields<F extends Fields>(named: F, keepOthers: boolean): Shape<ObjectOf<F>> {
  return shape((value, path, issues) => {
    if (typeof value !== 'object' || value === null || Array.isArray(value)) {
      issues.push({ path: [...path] });
      return value as ObjectOf<F>;
    }
    const source = value as Record<string, unknown>;
    const out: Record<string, unknown> = {};
    // A "__proto__" key is never kept: it would be the copy's prototype rather than a key of it.
    if (keepOthers) for (const key of Object.keys(source)) if (key !== '__proto__') out[key] = source[key];
    for (const [key, field] of Object.entries(named)) {
      const present = Object.hasOwn(source, key);
      const checked = field.check(present ? source[key] : undefined, [...path, key], issues);
      if (present || checked !== undefined) out[key] = checked;
    }
    return out as ObjectOf<F>;
  });
}

/** An object with these keys; other keys are left out of the value kept. */
export const object = <F extends Fields>(named: F): Shape<ObjectOf<F>> => fields(named, false);
/** An object with these keys; other keys are kept as they came. */
export const looseObject = <F extends Fields>(named: F): Shape<ObjectOf<F> & Record<string, unknown>> =>
  fields(named, true) as Shape<ObjectOf<F> & Record<string, unknown>>;

/** The issues as one text, the outermost first, each with the place in the answer where there is one. */
export function describeIssues(issues: readonly ShapeIssue[]): string {
  return [...issues]
    .sort((a, b) => a.path.length - b.path.length)
    .map(({ path }) => {
      if (path.length === 0) return '✖ Invalid input';
      const place = path
        .map((part, i) => (typeof part === 'number' ? `[${part}]` : i === 0 ? part : `.${part}`))
        .join('');
      return `✖ Invalid input\n  → at ${place}`;
    })
    .join('\n');
}
