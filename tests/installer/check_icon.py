#!/usr/bin/env python3
"""Checks resources/grimhollow.ico: the nine 32-bit images of icon group 1
(16 to 256 pixels), each one readable (PNG or DIB with an AND mask of the
right size), and byte-for-byte what tools/make_app_icon.py makes now, so the
committed file and its generator never drift apart.

    check_icon.py <source dir> <scratch dir>
"""
import os
import struct
import subprocess
import sys
import zlib

SIZES = [16, 20, 24, 32, 40, 48, 64, 128, 256]


def check_png(blob, size):
    assert blob[:8] == b"\x89PNG\r\n\x1a\n", "PNG signature"
    pos, idat, ihdr = 8, b"", None
    while pos < len(blob):
        n, tag = struct.unpack(">I4s", blob[pos:pos + 8])
        data = blob[pos + 8:pos + 8 + n]
        crc, = struct.unpack(">I", blob[pos + 8 + n:pos + 12 + n])
        assert zlib.crc32(tag + data) & 0xFFFFFFFF == crc, f"CRC of {tag!r}"
        if tag == b"IHDR":
            ihdr = struct.unpack(">IIBBBBB", data)
        elif tag == b"IDAT":
            idat += data
        pos += 12 + n
        if tag == b"IEND":
            break
    assert ihdr is not None and ihdr[:4] == (size, size, 8, 6), f"IHDR {ihdr}"
    raw = zlib.decompress(idat)
    assert len(raw) == size * (1 + size * 4), "IDAT size"
    assert all(raw[r * (1 + size * 4)] in (0, 1, 2, 3, 4) for r in range(size)), "row filters"


def check_dib(blob, size):
    hdr = struct.unpack("<IiiHHIIiiII", blob[:40])
    assert hdr[0] == 40 and hdr[1] == size and hdr[2] == 2 * size, f"DIB header {hdr[:3]}"
    assert hdr[3] == 1 and hdr[4] == 32 and hdr[5] == 0, "32-bit uncompressed"
    mask_stride = ((size + 31) // 32) * 4
    assert len(blob) == 40 + size * size * 4 + mask_stride * size, "DIB length"
    alphas = blob[40 + 3:40 + size * size * 4:4]
    assert max(alphas) == 255 and min(alphas) == 0, "alpha channel in use"


def main():
    src, scratch = sys.argv[1], sys.argv[2]
    ico_path = os.path.join(src, "resources", "grimhollow.ico")
    ico = open(ico_path, "rb").read()
    reserved, kind, count = struct.unpack("<HHH", ico[:6])
    assert (reserved, kind) == (0, 1), "ICO header"
    assert count == len(SIZES), f"{count} images"
    seen = []
    for k in range(count):
        w, h, colors, _, planes, bits, length, offset = struct.unpack("<BBBBHHII", ico[6 + 16 * k:22 + 16 * k])
        size = w or 256
        assert (w, h) == (size % 256, size % 256) and colors == 0 and planes == 1 and bits == 32, f"entry {k}"
        blob = ico[offset:offset + length]
        assert len(blob) == length, f"entry {k} runs past the file"
        (check_png if blob[:4] == b"\x89PNG" else check_dib)(blob, size)
        seen.append(size)
    assert seen == SIZES, f"sizes {seen}"

    os.makedirs(scratch, exist_ok=True)
    fresh = os.path.join(scratch, "grimhollow.ico")
    subprocess.run([sys.executable, os.path.join(src, "tools", "make_app_icon.py"), "--out", fresh], check=True)
    assert open(fresh, "rb").read() == ico, "resources/grimhollow.ico differs from what tools/make_app_icon.py makes"
    print(f"grimhollow.ico: {count} images {seen}, in step with its generator")


if __name__ == "__main__":
    try:
        main()
    except AssertionError as e:
        print(f"grimhollow.ico: {e}", file=sys.stderr)
        sys.exit(1)
