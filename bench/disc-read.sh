#!/usr/bin/env bash
# Sequential read throughput of the disc layer on the 1.2 GB synthetic image,
# next to `cat` of the same track files and `chdman extractcd` of the same
# CHD, measured in one run with hyperfine.
#   bench/disc-read.sh [native build folder]   (default build/native)
# Goals: GDI and pack reads within 1.1 x cat; the CHD read no slower than
# chdman extractcd. The pack's cooked read (what the built game does) is shown
# beside them without a goal of its own.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
b=$(cd "${1:-$root/build/native}" && pwd)
data=$b/bench-data
mkdir -p "$data"
command -v hyperfine >/dev/null || apt-get install -y hyperfine
# The 1.2 GB image (bench/duskmire.gdi), its chdman CHD (chd/bench.chd) and its pack.
GRIM_HOST_TOOLS=$b/tools bash "$root/tools/make-fixture-images.sh" --bench-chd "$data"
gdi=$data/bench/duskmire.gdi
chd=$data/chd/bench.chd
pack=$data/bench.ghd
[ -f "$pack" ] || "$b/bench/bench_disc_read" "$gdi" --write-pack "$pack"
tracks=$(awk 'NR>1 && NF>=5 {print "'"$data/bench"'/" $5}' "$gdi" | tr '\n' ' ')
out=$(mktemp -d /dev/shm/grim-bench.XXXXXX)
trap 'rm -rf "$out"' EXIT
r=$b/bench/bench_disc_read
hyperfine --warmup 1 --runs 3 --export-json "$data/disc-read.json" \
  -n cat "cat $tracks > /dev/null" \
  -n gdi-raw "$r $gdi raw" \
  -n gdi-cooked "$r $gdi cooked" \
  -n pack-raw "$r $pack raw" \
  -n pack-cooked "$r $pack cooked" \
  -n chd-raw "$r $chd raw" \
  -n chdman-extractcd "chdman extractcd -f -i $chd -o $out/x.cue -ob $out/x.bin"
python3 - "$data/disc-read.json" <<'PY'
import json, sys
r = {x["command"]: x["median"] for x in json.load(open(sys.argv[1]))["results"]}
print("\nratios (median times):")
for k in ("gdi-raw", "gdi-cooked", "pack-raw"):
    print(f"  {k:12s} / cat              = {r[k] / r['cat']:.3f}   (goal <= 1.10)")
print(f"  {'pack-cooked':12s} / cat              = {r['pack-cooked'] / r['cat']:.3f}")
print(f"  chd-raw      / chdman extractcd = {r['chd-raw'] / r['chdman-extractcd']:.3f}   (goal <= 1.00)")
PY
