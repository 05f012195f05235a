#!/usr/bin/env python3
"""Screenshot-like PNG files for the memory benchmark, each one different.

  screenshot_pngs.py FOLDER COUNT [WIDTH HEIGHT] -> FOLDER/shot-N.png; prints the total size in bytes

A light desktop with flat panels, lines of text-like marks and a photo-like area of noise: about
as large once encoded as a screenshot of a busy screen (0.5 to 1 MB at 1920 x 1080).
"""
import random
import struct
import sys
import zlib
from pathlib import Path


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


def desktop(width, height):
    """The rows every shot shares."""
    rng = random.Random(0)
    rows = []
    for y in range(height):
        if y < 32:
            rows.append(bytes((40, 44, 52)) * width)  # a panel
        elif (y // 18) % 2 == 0 and y % 18 < 12:
            # A line of text: dark marks on a light ground.
            marks = rng.getrandbits(width)
            rows.append(b"".join(b"\x20\x20\x28" if (marks >> x) & 1 and x % 9 < 6 else b"\xf0\xf0\xf0" for x in range(width)))
        else:
            rows.append(b"\xf0\xf0\xf0" * width)
    return rows


def shot(width, height, base, seed):
    rng = random.Random(seed)
    x0, y0, w, h = width // 3, height // 3, width // 3, height // 3  # the photo-like area
    rows = []
    for y, row in enumerate(base):
        if y0 <= y < y0 + h:
            row = row[: 3 * x0] + rng.randbytes(3 * w) + row[3 * (x0 + w):]
        rows.append(b"\x00" + row)
    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(b"".join(rows), 6)) + chunk(b"IEND", b"")


def main():
    folder, count = Path(sys.argv[1]), int(sys.argv[2])
    width, height = (int(sys.argv[3]), int(sys.argv[4])) if len(sys.argv) > 4 else (1920, 1080)
    folder.mkdir(parents=True, exist_ok=True)
    base = desktop(width, height)
    total = 0
    for n in range(count):
        data = shot(width, height, base, n)
        (folder / f"shot-{n}.png").write_bytes(data)
        total += len(data)
    print(total)


main()
