#!/usr/bin/python3
"""Draws the pictures the program ships in its folder: the loading
window's logo (logo_half.png for small screens, logo.png for large ones)
and the main page's top picture (wm_back_half.bmp, wm_back.bmp); and,
with a second argument, the program icon (the dove on its disc, 16 and
32 pixels) as PNG bytes in a C++ source of the program's resources.

    /usr/bin/python3 tools/gen/ui_images.py [FOLDER [ICON_SOURCE]]   (default: this folder)
    e.g. tools/gen/ui_images.py app/res/program app/res/program_icon.cpp

Plain shapes, no fonts: the same bytes on every machine."""
import math
import os
import struct
import sys
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from script_args import arguments  # noqa: E402

BLUE = (0x1F, 0x4E, 0x8C)
LIGHT = (0x5B, 0x8F, 0xD0)
WHITE = (0xFF, 0xFF, 0xFF)
GREEN = (0x2E, 0x9E, 0x3E)


def mix(a, b, t):
    return tuple(int(round(x + (y - x) * t)) for x, y in zip(a, b))


def logo(w, h, scale=0.42, ground=WHITE):
    """A blue disc with a white dove's body and wing, on white."""
    cx, cy, r = w / 2, h / 2, min(w, h) * scale
    rows = []
    for y in range(h):
        row = []
        for x in range(w):
            px, py = x + 0.5, y + 0.5
            d = math.hypot(px - cx, py - cy)
            c = ground
            if d <= r:
                c = mix(BLUE, LIGHT, (py - (cy - r)) / (2 * r) * 0.6)
                u, v = (px - cx) / r, (py - cy) / r
                if (u / 0.55) ** 2 + ((v - 0.15) / 0.28) ** 2 <= 1:  # body
                    c = WHITE
                if -0.6 < v < 0.1 and -0.35 + (0.1 - v) * 0.2 < u < 0.1 - (0.1 - v) * 0.4:  # wing
                    c = WHITE
                if 0.5 <= u <= 0.72 and abs(v - 0.08) <= (0.72 - u) * 0.45:  # beak
                    c = GREEN
            elif d <= r + 1.5:
                c = mix(BLUE, ground, (d - r) / 1.5)
            row.append(c)
        rows.append(row)
    return rows


def banner(w, h):
    rows = []
    for y in range(h):
        t = y / max(1, h - 1)
        rows.append([mix(LIGHT, BLUE, t) if (x // max(1, h // 2)) % 7 else mix(BLUE, WHITE, 0.15) for x in range(w)])
    return rows


def png_bytes(rows):
    """RGB, or RGBA when the pixels carry an alpha value."""
    h, w = len(rows), len(rows[0])
    channels = len(rows[0][0])
    raw = b"".join(b"\x00" + bytes(c for px in row for c in px) for row in rows)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    kind = 6 if channels == 4 else 2
    data = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, kind, 0, 0, 0))
    return data + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def png(path, rows):
    with open(path, "wb") as f:
        f.write(png_bytes(rows))


def icon(size):
    """The logo's disc filling a square, transparent around it."""
    clear = (0, 0, 0)
    rows = logo(size, size, 0.47, clear)
    cx = cy = size / 2
    r = size * 0.47
    out = []
    for y, row in enumerate(rows):
        line = []
        for x, c in enumerate(row):
            d = math.hypot(x + 0.5 - cx, y + 0.5 - cy)
            alpha = 255 if d <= r else max(0, int(round(255 * (1 - (d - r) / 1.5))))
            line.append(c + (alpha,))
        out.append(line)
    return out


def icon_source(path):
    """The icon's PNG files as bytes of the program's resources."""
    lines = ["// The program icon (icon resource 128): the dove on its disc, as PNG",
             "// files of 32 and 16 pixels. Made by tools/gen/ui_images.py; do not edit.",
             '#include "app/res/program_icon.h"', "", "namespace dovemark::res {", "",
             "const std::vector<std::vector<unsigned char>>& ProgramIconPngs() {",
             "  static const std::vector<std::vector<unsigned char>> pngs = {"]
    for size in (32, 16):
        data = png_bytes(icon(size))
        lines.append("      {")
        for i in range(0, len(data), 16):
            lines.append("          " + ", ".join("0x%02x" % b for b in data[i:i + 16]) + ",")
        lines.append("      },")
    lines += ["  };", "  return pngs;", "}", "", "}  // namespace dovemark::res", ""]
    with open(path, "w") as f:
        f.write("\n".join(lines))


def bmp(path, rows):
    h, w = len(rows), len(rows[0])
    stride = (w * 3 + 3) & ~3
    pixels = b"".join(bytes(c for px in row for c in (px[2], px[1], px[0])) + b"\x00" * (stride - w * 3)
                      for row in reversed(rows))
    header = struct.pack("<2sIHHI", b"BM", 54 + len(pixels), 0, 0, 54)
    info = struct.pack("<IiiHHIIiiII", 40, w, h, 1, 24, 0, len(pixels), 2835, 2835, 0, 0)
    with open(path, "wb") as f:
        f.write(header + info + pixels)


def main():
    args = arguments(__doc__, "ui_images.py", counts=(0, 1, 2))
    out = args[0] if args else "."
    os.makedirs(out, exist_ok=True)
    png(os.path.join(out, "logo_half.png"), logo(160, 120))
    png(os.path.join(out, "logo.png"), logo(320, 240))
    bmp(os.path.join(out, "wm_back_half.bmp"), banner(240, 40))
    bmp(os.path.join(out, "wm_back.bmp"), banner(480, 80))
    if len(args) > 1:
        icon_source(args[1])


if __name__ == "__main__":
    main()
