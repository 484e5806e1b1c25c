"""Stand-in for the release's SH-4 translator.

Turns the boot program into C: the program is cut into blocks of varied
sizes, and each block becomes a function that folds the block's words into
the guest state. Deterministic: the same input gives the same files.

    recomp.py <1ST_READ.BIN> <output folder>
"""
import hashlib
import os
import struct
import sys

BLOCKS = 240


def block_sizes(data, count):
    # Varied sizes from a generator seeded by the program itself; the weights
    # make a few blocks much bigger than the rest, as real programs have.
    seed = int.from_bytes(hashlib.sha256(data).digest()[:8], "little")
    weights = []
    for i in range(count):
        seed = (seed * 6364136223846793005 + 1442695040888963407) & (2**64 - 1)
        weights.append(1 + ((seed >> 33) % 7) ** 3)
    total = sum(weights)
    words = len(data) // 8
    sizes = [max(1, words * w // total) for w in weights]
    sizes[-1] += max(0, words - sum(sizes))
    return sizes


def emit_block(out, index, words, base):
    name = "sh4_blk_%04d" % index
    lines = [
        "/* generated from 1ST_READ.BIN words %d..%d */" % (base, base + len(words) - 1),
        '#include "sh4_gen.h"',
        "",
        "uint64_t %s(uint64_t s, const uint8_t *ram)" % name,
        "{",
    ]
    for j, w in enumerate(words):
        rot = (w >> 58) or 1
        if j % 3 == 0:
            lines.append("    s = SH4_ROTL(s ^ 0x%016xULL, %d) * 0x9e3779b97f4a7c15ULL;" % (w, rot))
        elif j % 3 == 1:
            lines.append("    s += 0x%016xULL ^ (s >> %d);" % (w, rot))
        else:
            lines.append("    s ^= (uint64_t)ram[0x%04x] << %d;" % (w & 0xFFFF, (w >> 16) % 57))
    lines += ["    return s;", "}", ""]
    with open(os.path.join(out, name + ".c"), "w", newline="\n") as f:
        f.write("\n".join(lines))
    return name


def main(argv):
    if len(argv) != 3:
        sys.stderr.write("usage: recomp.py <program> <output folder>\n")
        return 2
    with open(argv[1], "rb") as f:
        data = f.read()
    if len(data) < 8 * BLOCKS:
        sys.stderr.write("recomp: %s is too small to be the game's program\n" % argv[1])
        return 1
    out = argv[2]
    os.makedirs(out, exist_ok=True)
    words = [w for (w,) in struct.iter_unpack("<Q", data[: len(data) // 8 * 8])]
    names = []
    at = 0
    for i, n in enumerate(block_sizes(data, BLOCKS)):
        names.append(emit_block(out, i, words[at : at + n], at))
        at += n
    with open(os.path.join(out, "sh4_gen.h"), "w", newline="\n") as f:
        f.write("/* generated: the translated program's blocks */\n#pragma once\n#include <stdint.h>\n\n")
        f.write("#define SH4_ROTL(x, r) (((x) << (r)) | ((x) >> (64 - (r))))\n\n")
        for n in names:
            f.write("uint64_t %s(uint64_t s, const uint8_t *ram);\n" % n)
    with open(os.path.join(out, "sh4_table.c"), "w", newline="\n") as f:
        f.write('/* generated: block table */\n#include "sh4_gen.h"\n#include <sh4rt.h>\n\n')
        f.write("const sh4rt_block sh4rt_blocks[] = {\n")
        for n in names:
            f.write("    %s,\n" % n)
        f.write("};\nconst unsigned sh4rt_block_count = %d;\n" % len(names))
    print("recomp: %d blocks, %d words" % (len(names), len(words)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
