#!/usr/bin/env bash
# A complete Linux-hosted demo release for a disc image: the release folder
# (scripts/make-release.sh) and its expected.json, whose file list comes from
# --make-manifest and whose reference boot hashes and official exe hash come
# from one --record-reference build, as release tooling would record them.
#   scripts/make-demo-release.sh <native build> <windows build> <image> <out> [version]
# Needs Wine for the boot check of the reference build (WINEPREFIX as set).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
native=$1 win=$2 image=$3 out=$4 version=${5:-0.1.0}
id=llvm-mingw-20261202-ucrt-x86_64-trim1
zip=$native/demo/$id.zip
work=$out.work
rm -rf "$work"
mkdir -p "$work"
bash "$root/scripts/make-release.sh" "$native" "$win" "$work/release"
setup=$work/release/setup/grimhollow-setup
"$setup" --make-manifest "$image" > "$work/manifest.json"
python3 - "$work/manifest.json" "$work/release/setup/expected.json" "$id" "$version" <<'PY'
import json, sys
m = json.load(open(sys.argv[1]))
out = {"version": sys.argv[4]}
out.update(m)
out["toolchain"] = {"id": sys.argv[3]}
json.dump(out, open(sys.argv[2], "w"), indent=2)
PY
"$setup" --disc "$image" --out "$work/reference/game" --cache "$work/reference/cache" --disc-in-place \
  --clear-cache --record-reference --toolchain "$zip" > "$work/reference.log" 2>&1 || {
  cat "$work/reference.log" >&2; exit 1; }
python3 - "$work/reference/game/build.json" "$work/release/setup/expected.json" "$id" <<'PY'
import json, sys
b = json.load(open(sys.argv[1]))
m = json.load(open(sys.argv[2]))
m["exe_sha256"] = {sys.argv[3] + "/lto": b["exe_sha256"]}
m["boot_check"] = {"hash": b["boot_check"]}
json.dump(m, open(sys.argv[2], "w"), indent=2)
PY
bash "$root/scripts/release-file-list.sh" "$work/release"
rm -rf "$out"
mv "$work/release" "$out"
rm -rf "$work"
