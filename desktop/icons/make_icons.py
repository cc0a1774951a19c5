#!/usr/bin/python3
"""Draws the application icon set: an orange chevron mark on a dark rounded square.

Run from this folder; writes 32x32.png, 128x128.png, 128x128@2x.png, icon.ico and icon.icns.
Only the 32x32 image is built into the program (as the window and tray icon); the rest are for
packaging.
"""
import struct
import zlib

ORANGE = (0xF5, 0xA6, 0x23)
DARK = (0x14, 0x1A, 0x21)


def inside_rounded_square(x, y, radius):
    cx = min(max(x, radius), 1 - radius)
    cy = min(max(y, radius), 1 - radius)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2


def distance_to_segment(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)))
    qx, qy = ax + t * dx, ay + t * dy
    return ((px - qx) ** 2 + (py - qy) ** 2) ** 0.5


def in_mark(x, y):
    # Two strokes meeting low in the middle, and a short bar above them.
    w = 0.085
    return (distance_to_segment(x, y, 0.24, 0.30, 0.50, 0.74) <= w
            or distance_to_segment(x, y, 0.76, 0.30, 0.50, 0.74) <= w
            or distance_to_segment(x, y, 0.42, 0.28, 0.58, 0.28) <= w * 0.7)


def render(size, samples=4):
    rows = []
    for py in range(size):
        row = bytearray()
        for px in range(size):
            bg = mark = 0
            for sy in range(samples):
                for sx in range(samples):
                    x = (px + (sx + 0.5) / samples) / size
                    y = (py + (sy + 0.5) / samples) / size
                    if inside_rounded_square(x, y, 0.2):
                        bg += 1
                        if in_mark(x, y):
                            mark += 1
            n = samples * samples
            alpha = bg / n
            if bg:
                f = mark / bg
                colour = [round(DARK[i] * (1 - f) + ORANGE[i] * f) for i in range(3)]
            else:
                colour = [0, 0, 0]
            row += bytes(colour + [round(alpha * 255)])
        rows.append(bytes(row))
    return rows


def png(size):
    rows = render(size)
    raw = b"".join(b"\x00" + r for r in rows)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    return (b"\x89PNG\r\n\x1a\n"
            + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9))
            + chunk(b"IEND", b""))


def ico(images):
    header = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    entries = b""
    data = b""
    for size, image in images:
        entries += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(image), offset + len(data))
        data += image
    return header + entries + data


def icns(entries):
    body = b"".join(kind + struct.pack(">I", len(image) + 8) + image for kind, image in entries)
    return b"icns" + struct.pack(">I", len(body) + 8) + body


if __name__ == "__main__":
    p32, p128, p256 = png(32), png(128), png(256)
    for name, data in (("32x32.png", p32), ("128x128.png", p128), ("128x128@2x.png", p256),
                       ("icon.ico", ico([(32, p32), (128, p128)])),
                       ("icon.icns", icns([(b"ic07", p128), (b"ic08", p256)]))):
        with open(name, "wb") as f:
            f.write(data)
