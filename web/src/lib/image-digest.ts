// The identity of a clipboard image: the host's digest of its size and pixels. Thumbnails cannot
// tell two images apart (a one-pixel change rarely shows at 150 pixels high); a digest can.

/** "blake3:" digests come from the host; entries stored by earlier versions hold a bare SHA-256. */
function digestKind(digest: string): string {
  const colon = digest.indexOf(':');
  return colon < 0 ? 'sha256' : digest.slice(0, colon);
}

/**
 * Whether two digests name the same image; undefined when one is missing or they were made in
 * different ways, so that the caller compares the content instead.
 */
export function sameImageDigest(a: string | undefined, b: string | undefined): boolean | undefined {
  if (a === undefined || b === undefined || digestKind(a) !== digestKind(b)) return undefined;
  return a === b;
}
