// A PNG encoder for clipboard images, written for speed over size: one filter for every row
// (Paeth, good on photos and screenshots alike), runs of equal bytes as distance-1 matches and a
// Huffman code of its own per block. The engine's canvas encoder tries every filter on every row
// and searches for matches at full effort, which takes seconds for a 4K screenshot; this takes a
// small part of that, for a file somewhat larger. Pixels are taken as straight RGBA exactly, and
// an image without transparency is written as RGB.

const SIGNATURE: Uint8Array<ArrayBuffer> = Uint8Array.of(0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a);
const IDAT_BYTES = 1 << 20;
const BLOCK_SYMBOLS = 1 << 17;
const MAX_RUN = 258;
const END_OF_BLOCK = 256;
// Below this many pixels per strip, splitting costs more than it saves.
const MIN_STRIP_PIXELS = 1 << 19;

// ---- Checksums ---------------------------------------------------------------------------------

const CRC_TABLE = (() => {
  const table = new Int32Array(256);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    table[n] = c;
  }
  return table;
})();

function crc32(data: Uint8Array, crc = 0): number {
  let c = ~crc;
  for (let i = 0; i < data.length; i++) c = (CRC_TABLE[(c ^ data[i]!) & 0xff] as number) ^ (c >>> 8);
  return ~c >>> 0;
}

const TYPE_BYTES: Record<string, Uint8Array> = {};
function typeBytes(type: string): Uint8Array {
  return (TYPE_BYTES[type] ??= Uint8Array.from(type, (ch) => ch.charCodeAt(0)));
}

/** One PNG chunk: length, type, data, CRC of type and data. */
function pngChunk(type: string, data: Uint8Array): Uint8Array<ArrayBuffer> {
  const out = new Uint8Array(12 + data.length);
  const view = new DataView(out.buffer);
  view.setUint32(0, data.length);
  out.set(typeBytes(type), 4);
  out.set(data, 8);
  view.setUint32(8 + data.length, crc32(data, crc32(typeBytes(type))));
  return out;
}

// ---- Output: IDAT chunks of the zlib stream ------------------------------------------------------

class IdatWriter {
  readonly chunks: Uint8Array<ArrayBuffer>[] = [];
  // Open for the deflater's hot loop, which writes bytes itself and seals at `end`.
  buffer = new Uint8Array(IDAT_BYTES + 12);
  pos = 8;
  readonly end = IDAT_BYTES + 8;

  byte(value: number): void {
    this.buffer[this.pos++] = value;
    if (this.pos === this.end) this.seal();
  }

  /** Closes the chunk being written (if it holds anything) and starts another. */
  seal(): void {
    const length = this.pos - 8;
    if (length === 0) return;
    const chunk = this.buffer.subarray(0, length + 12);
    const view = new DataView(chunk.buffer, chunk.byteOffset);
    view.setUint32(0, length);
    chunk.set(typeBytes('IDAT'), 4);
    view.setUint32(8 + length, crc32(chunk.subarray(8, 8 + length), crc32(typeBytes('IDAT'))));
    this.chunks.push(chunk);
    this.buffer = new Uint8Array(IDAT_BYTES + 12);
    this.pos = 8;
  }
}

// ---- Huffman codes ---------------------------------------------------------------------------------

/**
 * Code lengths of a Huffman code for the frequencies, none longer than `limit`. At least two
 * symbols get a code, so every code is complete (some decoders refuse incomplete ones).
 */
export function huffmanLengths(freq: ArrayLike<number>, limit: number): Uint8Array {
  const n = freq.length;
  const lengths = new Uint8Array(n);
  const symbols: number[] = [];
  for (let s = 0; s < n; s++) if ((freq[s] as number) > 0) symbols.push(s);
  for (let s = 0; symbols.length < 2 && s < n; s++) if (!symbols.includes(s)) symbols.push(s);
  if (symbols.length === 2) {
    lengths[symbols[0]!] = 1;
    lengths[symbols[1]!] = 1;
    return lengths;
  }
  // Too deep a tree: flatten the frequencies and build again (rare, and converges quickly).
  let weights = symbols.map((s) => Math.max(1, freq[s] as number));
  for (;;) {
    const depths = treeDepths(weights);
    if (Math.max(...depths) <= limit) {
      symbols.forEach((s, i) => (lengths[s] = depths[i]!));
      return lengths;
    }
    weights = weights.map((w) => (w >> 1) | 1);
  }
}

/** Leaf depths of a Huffman tree over the weights (at least two). */
function treeDepths(weights: readonly number[]): number[] {
  const count = weights.length;
  const order = weights.map((_, i) => i).sort((a, b) => weights[a]! - weights[b]! || a - b);
  // Nodes 0..count-1 are leaves (in sorted order), then internal nodes in creation order; two
  // queues give the two lightest at every step.
  const weight = new Float64Array(2 * count - 1);
  const parent = new Int32Array(2 * count - 1).fill(-1);
  for (let i = 0; i < count; i++) weight[i] = weights[order[i]!]!;
  let leaf = 0;
  let inner = count;
  let next = count;
  const lightest = (): number => {
    if (leaf < count && (inner >= next || weight[leaf]! <= weight[inner]!)) return leaf++;
    return inner++;
  };
  while (next < 2 * count - 1) {
    const a = lightest();
    const b = lightest();
    weight[next] = weight[a]! + weight[b]!;
    parent[a] = next;
    parent[b] = next;
    next++;
  }
  const depth = new Int32Array(2 * count - 1);
  for (let node = 2 * count - 3; node >= 0; node--) depth[node] = depth[parent[node]!]! + 1;
  const out = new Array<number>(count);
  for (let i = 0; i < count; i++) out[order[i]!] = depth[i]!;
  return out;
}

/** Canonical codes for the lengths, bit-reversed as deflate writes them (first bit lowest). */
function canonicalCodes(lengths: Uint8Array): Uint16Array {
  const counts = new Uint16Array(16);
  for (const length of lengths) counts[length]!++;
  counts[0] = 0;
  const next = new Uint16Array(16);
  let code = 0;
  for (let bits = 1; bits < 16; bits++) {
    code = (code + counts[bits - 1]!) << 1;
    next[bits] = code;
  }
  const codes = new Uint16Array(lengths.length);
  for (let s = 0; s < lengths.length; s++) {
    const length = lengths[s]!;
    if (length === 0) continue;
    let value = next[length]!++;
    let reversed = 0;
    for (let i = 0; i < length; i++) {
      reversed = (reversed << 1) | (value & 1);
      value >>= 1;
    }
    codes[s] = reversed;
  }
  return codes;
}

// ---- Deflate (zlib stream) ----------------------------------------------------------------------

// Length codes 257..285: base lengths and extra bits.
const LENGTH_BASE = [3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 15, 17, 19, 23, 27, 31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258];
const LENGTH_EXTRA = [0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0];
const LENGTH_CODE = (() => {
  const table = new Uint16Array(MAX_RUN + 1);
  for (let code = 0; code < LENGTH_BASE.length; code++) {
    const last = code + 1 < LENGTH_BASE.length ? LENGTH_BASE[code + 1]! - 1 : MAX_RUN;
    for (let length = LENGTH_BASE[code]!; length <= last; length++) table[length] = 257 + code;
  }
  table[MAX_RUN] = 285;
  return table;
})();
const CODE_LENGTH_ORDER = [16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15];

/**
 * Writes raw deflate data of the bytes it is given: distance-1 runs and one Huffman code per
 * block. A part that is not the stream's last ends on a byte boundary (an empty stored block), so
 * parts made one by one, on several threads, join into one stream.
 */
class RunLengthDeflater {
  // A symbol below 256 is a literal byte; 256 + n is a run of n + 3 copies of the byte before.
  private readonly symbols = new Uint16Array(BLOCK_SYMBOLS);
  private count = 0;
  private last = -1;
  private run = 0;
  private bitBuffer = 0;
  private bitCount = 0;
  private adlerA = 1;
  private adlerB = 0;
  /** Bytes written so far (before compression). */
  length = 0;

  constructor(private readonly out: IdatWriter) {}

  /** Adler-32 of the bytes written so far. */
  get adler32(): number {
    return ((this.adlerB << 16) | this.adlerA) >>> 0;
  }

  write(data: Uint8Array): void {
    this.adler(data);
    this.length += data.length;
    const symbols = this.symbols;
    let count = this.count;
    let last = this.last;
    let run = this.run;
    for (let i = 0; i < data.length; i++) {
      const value = data[i]!;
      if (value === last) {
        if (++run === MAX_RUN) {
          symbols[count++] = 256 + MAX_RUN - 3;
          run = 0;
        } else {
          continue;
        }
      } else {
        if (run > 0) {
          if (run >= 3) {
            symbols[count++] = 256 + run - 3;
          } else {
            symbols[count++] = last;
            if (run === 2) symbols[count++] = last;
          }
          run = 0;
        }
        symbols[count++] = value;
        last = value;
      }
      // Room for the three symbols one byte may add.
      if (count > BLOCK_SYMBOLS - 3) {
        this.count = count;
        this.block(false);
        count = 0;
      }
    }
    this.count = count;
    this.last = last;
    this.run = run;
  }

  /** Ends the part: with `final` the last block of the stream, else a byte-aligned stop. */
  finish(final: boolean): void {
    if (this.run >= 3) this.symbols[this.count++] = 256 + this.run - 3;
    else for (let i = 0; i < this.run; i++) this.symbols[this.count++] = this.last;
    this.run = 0;
    this.block(final);
    if (!final) {
      // An empty stored block: three header bits, up to the byte boundary, then LEN 0, NLEN ~0.
      this.bits(0, 3);
      if (this.bitCount > 0) this.bits(0, 8 - this.bitCount);
      for (const value of [0x00, 0x00, 0xff, 0xff]) this.out.byte(value);
    } else if (this.bitCount > 0) {
      this.bits(0, 8 - this.bitCount);
    }
  }

  private adler(data: Uint8Array): void {
    let a = this.adlerA;
    let b = this.adlerB;
    for (let start = 0; start < data.length; start += 5552) {
      const end = Math.min(data.length, start + 5552);
      for (let i = start; i < end; i++) {
        a += data[i]!;
        b += a;
      }
      a %= 65521;
      b %= 65521;
    }
    this.adlerA = a;
    this.adlerB = b;
  }

  private bits(value: number, count: number): void {
    this.bitBuffer |= value << this.bitCount;
    this.bitCount += count;
    while (this.bitCount >= 8) {
      this.out.byte(this.bitBuffer & 0xff);
      this.bitBuffer >>>= 8;
      this.bitCount -= 8;
    }
  }

  private block(final: boolean): void {
    const symbols = this.symbols;
    const count = this.count;
    const litFreq = new Uint32Array(286);
    let runs = 0;
    for (let i = 0; i < count; i++) {
      const symbol = symbols[i]!;
      if (symbol < 256) litFreq[symbol]!++;
      else {
        litFreq[LENGTH_CODE[symbol - 253]!]!++;
        runs++;
      }
    }
    litFreq[END_OF_BLOCK] = 1;
    const litLengths = huffmanLengths(litFreq, 15);
    const litCodes = canonicalCodes(litLengths);
    // Every run has distance 1 (distance code 0); a second code keeps the code complete.
    const distLengths = huffmanLengths(Uint32Array.of(Math.max(runs, 1), 0), 15);
    const distCodes = canonicalCodes(distLengths);

    let hlit = 286;
    while (hlit > 257 && litLengths[hlit - 1] === 0) hlit--;
    const all = new Uint8Array(hlit + 2);
    all.set(litLengths.subarray(0, hlit));
    all.set(distLengths, hlit);

    // The code lengths, themselves run-length coded (16: repeat the last 3-6 times, 17 and 18:
    // 3-10 and 11-138 zeros).
    const clSymbols: number[] = [];
    const clExtra: number[] = [];
    for (let i = 0; i < all.length; ) {
      const length = all[i]!;
      let same = 1;
      while (i + same < all.length && all[i + same] === length) same++;
      if (length === 0 && same >= 3) {
        const take = Math.min(same, 138);
        if (take >= 11) {
          clSymbols.push(18);
          clExtra.push(take - 11);
        } else {
          clSymbols.push(17);
          clExtra.push(take - 3);
        }
        i += take;
      } else if (length !== 0 && same >= 4) {
        clSymbols.push(length);
        clExtra.push(0);
        const take = Math.min(same - 1, 6);
        clSymbols.push(16);
        clExtra.push(take - 3);
        i += take + 1;
      } else {
        clSymbols.push(length);
        clExtra.push(0);
        i += 1;
      }
    }
    const clFreq = new Uint32Array(19);
    for (const symbol of clSymbols) clFreq[symbol]!++;
    const clLengths = huffmanLengths(clFreq, 7);
    const clCodes = canonicalCodes(clLengths);
    let hclen = 19;
    while (hclen > 4 && clLengths[CODE_LENGTH_ORDER[hclen - 1]!] === 0) hclen--;

    this.bits(final ? 1 : 0, 1);
    this.bits(2, 2);
    this.bits(hlit - 257, 5);
    this.bits(2 - 1, 5);
    this.bits(hclen - 4, 4);
    for (let i = 0; i < hclen; i++) this.bits(clLengths[CODE_LENGTH_ORDER[i]!]!, 3);
    for (let i = 0; i < clSymbols.length; i++) {
      const symbol = clSymbols[i]!;
      this.bits(clCodes[symbol]!, clLengths[symbol]!);
      if (symbol === 16) this.bits(clExtra[i]!, 2);
      else if (symbol === 17) this.bits(clExtra[i]!, 3);
      else if (symbol === 18) this.bits(clExtra[i]!, 7);
    }

    // The hot loop: at most 7 + 15 + 5 + 1 bits are pending at once, within 32.
    const distCode = distCodes[0]!;
    const distLength = distLengths[0]!;
    const out = this.out;
    let bytes = out.buffer;
    let pos = out.pos;
    const end = out.end;
    let buffer = this.bitBuffer;
    let pending = this.bitCount;
    for (let i = 0; i < count; i++) {
      const symbol = symbols[i]!;
      if (symbol < 256) {
        buffer |= litCodes[symbol]! << pending;
        pending += litLengths[symbol]!;
      } else {
        const length = symbol - 253;
        const code = LENGTH_CODE[length]!;
        buffer |= litCodes[code]! << pending;
        pending += litLengths[code]!;
        const extra = LENGTH_EXTRA[code - 257]!;
        buffer |= (length - LENGTH_BASE[code - 257]!) << pending;
        pending += extra;
        buffer |= distCode << pending;
        pending += distLength;
      }
      while (pending >= 8) {
        bytes[pos++] = buffer;
        buffer >>>= 8;
        pending -= 8;
        if (pos === end) {
          out.pos = pos;
          out.seal();
          bytes = out.buffer;
          pos = out.pos;
        }
      }
    }
    out.pos = pos;
    this.bitBuffer = buffer;
    this.bitCount = pending;
    this.bits(litCodes[END_OF_BLOCK]!, litLengths[END_OF_BLOCK]!);
    this.count = 0;
  }
}

// ---- PNG ---------------------------------------------------------------------------------------

/**
 * Paeth-filters one row (`row`, the row above `above`, `bpp` bytes per pixel) into `out` after its
 * filter byte. Written without branches: on photos the predictor's choice is unpredictable, and
 * a branch per byte costs several times the arithmetic.
 */
function paethRow(row: Uint8Array, above: Uint8Array, bpp: number, out: Uint8Array): void {
  out[0] = 4;
  for (let i = 0; i < bpp; i++) out[1 + i] = (row[i]! - above[i]!) & 0xff;
  for (let i = bpp; i < row.length; i++) {
    const a = row[i - bpp]!;
    const b = above[i]!;
    const c = above[i - bpp]!;
    let d = b - c;
    let sign = d >> 31;
    const pa = (d ^ sign) - sign;
    d = a - c;
    sign = d >> 31;
    const pb = (d ^ sign) - sign;
    d = a + b - c - c;
    sign = d >> 31;
    const pc = (d ^ sign) - sign;
    // a when pa <= pb and pa <= pc, else b when pb <= pc, else c (all masks are 0 or -1).
    const notA = ((pb - pa) | (pc - pa)) >> 31;
    const notB = (pc - pb) >> 31;
    const predictor = (a & ~notA) | (notA & ((b & ~notB) | (c & notB)));
    out[1 + i] = (row[i]! - predictor) & 0xff;
  }
}

/** Adler-32 of two byte sequences one after the other, from the Adler-32 of each. */
export function adler32Combine(first: number, second: number, secondLength: number): number {
  const BASE = 65521;
  const rem = secondLength % BASE;
  let sum1 = first & 0xffff;
  let sum2 = (rem * sum1) % BASE;
  sum1 += (second & 0xffff) + BASE - 1;
  sum2 += ((first >>> 16) & 0xffff) + ((second >>> 16) & 0xffff) + BASE - rem;
  if (sum1 >= BASE) sum1 -= BASE;
  if (sum1 >= BASE) sum1 -= BASE;
  if (sum2 >= 2 * BASE) sum2 -= 2 * BASE;
  if (sum2 >= BASE) sum2 -= BASE;
  return ((sum2 << 16) | sum1) >>> 0;
}

/** Whether every pixel is fully opaque (the file is then written as RGB). */
export function isOpaque(rgba: Uint8Array): boolean {
  for (let i = 3; i < rgba.length; i += 4) if (rgba[i] !== 255) return false;
  return true;
}

/** A run of rows, compressed: IDAT chunks of its part of the stream, its Adler-32 and length. */
export interface EncodedStrip {
  readonly chunks: Uint8Array<ArrayBuffer>[];
  readonly adler: number;
  readonly length: number;
}

/**
 * Filters and compresses `rows` rows of RGBA pixels `width` wide. With `withAbove` the pixels
 * start with the row above the strip (only read, for the filter). `final`: the image's last strip.
 */
export function encodeStrip(
  pixels: Uint8Array,
  width: number,
  rows: number,
  withAbove: boolean,
  opaque: boolean,
  final: boolean,
): EncodedStrip {
  if (pixels.byteLength !== width * (rows + (withAbove ? 1 : 0)) * 4) throw new Error('RGBA buffer does not match the strip size');
  const bpp = opaque ? 3 : 4;
  const rowBytes = width * bpp;
  const idat = new IdatWriter();
  const deflater = new RunLengthDeflater(idat);
  let above = new Uint8Array(rowBytes);
  let row = new Uint8Array(rowBytes);
  const filtered = new Uint8Array(rowBytes + 1);
  const take = (target: Uint8Array, index: number) => {
    const start = index * width * 4;
    if (opaque) {
      for (let x = 0, i = start, o = 0; x < width; x++, i += 4, o += 3) {
        target[o] = pixels[i]!;
        target[o + 1] = pixels[i + 1]!;
        target[o + 2] = pixels[i + 2]!;
      }
    } else {
      target.set(pixels.subarray(start, start + rowBytes));
    }
  };
  const first = withAbove ? 1 : 0;
  if (withAbove) take(above, 0);
  for (let y = first; y < first + rows; y++) {
    take(row, y);
    paethRow(row, above, bpp, filtered);
    deflater.write(filtered);
    [above, row] = [row, above];
  }
  deflater.finish(final);
  idat.seal();
  return { chunks: idat.chunks, adler: deflater.adler32, length: deflater.length };
}

/** The PNG file's parts, in order, around strips that cover the image top to bottom. */
export function pngParts(width: number, height: number, opaque: boolean, strips: readonly EncodedStrip[]): Uint8Array<ArrayBuffer>[] {
  const header = new Uint8Array(13);
  const view = new DataView(header.buffer);
  view.setUint32(0, width);
  view.setUint32(4, height);
  header[8] = 8;
  header[9] = opaque ? 2 : 6;
  let adler = 1;
  for (const strip of strips) adler = adler32Combine(adler, strip.adler, strip.length);
  const trailer = new Uint8Array(4);
  new DataView(trailer.buffer).setUint32(0, adler);
  return [
    SIGNATURE,
    pngChunk('IHDR', header),
    // The zlib stream's header (deflate, 32 KiB window, fastest), its parts, its checksum.
    pngChunk('IDAT', Uint8Array.of(0x78, 0x01)),
    ...strips.flatMap((strip) => strip.chunks),
    pngChunk('IDAT', trailer),
    pngChunk('IEND', new Uint8Array(0)),
  ];
}

/** Throws unless the pixels are an image of that size. */
export function checkPngImage(rgba: Uint8Array, width: number, height: number): void {
  if (!Number.isInteger(width) || !Number.isInteger(height) || width < 1 || height < 1) {
    throw new Error(`Cannot encode an image of ${width}x${height} pixels`);
  }
  if (rgba.byteLength !== width * height * 4) throw new Error('RGBA buffer does not match the image size');
}

/**
 * The PNG file of straight RGBA pixels (`width` x `height`, four bytes per pixel, rows top to
 * bottom), as the parts of the file in order.
 */
export function encodePng(rgba: Uint8Array, width: number, height: number): Uint8Array<ArrayBuffer>[] {
  checkPngImage(rgba, width, height);
  const opaque = isOpaque(rgba);
  return pngParts(width, height, opaque, [encodeStrip(rgba, width, height, false, opaque, true)]);
}

/** Rows of each strip when the image is split for `workers` threads (small images stay whole). */
export function stripRows(width: number, height: number, workers: number): number[] {
  const count = Math.max(1, Math.min(workers, height, Math.floor((width * height) / MIN_STRIP_PIXELS)));
  const rows: number[] = [];
  for (let i = 0; i < count; i++) rows.push(Math.floor(((i + 1) * height) / count) - Math.floor((i * height) / count));
  return rows;
}
