#!/usr/bin/env python3
"""Draws the program's icon for the desktop's hicolor theme: the tray icon's shield with a keyhole,
light blue, as PNG files of the usual sizes (hicolor/NxN/apps/brenvo.png beside this script).

The shape is the one products/brenvoapp/icons/make-icons.py draws on a 32-unit grid, scaled to
each size. Run from anywhere; the files are kept in the repository.
"""
import importlib.util
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
SIZES = (16, 24, 32, 48, 64, 128, 256)
SAMPLES = 4
FILL, RIM = (0x5A, 0xC8, 0xFA), (0x2E, 0x9B, 0xD6)


def shapes():
    path = os.path.join(HERE, "..", "..", "products", "brenvoapp", "icons", "make-icons.py")
    spec = importlib.util.spec_from_file_location("tray_icons", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def draw(size, m):
    """Rows (top first) of RGBA bytes."""
    scale = 32.0 / size
    rows = []
    for py in range(size):
        row = bytearray()
        for px in range(size):
            acc = [0.0, 0.0, 0.0]
            covered = 0
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    x = (px + (sx + 0.5) / SAMPLES) * scale
                    y = (py + (sy + 0.5) / SAMPLES) * scale
                    if not m.shield(x, y) or m.keyhole(x, y):
                        continue
                    colour = FILL if m.inner(x, y) else RIM
                    for i in range(3):
                        acc[i] += colour[i]
                    covered += 1
            if covered:
                row += bytes(round(acc[i] / covered) for i in range(3))
            else:
                row += b"\0\0\0"
            row.append(round(covered * 255 / (SAMPLES * SAMPLES)))
        rows.append(bytes(row))
    return rows


def png(size, rows):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    raw = b"".join(b"\0" + r for r in rows)
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def main():
    m = shapes()
    for size in SIZES:
        folder = os.path.join(HERE, "hicolor", f"{size}x{size}", "apps")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "brenvo.png"), "wb") as f:
            f.write(png(size, draw(size, m)))


if __name__ == "__main__":
    main()
