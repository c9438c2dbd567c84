#!/usr/bin/env python3
"""Draws assets/badge.png: the product badge, a light vial with a chip coil on a
dark rounded square, 64 x 64 RGBA. Run it from anywhere; it writes beside itself.
Standard library only (zlib + struct), so the picture is reproducible byte for byte."""

import os
import struct
import zlib

SIZE = 64
SAMPLES = 4  # per axis, for anti-aliased edges

GROUND = (0x0B, 0x3D, 0x66)  # navy
VIAL = (0xF2, 0xF6, 0xFA)
CAP = (0x7F, 0xB2, 0xDD)
COIL = (0x0B, 0x3D, 0x66)


def in_round_rect(x, y, x0, y0, x1, y1, r):
    if x < x0 or x > x1 or y < y0 or y > y1:
        return False
    cx = min(max(x, x0 + r), x1 - r)
    cy = min(max(y, y0 + r), y1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def in_ring(x, y, cx, cy, r0, r1):
    d = (x - cx) ** 2 + (y - cy) ** 2
    return r0 * r0 <= d <= r1 * r1


def shade(x, y):
    """Colour at one sample point, or None outside the badge."""
    if not in_round_rect(x, y, 0, 0, SIZE, SIZE, 14):
        return None
    if in_round_rect(x, y, 17, 10, 47, 19, 3):
        return CAP
    if in_round_rect(x, y, 20, 20, 44, 54, 6):
        if in_ring(x, y, 32, 37, 4.0, 7.5) or in_ring(x, y, 32, 37, 0, 1.8):
            return COIL
        return VIAL
    return GROUND


def pixel(px, py):
    r = g = b = a = 0
    n = SAMPLES * SAMPLES
    for sy in range(SAMPLES):
        for sx in range(SAMPLES):
            c = shade(px + (sx + 0.5) / SAMPLES, py + (sy + 0.5) / SAMPLES)
            if c is not None:
                r += c[0]
                g += c[1]
                b += c[2]
                a += 1
    if a == 0:
        return (0, 0, 0, 0)
    # Colour is the average of the covered samples (straight alpha), coverage is alpha.
    return (round(r / a), round(g / a), round(b / a), round(255 * a / n))


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def main():
    rows = b"".join(b"\x00" + bytes(v for x in range(SIZE) for v in pixel(x, y)) for y in range(SIZE))
    png = (b"\x89PNG\r\n\x1a\n"
           + chunk(b"IHDR", struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0))
           + chunk(b"IDAT", zlib.compress(rows, 9))
           + chunk(b"IEND", b""))
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "assets", "badge.png")
    with open(out, "wb") as f:
        f.write(png)


if __name__ == "__main__":
    main()
