// One way to turn whatever was thrown (host error texts are plain strings) into a message.

export function toErrorMessage(value: unknown, fallback = 'Unknown error'): string {
  if (typeof value === 'string' && value.trim() !== '') return value;
  if (value === null || value === undefined) return fallback;
  if (value instanceof Error) return value.message === '' ? fallback : value.message;
  if (typeof value === 'object' && typeof (value as { message?: unknown }).message === 'string') {
    return (value as { message: string }).message;
  }
  return String(value);
}
