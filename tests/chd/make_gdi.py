#!/usr/bin/env python3
"""Writes a small GD-ROM-like GDI (three tracks) for the CHD reader's tests.

Track 1: 300 mode 1 sectors at LBA 0, track 2: audio at LBA 450, track 3:
mode 1 sectors at LBA 45000. Data sectors carry correct sync, header, EDC and
P/Q ECC, so that a CHD writer can strip and flag their ECC. The content mixes
text, repeated blocks, zero runs, noise and tones so that hunks end up with
different codecs and as references to earlier hunks.

Also writes mode2.bin: mode 2 form 1 sectors (ECC computed with a zero
header), for tests of the mode 2 ECC restoration.

Usage: make_gdi.py <folder>
"""
import math
import os
import random
import struct
import sys

# GF(2^8) with the CD-ROM polynomial x^8 + x^4 + x^3 + x^2 + 1.
EXP = [0] * 512
LOG = [0] * 256
x = 1
for i in range(255):
    EXP[i] = x
    LOG[x] = i
    x <<= 1
    if x & 0x100:
        x ^= 0x11D
for i in range(255, 512):
    EXP[i] = EXP[i - 255]


def gmul(a, b):
    if a == 0 or b == 0:
        return 0
    return EXP[LOG[a] + LOG[b]]


def gdiv(a, b):
    if a == 0:
        return 0
    return EXP[(LOG[a] - LOG[b]) % 255]


# Weight alpha^k as a 256-entry multiplication table.
MULT = [[gmul(a, EXP[k]) for a in range(256)] for k in range(64)]
INV_A1 = gdiv(1, EXP[1] ^ 1)  # 1 / (alpha + 1)


def rs_parity(symbols):
    """Two parity symbols p0, p1 making the (n, n-2) codeword's syndromes zero:
    sum(v) = 0 and sum(v_i * alpha^(n-1-i)) = 0."""
    n = len(symbols) + 2
    s0 = 0
    s1 = 0
    for i, d in enumerate(symbols):
        s0 ^= d
        s1 ^= MULT[n - 1 - i][d]
    p0 = gmul(s0 ^ s1, INV_A1)
    return p0, s0 ^ p0


def edc(data):
    crc = 0
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ (0xD8018001 if crc & 1 else 0)
    return crc


def ecc(sector, zero_header):
    s = bytearray(sector)
    hdr = bytes(s[12:16])
    if zero_header:
        s[12:16] = b"\0\0\0\0"
    for b in range(2):
        # P: 43 columns of 24 words.
        for col in range(43):
            vec = [s[12 + 2 * (col + 43 * r) + b] for r in range(24)]
            p0, p1 = rs_parity(vec)
            s[0x81C + 2 * col + b] = p0
            s[0x81C + 86 + 2 * col + b] = p1
    for b in range(2):
        # Q: 26 diagonals of 43 words over the 1118 words with P.
        for d in range(26):
            vec = [s[12 + 2 * ((44 * m + 43 * d) % 1118) + b] for m in range(43)]
            q0, q1 = rs_parity(vec)
            s[0x8C8 + 2 * d + b] = q0
            s[0x8C8 + 52 + 2 * d + b] = q1
    if zero_header:
        s[12:16] = hdr
    return bytes(s)


SYNC = b"\x00" + b"\xff" * 10 + b"\x00"


def bcd(v):
    return ((v // 10) << 4) | (v % 10)


def header(lba, mode):
    fad = lba + 150
    return bytes([bcd(fad // 4500), bcd((fad // 75) % 60), bcd(fad % 75), mode])


def mode1_sector(lba, user):
    assert len(user) == 2048
    s = bytearray(2352)
    s[0:12] = SYNC
    s[12:16] = header(lba, 1)
    s[16:2064] = user
    s[0x810:0x814] = struct.pack("<I", edc(s[0:0x810]))
    return ecc(s, False)


def mode2_form1_sector(lba, user):
    s = bytearray(2352)
    s[0:12] = SYNC
    s[12:16] = header(lba, 2)
    sub = bytes([0, 0, 8, 0, 0, 0, 8, 0])
    s[16:24] = sub
    s[24:2072] = user
    s[0x818:0x81C] = struct.pack("<I", edc(s[16:0x818]))
    return ecc(s, True)


def user_data(rng, lba, kind):
    if kind == "text":
        line = ("LBA %06d the quick brown fox jumps over the lazy dog. " % lba).encode()
        return (line * (2048 // len(line) + 1))[:2048]
    if kind == "zero":
        return bytes(2048)
    if kind == "block":
        return bytes(range(256)) * 8
    if kind == "noise":
        return bytes(rng.getrandbits(8) for _ in range(2048))
    if kind == "sparse":
        b = bytearray(2048)
        for _ in range(16):
            b[rng.randrange(2048)] = rng.getrandbits(8)
        return bytes(b)
    raise ValueError(kind)


def data_track(rng, first_lba, count, plan):
    out = bytearray()
    for i in range(count):
        kind = plan(i)
        out += mode1_sector(first_lba + i, user_data(rng, first_lba + i, kind))
    return bytes(out)


def audio_track(rng, count):
    out = bytearray()
    for i in range(count):
        if i < 96:
            # Two tones, 16-bit little-endian stereo.
            for n in range(588):
                t = i * 588 + n
                left = int(12000 * math.sin(2 * math.pi * 440 * t / 44100))
                right = int(9000 * math.sin(2 * math.pi * 660 * t / 44100))
                out += struct.pack("<hh", left, right)
        elif i < 128:
            out += bytes(rng.getrandbits(8) for _ in range(2352))
        elif i < 192:
            out += bytes(2352)
        else:
            # Quiet noise riding on a tone: compressible by FLAC only.
            for n in range(588):
                t = i * 588 + n
                v = int(3000 * math.sin(2 * math.pi * 220 * t / 44100)) + rng.randrange(-64, 64)
                out += struct.pack("<hh", v, -v)
    return bytes(out)


def write(path, data):
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def main():
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    rng = random.Random(1207)

    def plan1(i):
        if i < 40:
            return "text"
        if i < 80:
            return "block"
        if i < 120:
            return "zero"
        if i < 136:
            return "noise"
        if i < 200:
            return "sparse"
        return "text"

    def plan3(i):
        if i < 64:
            return "block"
        if i < 72:
            return "noise"
        if i < 160:
            return "text"
        return "zero"

    t1 = data_track(rng, 0, 300, plan1)
    t2 = audio_track(rng, 260)
    t3 = data_track(rng, 45000, 300, plan3)
    write(os.path.join(folder, "track01.bin"), t1)
    write(os.path.join(folder, "track02.raw"), t2)
    write(os.path.join(folder, "track03.bin"), t3)
    m2 = bytearray()
    for i in range(8):
        m2 += mode2_form1_sector(1000 + i, user_data(rng, 1000 + i, "sparse" if i % 2 else "text"))
    write(os.path.join(folder, "mode2.bin"), bytes(m2))
    gdi = "3\n1 0 4 2352 track01.bin 0\n2 450 0 2352 track02.raw 0\n3 45000 4 2352 track03.bin 0\n"
    write(os.path.join(folder, "disc.gdi"), gdi.encode())


if __name__ == "__main__":
    main()
