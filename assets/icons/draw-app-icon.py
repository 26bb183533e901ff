#!/usr/bin/env python3
"""Draws app_icon.png (256 x 256): a blue rounded square holding a white receipt with a
teal tick. Standard library only; run it again to redraw the file."""
import math
import struct
import zlib

SIZE = 256
SAMPLES = 4  # per axis: 16 samples a pixel for smooth edges

BLUE_TOP = (0x1E, 0x88, 0xE5)
BLUE_BOTTOM = (0x0D, 0x47, 0xA1)
WHITE = (0xFF, 0xFF, 0xFF)
LINE = (0x90, 0xA4, 0xAE)
TEAL = (0x26, 0xA6, 0x9A)


def rounded_rect(x, y, left, top, right, bottom, radius):
    cx = min(max(x, left + radius), right - radius)
    cy = min(max(y, top + radius), bottom - radius)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2 and left <= x <= right and top <= y <= bottom


def receipt(x, y):
    # A slip with a zigzag lower edge.
    if not (70 <= x <= 186 and 44 <= y <= 212):
        return False
    tooth = 14.5
    phase = ((x - 70) % tooth) / tooth
    edge = 212 - 12 * (1 - abs(2 * phase - 1))
    return y <= edge and rounded_rect(x, min(y, 180), 70, 44, 186, 212, 10)


def text_line(x, y):
    for top, right in ((70, 166), (92, 150), (114, 160)):
        if 90 <= x <= right and top <= y <= top + 9:
            return True
    return False


def tick(x, y):
    # A thick tick inside a teal disc at the lower right.
    if (x - 178) ** 2 + (y - 182) ** 2 > 40 ** 2:
        return None
    def near(ax, ay, bx, by, r):
        dx, dy = bx - ax, by - ay
        t = max(0.0, min(1.0, ((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy)))
        return (x - ax - t * dx) ** 2 + (y - ay - t * dy) ** 2 <= r * r
    if near(158, 183, 172, 197, 6.5) or near(172, 197, 199, 168, 6.5):
        return WHITE
    return TEAL


def color_at(x, y):
    if not rounded_rect(x, y, 8, 8, 248, 248, 52):
        return None
    t = (y - 8) / 240
    color = tuple(round(a + (b - a) * t) for a, b in zip(BLUE_TOP, BLUE_BOTTOM))
    if receipt(x, y):
        color = LINE if text_line(x, y) else WHITE
    marked = tick(x, y)
    if marked:
        if (x - 178) ** 2 + (y - 182) ** 2 > 34 ** 2 and not receipt(x, y):
            marked = WHITE  # a white ring parts the disc from the blue
        color = marked
    return color


def pixel(px, py):
    r = g = b = a = 0
    for sy in range(SAMPLES):
        for sx in range(SAMPLES):
            c = color_at(px + (sx + 0.5) / SAMPLES, py + (sy + 0.5) / SAMPLES)
            if c:
                r += c[0]
                g += c[1]
                b += c[2]
                a += 1
    if a == 0:
        return (0, 0, 0, 0)
    return (round(r / a), round(g / a), round(b / a), round(255 * a / SAMPLES ** 2))


def png(rows):
    raw = b"".join(b"\x00" + bytes(v for p in row for v in p) for row in rows)
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


if __name__ == "__main__":
    import os
    rows = [[pixel(x, y) for x in range(SIZE)] for y in range(SIZE)]
    with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "app_icon.png"), "wb") as out:
        out.write(png(rows))
