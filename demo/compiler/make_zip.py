"""Packs the stand-in compiler folder as the pinned compiler's ZIP archive.

    make_zip.py <bin folder> <out.zip>

Deterministic (fixed times, modes and order), so its SHA-256 can be pinned.
Entries lie below "llvm-mingw-x64/", as in the real archive.
"""
import os
import sys
import zipfile

src, out = sys.argv[1], sys.argv[2]
tmp = out + ".tmp"
with zipfile.ZipFile(tmp, "w", compression=zipfile.ZIP_DEFLATED) as z:
    for d in ("llvm-mingw-x64/", "llvm-mingw-x64/bin/"):
        info = zipfile.ZipInfo(d, date_time=(1980, 1, 1, 0, 0, 0))
        info.external_attr = (0o40755 << 16) | 0x10
        z.writestr(info, b"")
    for name in sorted(os.listdir(src)):
        with open(os.path.join(src, name), "rb") as f:
            data = f.read()
        info = zipfile.ZipInfo("llvm-mingw-x64/bin/" + name, date_time=(1980, 1, 1, 0, 0, 0))
        info.external_attr = 0o100755 << 16
        info.compress_type = zipfile.ZIP_DEFLATED
        z.writestr(info, data)
os.replace(tmp, out)
