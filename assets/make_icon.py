#!/usr/bin/env python3
"""Draws the program icon (icon_source.png, 512 x 512 RGBA): a rounded square
in a purple gradient with a white microphone and two sound arcs.
Run with a Python that has numpy:  python3 assets/make_icon.py"""
import os
import struct
import zlib

import numpy as np

N = 512
S = 4  # supersampling per axis


def coverage(inside):
    """Anti-aliased coverage of a shape given as a function of (x, y) arrays."""
    ys, xs = np.mgrid[0:N * S, 0:N * S].astype(np.float64)
    xs = (xs + 0.5) / S
    ys = (ys + 0.5) / S
    mask = inside(xs, ys).astype(np.float64)
    return mask.reshape(N, S, N, S).mean(axis=(1, 3))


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


def main():
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "icon_source.png")
    yy, xx = np.mgrid[0:N, 0:N] / (N - 1)
    t = np.clip((xx + yy) / 2, 0, 1)[..., None]
    top = np.array([168, 85, 247], dtype=np.float64)    # purple
    bottom = np.array([79, 70, 229], dtype=np.float64)  # indigo
    rgb = top * (1 - t) + bottom * t

    card = coverage(rounded_rect(16, 16, 496, 496, 110))
    white = np.zeros((N, N))
    for shape in (
        rounded_rect(206, 96, 306, 300, 50),           # capsule
        ring_arc(256, 232, 104, 26, 232),              # holder arc
        rounded_rect(243, 334, 269, 402, 4),           # stem
        rounded_rect(186, 392, 326, 418, 13),          # base
    ):
        white = np.maximum(white, coverage(shape))
    for radius in (150, 190):                          # sound arcs at the sides
        def arc(x, y, radius=radius):
            d = np.hypot(x - 256, y - 200)
            return (np.abs(d - radius) <= 9) & (np.abs(y - 200) <= 0.45 * np.abs(x - 256))
        white = np.maximum(white, coverage(arc) * 0.55)

    color = rgb * (1 - white[..., None]) + 255 * white[..., None]
    rgba = np.dstack([color, card * 255]).round().clip(0, 255).astype(np.uint8)

    raw = b"".join(b"\x00" + rgba[y].tobytes() for y in range(N))
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", N, N, 8, 6, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")
    with open(out, "wb") as f:
        f.write(png)


if __name__ == "__main__":
    main()
