#!/usr/bin/python3
"""Draws the program icon: a rounded square in a purple gradient with a white
microphone and two sound arcs. Writes
  icon_source.png                                  512 x 512 RGBA (the About tab)
  icons/hicolor/<n>x<n>/apps/<ICON_NAME>.png       each size drawn at its size
  icons/hicolor/scalable/apps/<ICON_NAME>.svg      the same shapes as a vector
Run with Debian's Python and python3-numpy:  /usr/bin/python3 assets/make_icon.py"""
import os
import struct
import zlib

import numpy as np

ICON_NAME = "io.github.tessivo.Tessivo"
SIZES = (16, 24, 32, 48, 64, 128, 256, 512)
UNIT = 512  # the shapes below are given on a 512 x 512 grid

TOP = (168, 85, 247)  # purple
BOTTOM = (79, 70, 229)  # indigo
CARD = (16, 16, 496, 496, 110)
MICROPHONE = (  # rounded rectangles x0, y0, x1, y1, radius
    (206, 96, 306, 300, 50),  # capsule
    (243, 334, 269, 402, 4),  # stem
    (186, 392, 326, 418, 13),  # base
)
HOLDER = (256, 232, 104, 26)  # lower half ring: centre x, y, radius, width
SOUND_CENTRE = (256, 200)
SOUND_RADII = (150, 190)
SOUND_WIDTH = 18
SOUND_SLOPE = 0.45  # the arcs cover |y - cy| <= slope * |x - cx|
SOUND_ALPHA = 0.55


def coverage(inside, n, s):
    """Anti-aliased coverage of a shape given as a function of (x, y) arrays."""
    ys, xs = np.mgrid[0:n * s, 0:n * s].astype(np.float64)
    xs = (xs + 0.5) / s
    ys = (ys + 0.5) / s
    if n != UNIT:
        xs = xs * (UNIT / n)
        ys = ys * (UNIT / n)
    mask = inside(xs, ys).astype(np.float64)
    return mask.reshape(n, s, n, s).mean(axis=(1, 3))


def rounded_rect(x0, y0, x1, y1, r):
    def inside(x, y):
        cx = np.clip(x, x0 + r, x1 - r)
        cy = np.clip(y, y0 + r, y1 - r)
        return (x - cx) ** 2 + (y - cy) ** 2 <= r * r
    return inside


def ring_arc(cx, cy, radius, width, y_min):
    def inside(x, y):
        d = np.hypot(x - cx, y - cy)
        return (np.abs(d - radius) <= width / 2) & (y >= y_min)
    return inside


def sound_arc(radius):
    cx, cy = SOUND_CENTRE

    def inside(x, y):
        d = np.hypot(x - cx, y - cy)
        return (np.abs(d - radius) <= SOUND_WIDTH / 2) & (np.abs(y - cy) <= SOUND_SLOPE * np.abs(x - cx))
    return inside


def png_bytes(n):
    s = 4 if n >= UNIT else max(4, 2048 // n)  # supersampling per axis
    yy, xx = np.mgrid[0:n, 0:n] / (n - 1)
    t = np.clip((xx + yy) / 2, 0, 1)[..., None]
    rgb = np.array(TOP, dtype=np.float64) * (1 - t) + np.array(BOTTOM, dtype=np.float64) * t

    card = coverage(rounded_rect(*CARD), n, s)
    white = np.zeros((n, n))
    cx, cy, radius, width = HOLDER
    for shape in (*(rounded_rect(*r) for r in MICROPHONE), ring_arc(cx, cy, radius, width, cy)):
        white = np.maximum(white, coverage(shape, n, s))
    for radius in SOUND_RADII:
        white = np.maximum(white, coverage(sound_arc(radius), n, s) * SOUND_ALPHA)

    color = rgb * (1 - white[..., None]) + 255 * white[..., None]
    rgba = np.dstack([color, card * 255]).round().clip(0, 255).astype(np.uint8)

    raw = b"".join(b"\x00" + rgba[y].tobytes() for y in range(n))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", n, n, 8, 6, 0, 0, 0))
    return png + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def svg_text():
    def rect(x0, y0, x1, y1, r, fill):
        return f'<rect x="{x0}" y="{y0}" width="{x1 - x0}" height="{y1 - y0}" rx="{r}" fill="{fill}"/>'

    def hexcolor(c):
        return "#%02x%02x%02x" % c

    cx, cy, radius, width = HOLDER
    parts = [
        f'<svg xmlns="http://www.w3.org/2000/svg" width="{UNIT}" height="{UNIT}" viewBox="0 0 {UNIT} {UNIT}">',
        '<defs><linearGradient id="card" gradientUnits="userSpaceOnUse" '
        f'x1="0" y1="0" x2="{UNIT - 1}" y2="{UNIT - 1}">'
        f'<stop offset="0" stop-color="{hexcolor(TOP)}"/><stop offset="1" stop-color="{hexcolor(BOTTOM)}"/>'
        '</linearGradient></defs>',
        rect(*CARD, "url(#card)"),
    ]
    parts += [rect(*r, "#ffffff") for r in MICROPHONE]
    parts.append(f'<path d="M {cx - radius} {cy} A {radius} {radius} 0 0 0 {cx + radius} {cy}" '
                 f'fill="none" stroke="#ffffff" stroke-width="{width}"/>')
    sx, sy = SOUND_CENTRE
    half = np.arctan(SOUND_SLOPE)
    for r in SOUND_RADII:
        dx, dy = r * np.cos(half), r * np.sin(half)
        for side in (-1, 1):
            x = sx + side * dx
            sweep = 1 if side > 0 else 0
            parts.append(f'<path d="M {x:.2f} {sy - dy:.2f} A {r} {r} 0 0 {sweep} {x:.2f} {sy + dy:.2f}" '
                         f'fill="none" stroke="#ffffff" stroke-opacity="{SOUND_ALPHA}" '
                         f'stroke-width="{SOUND_WIDTH}"/>')
    parts.append("</svg>")
    return "\n".join(parts) + "\n"


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    write(os.path.join(here, "icon_source.png"), png_bytes(UNIT))
    for n in SIZES:
        write(os.path.join(here, "icons", "hicolor", f"{n}x{n}", "apps", ICON_NAME + ".png"), png_bytes(n))
    write(os.path.join(here, "icons", "hicolor", "scalable", "apps", ICON_NAME + ".svg"), svg_text().encode())


if __name__ == "__main__":
    main()
