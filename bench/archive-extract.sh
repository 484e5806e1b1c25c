#!/usr/bin/env bash
# Extraction of the 1.2 GB synthetic image from a ZIP (deflate) and a 7z
# (LZMA2) the way the setup does it, next to `unzip` and `7zz x` (Debian's
# 7zip) of the same archives, in one hyperfine run. The archives are made
# once with 7zz and kept in <build>/bench-data.
#   bench/archive-extract.sh [native build folder]   (default build/native)
# Goal: each extraction within 1.1 x its tool.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
b=$(cd "${1:-$root/build/native}" && pwd)
data=$b/bench-data
mkdir -p "$data"
for tool in hyperfine unzip 7zz; do
  command -v $tool >/dev/null || { echo "archive-extract.sh: $tool is missing (bash scripts/install-packages.sh)" >&2; exit 1; }
done
GRIM_HOST_TOOLS=$b/tools bash "$root/tools/make-fixture-images.sh" --bench "$data"
src=$data/bench
files=$(cd "$src" && awk 'NR>1 && NF>=5 {print $5}' duskmire.gdi | tr '\n' ' ')
zip=$data/bench-deflate.zip
sz=$data/bench-lzma2.7z
# 7zz's default levels (deflate 5, LZMA2 5), on at most 8 threads.
[ -f "$zip" ] || (cd "$src" && 7zz a -bso0 -bsp0 -mmt=8 -tzip -mm=Deflate "$zip.tmp" duskmire.gdi $files && mv "$zip.tmp" "$zip")
[ -f "$sz" ] || (cd "$src" && 7zz a -bso0 -bsp0 -mmt=8 -t7z -m0=LZMA2 "$sz.tmp" duskmire.gdi $files && mv "$sz.tmp" "$sz")
ls -l "$zip" "$sz"
out=$data/extract-out
rm -rf "$out"
trap 'rm -rf "$out"' EXIT
x=$b/bench/bench_archive_extract
echo "cores: $(nproc)"
hyperfine --warmup 1 --runs 3 --prepare "rm -rf $out" --export-json "$data/archive-extract.json" \
  -n zip "$x $zip $out" \
  -n unzip "unzip -qq $zip -d $out" \
  -n 7z "$x $sz $out" \
  -n 7zz-x "7zz x -bso0 -bsp0 -o$out $sz" \
  -n 7zz-x-1thread "7zz x -bso0 -bsp0 -mmt=1 -o$out $sz"
python3 - "$data/archive-extract.json" "$(nproc)" <<'PY'
import json, sys
r = {x["command"]: x["median"] for x in json.load(open(sys.argv[1]))["results"]}
print(f"\nratios (median times, {sys.argv[2]} cores):")
print(f"  zip / unzip          = {r['zip'] / r['unzip']:.3f}   (goal <= 1.10)")
print(f"  7z  / 7zz x          = {r['7z'] / r['7zz-x']:.3f}   (goal <= 1.10)")
print(f"  7z  / 7zz x -mmt=1   = {r['7z'] / r['7zz-x-1thread']:.3f}")
PY
