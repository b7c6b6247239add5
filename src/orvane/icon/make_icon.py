#!/usr/bin/env python3
"""Draws the program's Windows icon: the page's logo (the "logo" symbol of ui/index.html: a shield
with a power sign, stroked with the gold-to-green gradient) on the page's dark background, at the
sizes Explorer and the taskbar ask for, as one .ico file of PNG images.

    make_icon.py OUT.ico

Only the standard library: the icon is made at build time, so the repository holds no image.
"""
import math
import struct
import sys
import zlib

GOLD = (0xF5, 0xC5, 0x42)
GREEN = (0x22, 0xF0, 0x8F)
BACKGROUND = (0x04, 0x12, 0x0C)
SIZES = (16, 20, 24, 32, 40, 48, 64, 256)


def cubic(p0, p1, p2, p3, steps=24):
    pts = []
    for i in range(1, steps + 1):
        t = i / steps
        a, b, c, d = (1 - t) ** 3, 3 * (1 - t) ** 2 * t, 3 * (1 - t) * t * t, t ** 3
        pts.append((a * p0[0] + b * p1[0] + c * p2[0] + d * p3[0], a * p0[1] + b * p1[1] + c * p2[1] + d * p3[1]))
    return pts


def logo_segments():
    """The logo's stroke centre lines in its 64 x 64 view box, as straight segments."""
    shield = [(32, 4), (54, 12), (54, 30)]
    shield += cubic((54, 30), (54, 44), (44, 54), (32, 60))
    shield += cubic((32, 60), (20, 54), (10, 44), (10, 30))
    shield += [(10, 12), (32, 4)]
    ring = [(32 + 11 * math.cos(2 * math.pi * i / 64), 31 + 11 * math.sin(2 * math.pi * i / 64)) for i in range(65)]
    segs = list(zip(shield, shield[1:])) + list(zip(ring, ring[1:]))
    segs.append(((32, 14), (32, 26)))
    return segs


def seg_distance(px, py, a, b):
    ax, ay = a
    dx, dy = b[0] - ax, b[1] - ay
    length2 = dx * dx + dy * dy
    t = 0.0 if length2 == 0 else max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / length2))
    qx, qy = ax + t * dx - px, ay + t * dy - py
    return math.sqrt(qx * qx + qy * qy)


def render(size):
    # The logo fills 90 % of the icon; its stroke never gets thinner than 1.4 pixels.
    scale = size / 64 * 0.9
    offset = size / 2 - 32 * scale
    half = max(4 * scale, 1.4) / 2
    dist = [[math.inf] * size for _ in range(size)]
    for a, b in logo_segments():
        a = (offset + a[0] * scale, offset + a[1] * scale)
        b = (offset + b[0] * scale, offset + b[1] * scale)
        x0 = max(0, int(min(a[0], b[0]) - half - 2))
        x1 = min(size, int(max(a[0], b[0]) + half + 2) + 1)
        y0 = max(0, int(min(a[1], b[1]) - half - 2))
        y1 = min(size, int(max(a[1], b[1]) + half + 2) + 1)
        for y in range(y0, y1):
            row = dist[y]
            for x in range(x0, x1):
                d = seg_distance(x + 0.5, y + 0.5, a, b)
                if d < row[x]:
                    row[x] = d
    # The shield's bounding box carries the gradient, top left to bottom right.
    bx0, by0 = offset + 8 * scale, offset + 2 * scale
    bw, bh = 48 * scale, 60 * scale
    radius = size * 0.22
    rows = []
    for y in range(size):
        row = bytearray()
        for x in range(size):
            cx, cy = x + 0.5, y + 0.5
            # The rounded square of the background, its edge smoothed over one pixel.
            qx = max(abs(cx - size / 2) - (size / 2 - radius), 0.0)
            qy = max(abs(cy - size / 2) - (size / 2 - radius), 0.0)
            bg_alpha = max(0.0, min(1.0, radius - math.hypot(qx, qy) + 0.5))
            cover = max(0.0, min(1.0, half - dist[y][x] + 0.5))
            t = max(0.0, min(1.0, ((cx - bx0) / bw + (cy - by0) / bh) / 2))
            colour = [GOLD[i] + (GREEN[i] - GOLD[i]) * t for i in range(3)]
            alpha = cover + bg_alpha * (1 - cover)
            if alpha <= 0:
                row += b"\0\0\0\0"
                continue
            rgb = [(colour[i] * cover + BACKGROUND[i] * bg_alpha * (1 - cover)) / alpha for i in range(3)]
            row += bytes([round(rgb[0]), round(rgb[1]), round(rgb[2]), round(alpha * 255)])
        rows.append(bytes(row))
    return rows


def png(size, rows):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    raw = b"".join(b"\0" + r for r in rows)
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def ico(images):
    out = struct.pack("<HHH", 0, 1, len(images))
    at = 6 + 16 * len(images)
    for size, data in images:
        out += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(data), at)
        at += len(data)
    return out + b"".join(data for _, data in images)


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make_icon.py OUT.ico")
    images = [(s, png(s, render(s))) for s in SIZES]
    with open(sys.argv[1], "wb") as f:
        f.write(ico(images))


if __name__ == "__main__":
    main()
