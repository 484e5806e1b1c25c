#!/usr/bin/env python3
"""Draws the GRIMHOLLOW program icon and writes it as a Windows icon file.

The emblem: a dark, hollow moon in eclipse with a thin lit rim, on a dusk
gradient (amber to violet) in a rounded square. Every size is drawn from the
same vector shapes (signed distances, one pixel of anti-aliasing), so small
sizes stay sharp. The images of 64 pixels and more are stored as PNG, the
smaller ones as 32-bit DIBs with an AND mask.

    tools/make_app_icon.py [--out resources/grimhollow.ico] [--preview sheet.png]

Only the standard library (zlib, struct) is used; the output is byte-for-byte
the same on every run.
"""

import argparse
import math
import os
import struct
import zlib

SIZES = (16, 20, 24, 32, 40, 48, 64, 128, 256)
PNG_MIN_SIZE = 64  # sizes from here up are stored as PNG (smaller file)


def clamp01(v):
    return 0.0 if v < 0.0 else 1.0 if v > 1.0 else v


def lerp(a, b, t):
    return tuple(x + (y - x) * t for x, y in zip(a, b))


def sd_circle(x, y, cx, cy, r):
    return math.hypot(x - cx, y - cy) - r


def sd_round_rect(x, y, half, radius):
    """Rounded square centred on (0.5, 0.5)."""
    qx = abs(x - 0.5) - (half - radius)
    qy = abs(y - 0.5) - (half - radius)
    outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
    return outside + min(max(qx, qy), 0.0) - radius


def over(dst, color, alpha):
    """Source-over compositing of a straight-alpha colour on a straight-alpha pixel."""
    if alpha <= 0.0:
        return dst
    dr, dg, db, da = dst
    out_a = alpha + da * (1.0 - alpha)
    if out_a <= 0.0:
        return (0.0, 0.0, 0.0, 0.0)
    k = da * (1.0 - alpha)
    return ((color[0] * alpha + dr * k) / out_a,
            (color[1] * alpha + dg * k) / out_a,
            (color[2] * alpha + db * k) / out_a,
            out_a)


# Palette (linear 0..1 sRGB values; no gamma handling needed at this scale).
DUSK_TOP = (0.98, 0.66, 0.33)      # amber
DUSK_MID = (0.80, 0.33, 0.42)      # rose
DUSK_BOTTOM = (0.26, 0.13, 0.40)   # violet
FRAME = (0.12, 0.06, 0.18)
HOLLOW = (0.07, 0.05, 0.12)
HOLLOW_CORE = (0.12, 0.09, 0.20)
RIM = (1.00, 0.92, 0.70)
STAR = (1.00, 0.97, 0.88)

# Geometry in units of the icon's width.
MOON_X, MOON_Y, MOON_R = 0.47, 0.53, 0.30
SHADOW_DX, SHADOW_DY = 0.055, -0.045   # the dark disc, shifted up-right
STARS = ((0.77, 0.24, 0.045), (0.84, 0.42, 0.025), (0.63, 0.15, 0.02))


def background(y):
    if y < 0.55:
        return lerp(DUSK_TOP, DUSK_MID, y / 0.55)
    return lerp(DUSK_MID, DUSK_BOTTOM, (y - 0.55) / 0.45)


def sd_star(x, y, cx, cy, r):
    """Four-pointed sparkle: union of two thin diamonds."""
    dx, dy = abs(x - cx), abs(y - cy)
    long_r, short_r = r, r * 0.28
    a = dx / short_r + dy / long_r
    b = dx / long_r + dy / short_r
    return (min(a, b) - 1.0) * short_r


def render(size):
    """Returns rows of (r, g, b, a) bytes, top row first."""
    px = 1.0 / size               # one pixel in icon units
    aa = lambda d: clamp01(0.5 - d / px)
    frame_w = max(px, 0.02)
    # Small icons get a slightly larger moon and a thicker rim to stay legible.
    small = size <= 24
    moon_r = MOON_R + (0.03 if small else 0.0)
    shadow_r = moon_r - (0.035 if small else 0.015)
    shift = 1.7 if small else 1.0
    rows = []
    for j in range(size):
        y = (j + 0.5) * px
        row = bytearray()
        for i in range(size):
            x = (i + 0.5) * px
            pix = (0.0, 0.0, 0.0, 0.0)
            # Rounded square with a dark frame, then the gradient inside it.
            d_out = sd_round_rect(x, y, 0.5 - px * 0.25, 0.22)
            pix = over(pix, FRAME, aa(d_out))
            d_in = d_out + frame_w
            pix = over(pix, background(y), aa(d_in))
            # Soft glow around the moon.
            d_moon = sd_circle(x, y, MOON_X, MOON_Y, moon_r)
            if d_moon > 0 and d_in < 0:
                glow = math.exp(-d_moon / 0.06) * 0.45
                pix = over(pix, RIM, glow * aa(d_in))
            # The lit rim: the whole moon disc in pale light ...
            pix = over(pix, RIM, aa(d_moon))
            # ... mostly covered by the dark hollow, leaving a crescent.
            d_shadow = sd_circle(x, y, MOON_X + SHADOW_DX * shift, MOON_Y + SHADOW_DY * shift, shadow_r)
            d_shadow = max(d_shadow, d_moon)
            if d_shadow < px:
                t = clamp01(math.hypot(x - MOON_X - 0.04, y - MOON_Y + 0.06) / moon_r)
                pix = over(pix, lerp(HOLLOW_CORE, HOLLOW, t), aa(d_shadow))
            # Stars (the small ones only where there is room for them).
            for n, (sx, sy, sr) in enumerate(STARS):
                if n and size < 32:
                    break
                r = max(sr, 1.6 * px)
                pix = over(pix, STAR, aa(sd_star(x, y, sx, sy, r)) * aa(d_in))
            r, g, b, a = pix
            row += bytes((round(clamp01(r) * 255), round(clamp01(g) * 255),
                          round(clamp01(b) * 255), round(clamp01(a) * 255)))
        rows.append(bytes(row))
    return rows


def filter_rows(rows, bpp=4):
    """PNG row filters: per row the one of None, Sub, Up and Paeth whose bytes
    have the smallest sum of absolute values (the usual heuristic); gradients
    shrink to a fraction of their unfiltered size."""
    prev = bytes(len(rows[0]))
    for row in rows:
        n = len(row)
        sub = bytes((row[i] - (row[i - bpp] if i >= bpp else 0)) & 0xFF for i in range(n))
        up = bytes((row[i] - prev[i]) & 0xFF for i in range(n))
        paeth = bytearray(n)
        for i in range(n):
            a = row[i - bpp] if i >= bpp else 0
            b = prev[i]
            c = prev[i - bpp] if i >= bpp else 0
            p = a + b - c
            pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
            pred = a if pa <= pb and pa <= pc else b if pb <= pc else c
            paeth[i] = (row[i] - pred) & 0xFF
        cost = lambda data: sum(v if v < 128 else 256 - v for v in data)
        best = min(((0, row), (1, sub), (2, up), (4, bytes(paeth))), key=lambda c: cost(c[1]))
        yield bytes((best[0],)) + best[1]
        prev = row


def png_bytes(rows, width, height):
    def chunk(tag, data):
        body = tag + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)
    raw = b"".join(filter_rows(rows))
    ihdr = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr)
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def dib_bytes(rows, size):
    """BITMAPINFOHEADER + bottom-up BGRA pixels + 1-bit AND mask."""
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    pixels = bytearray()
    for row in reversed(rows):
        for k in range(0, len(row), 4):
            r, g, b, a = row[k:k + 4]
            pixels += bytes((b, g, r, a))
    mask_stride = ((size + 31) // 32) * 4
    mask = bytearray()
    for row in reversed(rows):
        line = bytearray(mask_stride)
        for i in range(size):
            if row[i * 4 + 3] == 0:  # fully transparent: masked out
                line[i // 8] |= 0x80 >> (i % 8)
        mask += line
    return header + bytes(pixels) + bytes(mask)


def ico_bytes(images):
    """images: list of (size, encoded bytes, bit count)."""
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    data = b""
    for size, blob, bits in images:
        dim = 0 if size >= 256 else size
        out += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, bits, len(blob), offset)
        offset += len(blob)
        data += blob
    return out + data


def preview_sheet(rendered):
    """All sizes side by side on a neutral grey, for looking at the result."""
    pad = 8
    width = sum(s for s in SIZES) + pad * (len(SIZES) + 1)
    height = max(SIZES) + 2 * pad
    bg = (200, 200, 204)
    canvas = [bytearray(bytes(bg + (255,)) * width) for _ in range(height)]
    x0 = pad
    for size in SIZES:
        rows = rendered[size]
        top = pad + (max(SIZES) - size) // 2
        for j, row in enumerate(rows):
            line = canvas[top + j]
            for i in range(size):
                r, g, b, a = row[i * 4:i * 4 + 4]
                k = (x0 + i) * 4
                for c, v in enumerate((r, g, b)):
                    line[k + c] = (v * a + bg[c] * (255 - a) + 127) // 255
        x0 += size + pad
    return png_bytes([bytes(r) for r in canvas], width, height)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--out", default=os.path.join(here, "..", "resources", "grimhollow.ico"))
    ap.add_argument("--preview", help="also write all sizes side by side as a PNG")
    args = ap.parse_args()

    rendered = {s: render(s) for s in SIZES}
    images = []
    for s in SIZES:
        if s >= PNG_MIN_SIZE:
            images.append((s, png_bytes(rendered[s], s, s), 32))
        else:
            images.append((s, dib_bytes(rendered[s], s), 32))
    tmp = args.out + ".tmp"
    with open(tmp, "wb") as f:
        f.write(ico_bytes(images))
    os.replace(tmp, args.out)
    if args.preview:
        with open(args.preview, "wb") as f:
            f.write(preview_sheet(rendered))


if __name__ == "__main__":
    main()
