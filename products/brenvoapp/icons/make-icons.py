#!/usr/bin/env python3
"""Draws the two tray icons: a shield with a keyhole, light blue (connected) and grey (disconnected).

Each file is a Windows icon with one 32x32 image in 32-bit colour (BGRA rows bottom-up, then the
1-bit AND mask): 6 + 16 + 40 + 4096 + 128 = 4,286 bytes. Run from anywhere; writes beside itself.
"""
import math
import os
import struct

SIZE = 32
SAMPLES = 4  # per axis, for anti-aliased edges


def shield(x, y):
    """Coverage test of the outer shield at a point, in pixel units."""
    if y < 3.0 or y > 29.5:
        return False
    half = 11.5
    if y > 14.0:
        t = (y - 14.0) / 15.5
        half = 11.5 * math.sqrt(max(0.0, 1.0 - t * t))
    # a shallow dip in the middle of the top edge
    if y < 4.5 and abs(x - 16.0) < 4.0:
        return False
    return abs(x - 16.0) <= half


def keyhole(x, y):
    if (x - 16.0) ** 2 + (y - 13.0) ** 2 <= 3.2 ** 2:
        return True
    if 13.0 <= y <= 22.0:
        half = 1.4 + (y - 13.0) * 0.12
        return abs(x - 16.0) <= half
    return False


def inner(x, y):
    """The shield shrunk by 1.5 px: everything outside it but inside the shield is the rim."""
    for dx, dy in ((-1.5, 0), (1.5, 0), (0, -1.5), (0, 1.5)):
        if not shield(x + dx, y + dy):
            return False
    return True


def draw(fill, rim):
    """Returns rows (top first) of (b, g, r, a) tuples."""
    rows = []
    for py in range(SIZE):
        row = []
        for px in range(SIZE):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    x = px + (sx + 0.5) / SAMPLES
                    y = py + (sy + 0.5) / SAMPLES
                    if not shield(x, y) or keyhole(x, y):
                        continue
                    colour = fill if inner(x, y) else rim
                    for i in range(3):
                        acc[i] += colour[i]
                    acc[3] += 1.0
            n = SAMPLES * SAMPLES
            a = acc[3] / n
            if acc[3] > 0:
                r, g, b = (acc[i] / acc[3] for i in range(3))
            else:
                r = g = b = 0
            row.append((round(b), round(g), round(r), round(a * 255)))
        rows.append(row)
    return rows


def ico(rows):
    pixels = bytearray()
    for row in reversed(rows):  # bottom-up
        for b, g, r, a in row:
            pixels += bytes((b, g, r, a))
    mask = bytearray()
    for row in reversed(rows):
        bits = 0
        for i, (_, _, _, a) in enumerate(row):
            if a == 0:
                bits |= 1 << (31 - i)
        mask += struct.pack(">I", bits)
    header = struct.pack("<IiiHHIIiiII", 40, SIZE, SIZE * 2, 1, 32, 0, len(pixels) + len(mask), 0, 0, 0, 0)
    image = header + pixels + mask
    directory = struct.pack("<HHH", 0, 1, 1) + struct.pack("<BBBBHHII", SIZE, SIZE, 0, 0, 1, 32, len(image), 22)
    data = directory + image
    assert len(data) == 4286, len(data)
    return data


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    icons = {
        "icon-connected.ico": ((0x5A, 0xC8, 0xFA), (0x2E, 0x9B, 0xD6)),  # light blue, darker rim
        "icon-disconnected.ico": ((0xA0, 0xA4, 0xA8), (0x6E, 0x73, 0x78)),  # grey, darker rim
    }
    for name, (fill, rim) in icons.items():
        with open(os.path.join(here, name), "wb") as f:
            f.write(ico(draw(fill, rim)))


if __name__ == "__main__":
    main()
