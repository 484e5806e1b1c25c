#!/usr/bin/env bash
# Assembles a Linux-hosted demo release folder, as a release package would be
# unpacked: <out>/setup holds grimhollow-setup, the stand-in Python and
# translator, the prebuilt runtime (from the Windows tree) and the defaults;
# README.md is the player's guide.
# expected.json is made afterwards from a disc image (scripts/main-job.sh).
#   scripts/make-release.sh <native build> <windows build> <out>
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
native=$1 win=$2 out=$3
rm -rf "$out.tmp"
mkdir -p "$out.tmp/setup/python" "$out.tmp/setup/defaults"
cp "$native/setup/grimhollow-setup" "$out.tmp/setup/"
cat > "$out.tmp/setup/python/python.exe" <<'PY'
#!/bin/sh
# The release's Python interpreter, stood in for by the system's Python 3.
exec python3 "$@"
PY
chmod +x "$out.tmp/setup/python/python.exe"
cp -r "$root/demo/translator" "$out.tmp/setup/translator"
find "$out.tmp/setup/translator" -name __pycache__ -prune -exec rm -rf {} +
cp -r "$win/demo/runtime" "$out.tmp/setup/runtime"
cp "$root/demo/release/duskmire.ini" "$out.tmp/setup/defaults/duskmire.ini"
bash "$root/scripts/release-readme.sh" "$out.tmp"
[ -f "$out/setup/expected.json" ] && cp "$out/setup/expected.json" "$out.tmp/setup/expected.json"
rm -rf "$out"
mv "$out.tmp" "$out"
