#!/usr/bin/env python3
"""Draws the product icon and writes src/desktop/web/quorvantelis.png (256 x 256, RGBA) and
src/desktop/web/quorvantelis.ico (16 to 256 pixels, each stored as PNG; its 256 image is the PNG file).
Run again only when the artwork changes; the build embeds the files as they are committed."""
import os
import struct
import zlib

SIZES = [16, 24, 32, 48, 64, 128, 256]
HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "..", "src", "desktop", "web")

BACKGROUND = (0x11, 0x14, 0x1B)
RING = (0x27, 0x27, 0x2A)
EMERALD = (0x34, 0xD3, 0x99)

# A lightning bolt in unit coordinates (0..1), clockwise.
BOLT = [(0.58, 0.14), (0.30, 0.54), (0.48, 0.54), (0.40, 0.86), (0.70, 0.44), (0.52, 0.44), (0.62, 0.14)]


def inside_polygon(x, y, points):
    result = False
    j = len(points) - 1
    for i, (xi, yi) in enumerate(points):
        xj, yj = points[j]
        if (yi > y) != (yj > y) and x < (xj - xi) * (y - yi) / (yj - yi) + xi:
            result = not result
        j = i
    return result


def inside_rounded_square(x, y, margin, radius):
    lo, hi = margin, 1.0 - margin
    if x < lo or x > hi or y < lo or y > hi:
        return False
    cx = min(max(x, lo + radius), hi - radius)
    cy = min(max(y, lo + radius), hi - radius)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2


def shade(x, y):
    """Colour and coverage of one sample point."""
    if not inside_rounded_square(x, y, 0.04, 0.22):
        return None
    if inside_polygon(x, y, BOLT):
        return EMERALD
    if not inside_rounded_square(x, y, 0.08, 0.18):
        return RING
    return BACKGROUND


def render(size):
    samples = 4
    rows = []
    for py in range(size):
        row = bytearray([0])  # PNG filter type: none
        for px in range(size):
            r = g = b = a = 0
            for sy in range(samples):
                for sx in range(samples):
                    colour = shade((px + (sx + 0.5) / samples) / size, (py + (sy + 0.5) / samples) / size)
                    if colour:
                        r += colour[0]
                        g += colour[1]
                        b += colour[2]
                        a += 1
            count = samples * samples
            if a:
                row += bytes([r // a, g // a, b // a, 255 * a // count])
            else:
                row += bytes([0, 0, 0, 0])
        rows.append(bytes(row))
    return b"".join(rows)


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


def png(size):
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(render(size), 9))
            + chunk(b"IEND", b""))


def ico(images):
    directory = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    entries = b""
    for size, data in images:
        entries += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return directory + entries + b"".join(data for _, data in images)


def main():
    images = [(size, png(size)) for size in SIZES]
    with open(os.path.join(OUT, "quorvantelis.png"), "wb") as f:
        f.write(images[-1][1])
    with open(os.path.join(OUT, "quorvantelis.ico"), "wb") as f:
        f.write(ico(images))


if __name__ == "__main__":
    main()
