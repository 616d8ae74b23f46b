#!/usr/bin/env python3
"""Draws the PNG forms of the product icon (assets/web/tolv.svg): a rounded
blue square with a white "T" and an amber dot.

    python3 internal/foundation/webassets/make_icons.py

writes assets/web/tolv.png (64 px) and assets/web/assets/logo.png (128 px).
The output is deterministic; run it again after changing the drawing.
"""
import os
import struct
import zlib

BLUE = (0x2F, 0x5D, 0x8A)
WHITE = (0xFF, 0xFF, 0xFF)
AMBER = (0xF0, 0xB4, 0x29)
SAMPLES = 4  # per axis, for smooth edges


def in_rounded_rect(x, y):
    # The 64-unit drawing: square 2..62 with corner radius 14.
    lo, hi, r = 2.0, 62.0, 14.0
    if x < lo or x > hi or y < lo or y > hi:
        return False
    cx = min(max(x, lo + r), hi - r)
    cy = min(max(y, lo + r), hi - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def in_t(x, y):
    return (18 <= x <= 46 and 18 <= y <= 26) or (28 <= x <= 36 and 26 <= y <= 48)


def in_dot(x, y):
    return (x - 46) ** 2 + (y - 46) ** 2 <= 25


def pixel(px, py, size):
    scale = 64.0 / size
    acc = [0.0, 0.0, 0.0, 0.0]
    for sy in range(SAMPLES):
        for sx in range(SAMPLES):
            x = (px + (sx + 0.5) / SAMPLES) * scale
            y = (py + (sy + 0.5) / SAMPLES) * scale
            if not in_rounded_rect(x, y):
                continue
            colour = AMBER if in_dot(x, y) else WHITE if in_t(x, y) else BLUE
            for i in range(3):
                acc[i] += colour[i]
            acc[3] += 1
    n = SAMPLES * SAMPLES
    if acc[3] == 0:
        return (0, 0, 0, 0)
    # Straight (not premultiplied) alpha.
    return tuple(round(acc[i] / acc[3]) for i in range(3)) + (round(255 * acc[3] / n),)


def png(size):
    rows = bytearray()
    for y in range(size):
        rows.append(0)  # filter: none
        for x in range(size):
            rows.extend(pixel(x, y, size))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(bytes(rows), 9)) + chunk(b"IEND", b""))


def main():
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "assets", "web")
    for path, size in (("tolv.png", 64), (os.path.join("assets", "logo.png"), 128)):
        with open(os.path.join(root, path), "wb") as f:
            f.write(png(size))


if __name__ == "__main__":
    main()
