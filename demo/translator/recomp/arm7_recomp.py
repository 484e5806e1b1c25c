"""Stand-in for the release's ARM7 sound driver translator.

    arm7_recomp.py --drv <MANATEE.DRV> --entries <entries.txt> --out <file.c>

The entry list names word offsets of the driver (one hexadecimal number a
line, "#" comments); each entry becomes one step of the generated function.
"""
import argparse
import struct
import sys


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--drv", required=True)
    ap.add_argument("--entries", required=True)
    ap.add_argument("--out", required=True)
    a = ap.parse_args()
    with open(a.drv, "rb") as f:
        drv = f.read()
    entries = []
    with open(a.entries, encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if line:
                entries.append(int(line, 16))
    if len(drv) < 4:
        sys.stderr.write("arm7_recomp: the driver is empty\n")
        return 1
    lines = ["/* generated from the sound driver */", "#include <stdint.h>", "#include <sh4rt.h>", "",
             "uint64_t arm7x_step(uint64_t s)", "{"]
    for e in entries:
        off = (e * 4) % (len(drv) - 3)
        (w,) = struct.unpack_from("<I", drv, off)
        lines.append("    s = (s ^ 0x%08xu) * 0x100000001b3ULL; /* entry 0x%x */" % (w, e))
    lines += ["    return s;", "}", ""]
    with open(a.out, "w", newline="\n") as f:
        f.write("\n".join(lines))
    print("arm7_recomp: %d entries" % len(entries))
    return 0


if __name__ == "__main__":
    sys.exit(main())
