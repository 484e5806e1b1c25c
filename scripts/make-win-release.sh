#!/usr/bin/env bash
# A Windows demo release folder, as a release package would be unpacked, for
# runs under Wine: GRIMHOLLOW.exe, setup\grimhollow-setup.exe, the release's
# stand-ins (Python, translator, runtime: Wine cannot start the Linux demo
# translator or compiler, so the Windows doubles of tests/doubles stand in),
# expected.json for the synthetic image, package-files.txt, the defaults,
# the documents (the README is the player's guide, docs/PLAYING.md) and the
# list of the release's files. Beside it, <out>.compiler holds the compiler
# stand-in (bin\*.exe) to pass with --toolchain or GRIMHOLLOW_TOOLCHAIN; the built
# "game" is the stand-in game test-game.exe, which the link stand-in copies
# from GRIMTEST_LINK_GAME (set it to <out>.compiler\game.exe).
#   scripts/make-win-release.sh <windows build> <image manifest.json> <out> [version]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
win=$1 manifest=$2 out=$3 version=${4:-0.1.0}
id=llvm-mingw-20261202-ucrt-x86_64-trim1
# The stand-in game's checkpoints (tests/helpers/game.cpp).
hashes="title cyc=00012345 pc=8c0100a0 | route cyc=00098765 pc=8c0200b0"
game=$win/tests/helpers/test-game.exe
doubles=$win/tests/doubles
tmp=$out.tmp
rm -rf "$tmp" "$out.compiler.tmp"
mkdir -p "$tmp/setup/python" "$tmp/setup/defaults" "$tmp/setup/translator/recomp" "$tmp/setup/translator/config" \
  "$tmp/setup/runtime/include" "$tmp/setup/runtime/lib"
cp "$win/installer/GRIMHOLLOW.exe" "$tmp/"
cp "$win/setup/grimhollow-setup.exe" "$tmp/setup/"
cp "$doubles/python.exe" "$tmp/setup/python/python.exe"
echo "# SH-4 translator (stood in for by the Python stand-in)" > "$tmp/setup/translator/recomp/recomp.py"
echo "# ARM7 translator" > "$tmp/setup/translator/recomp/arm7_recomp.py"
echo "0x00000000 reset" > "$tmp/setup/translator/config/arm7_entries.txt"
echo "/* runtime interface */" > "$tmp/setup/runtime/include/sh4rt.h"
for f in libsh4rt_main.a libsh4rt.a libduskmire_overlay.a duskmire_manifest.o; do
  echo "runtime part $f" > "$tmp/setup/runtime/lib/$f"
done
printf 'set(SH4RT_PREBUILT_SYSLIBS "winmm ws2_32 bcrypt")\nset(SH4RT_PREBUILT_OVERLAY_SYSLIBS "dsound")\nset(SH4RT_PREBUILT_LTO OFF)\n' \
  > "$tmp/setup/runtime/sh4rt_prebuilt.cmake"
cp "$root/demo/release/duskmire.ini" "$tmp/setup/defaults/duskmire.ini"
cp "$root/demo/release/package-files.txt" "$tmp/setup/package-files.txt"
cp "$root"/demo/release/docs/* "$tmp/"
bash "$root/scripts/release-readme.sh" "$tmp"
python3 - "$manifest" "$tmp/setup/expected.json" "$id" "$version" "$hashes" "$game" <<'PY'
import hashlib, json, sys
m = json.load(open(sys.argv[1]))
out = {"version": sys.argv[4]}
out["boot_check"] = {"hash": sys.argv[5]}
out["exe_sha256"] = {sys.argv[3] + "/lto": hashlib.sha256(open(sys.argv[6], "rb").read()).hexdigest()}
out.update(m)
out["toolchain"] = {"id": sys.argv[3]}
json.dump(out, open(sys.argv[2], "w"), indent=2)
PY
mkdir -p "$out.compiler.tmp/bin"
for p in x86_64-w64-mingw32-clang.exe x86_64-w64-mingw32-clang++.exe x86_64-w64-mingw32-windres.exe; do
  cp "$doubles/$p" "$out.compiler.tmp/bin/"
done
cp "$game" "$out.compiler.tmp/game.exe"
echo "$id" > "$out.compiler.tmp/.grimhollow-toolchain"
bash "$root/scripts/release-file-list.sh" "$tmp"
rm -rf "$out" "$out.compiler"
mv "$tmp" "$out"
mv "$out.compiler.tmp" "$out.compiler"
