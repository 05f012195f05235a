// Times the backend writes: row versions ("2026-05-01T10:00:00.123456+00:00"), realtime commit
// times ("2026-05-01T10:00:00.123Z"). They come in more than one form and with up to microseconds,
// which not every engine's date parser takes, so they are read here.

const BACKEND_TIME = /^(\d{4}-\d\d-\d\d)[T ](\d\d:\d\d(?::\d\d)?)(?:\.(\d+))?(Z|[+-]\d\d(?::?\d\d)?)?$/i;

/** Microseconds since the epoch of a backend time text; undefined when absent or unreadable. */
export function backendMicros(text: string | null | undefined): number | undefined {
  if (typeof text !== 'string' || text === '') return undefined;
  const match = BACKEND_TIME.exec(text.trim());
  if (!match) return undefined;
  const [, date, time, fraction = '', zone = 'Z'] = match;
  let offset = zone.toUpperCase();
  if (offset !== 'Z')
    offset =
      offset.length === 3 ? `${offset}:00` : offset.includes(':') ? offset : `${offset.slice(0, 3)}:${offset.slice(3)}`;
  const seconds = Date.parse(`${date}T${time}${offset}`);
  if (!Number.isFinite(seconds)) return undefined;
  return seconds * 1000 + Number(fraction.slice(0, 6).padEnd(6, '0'));
}

/** Whole milliseconds since the epoch of a backend time text; undefined when absent or unreadable. */
export function backendMillis(text: string | null | undefined): number | undefined {
  const micros = backendMicros(text);
  return micros === undefined ? undefined : Math.floor(micros / 1000);
}
