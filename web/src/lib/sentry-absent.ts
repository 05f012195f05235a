// Stands in for the error-reporting client in builds without a DSN (see vite.config.ts): such a
// build can never send a report, and every caller checks the DSN before it calls the client, so
// the page need not load, parse and keep the client's code. The calls answer what a client that
// sends nothing would.
type SpanLike = { setAttribute(key: string, value: unknown): void };

export function init(): void {}

export function captureException(): string {
  return '';
}

export function captureMessage(): string {
  return '';
}

export function addBreadcrumb(): void {}

export async function flush(): Promise<boolean> {
  return false;
}

export function startSpan<T>(_options: unknown, callback: (span: SpanLike) => T): T {
  return callback({ setAttribute: () => undefined });
}
