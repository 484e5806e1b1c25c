#!/usr/bin/env bash
# Sequential read throughput of the disc layer on the 1.2 GB synthetic image,
# next to `cat`, `sha256sum` and `openssl dgst -sha256` of the same track
# files and `chdman extractcd` of the same CHD, measured in one run with
# hyperfine. The CHD rows run with the CHD reader's decode-ahead workers off
# (GRIMHOLLOW_CHD_THREADS=0) and at their default count, on all the cores
# this script may use and on two of them (taskset), with the peak memory of
# each.
#   bench/disc-read.sh [native build folder]   (default build/native)
# Goals: GDI and pack reads within 1.1 x cat; the CHD read no slower than
# chdman extractcd; on two cores the default no slower than 0 workers. The
# pack's cooked read (what the built game does) is shown beside them without
# a goal of its own.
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
cores=$(nproc)
echo "cores: $cores (the CHD reader's default: $((cores > 17 ? 16 : cores - 1)) workers)"
two=()
if [ "$cores" -ge 2 ]; then
  cpus=$(python3 -c "import os; print(','.join(map(str, sorted(os.sched_getaffinity(0))[:2])))")
  two=(-n chd-raw-2cores-0 "GRIMHOLLOW_CHD_THREADS=0 taskset -c $cpus $r $chd raw"
       -n chd-raw-2cores "taskset -c $cpus $r $chd raw")
fi
hyperfine --warmup 1 --runs 3 --export-json "$data/disc-read.json" \
  -n cat "cat $tracks > /dev/null" \
  -n sha256sum "sha256sum $tracks" \
  -n openssl "openssl dgst -sha256 $tracks" \
  -n gdi-raw "$r $gdi raw" \
  -n gdi-cooked "$r $gdi cooked" \
  -n pack-raw "$r $pack raw" \
  -n pack-cooked "$r $pack cooked" \
  -n chd-raw-0 "GRIMHOLLOW_CHD_THREADS=0 $r $chd raw" \
  -n chd-raw "$r $chd raw" \
  "${two[@]}" \
  -n chdman-extractcd "chdman extractcd -f -i $chd -o $out/x.cue -ob $out/x.bin"
# Peak resident memory of the CHD reads: what the workers add.
rss() { /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -1; }
rss0=$(GRIMHOLLOW_CHD_THREADS=0 rss "$r" "$chd" raw)
rssn=$(rss "$r" "$chd" raw)
python3 - "$data/disc-read.json" "$cores" "$rss0" "$rssn" <<'PY'
import json, sys
r = {x["command"]: x["median"] for x in json.load(open(sys.argv[1]))["results"]}
print(f"\nratios (median times, {sys.argv[2]} cores):")
for k in ("gdi-raw", "gdi-cooked", "pack-raw"):
    print(f"  {k:16s} / cat              = {r[k] / r['cat']:.3f}   (goal <= 1.10)")
print(f"  {'pack-cooked':16s} / cat              = {r['pack-cooked'] / r['cat']:.3f}")
for k in ("sha256sum", "chd-raw-0", "chd-raw"):
    print(f"  {k:16s} / openssl          = {r[k] / r['openssl']:.3f}")
for k in ("chd-raw-0", "chd-raw"):
    goal = "   (goal <= 1.00)" if k == "chd-raw" else ""
    print(f"  {k:16s} / chdman extractcd = {r[k] / r['chdman-extractcd']:.3f}{goal}")
print(f"  {'chd-raw':16s} / chd-raw-0        = {r['chd-raw'] / r['chd-raw-0']:.3f}")
if "chd-raw-2cores" in r:
    print(f"  {'chd-raw-2cores':16s} / 0 workers        = {r['chd-raw-2cores'] / r['chd-raw-2cores-0']:.3f}   (goal <= 1.00)")
rss0, rssn = int(sys.argv[3]), int(sys.argv[4])
print(f"peak memory of chd-raw: {rss0 / 1024:.1f} MiB with 0 workers, {rssn / 1024:.1f} MiB with the default "
      f"({(rssn - rss0) / 1024:.1f} MiB more; goal < 64)")
PY
