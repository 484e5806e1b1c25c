#!/usr/bin/env bash
# What the durable writes cost: full setup runs of the demo release
# (natively) and updates (GRIMHOLLOW.exe --apply-update under Wine), each
# measured RUNS times (default 5) with the flushes and without them
# (eatmydata turns fsync into nothing, in Wine's processes too), alternating;
# medians compared. The flushes are the product's own: no build setting or
# switch changes them. Also shows how many fsync calls a run makes, and for
# the update how many of them, and how much of their time, go to flushing
# the swapped-in release before its journal is removed.
#   bench/durable-writes.sh [all|setup|update]   (after scripts/main-job.sh and the Windows tree's build)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
demo=$root/build/demo
win=$root/build/win
setup=$demo/release/setup/grimhollow-setup
image=$demo/image/duskmire.gdi
zip=$root/build/native/demo/llvm-mingw-20261202-ucrt-x86_64-trim1.zip
[ -x "$setup" ] && [ -f "$image" ] || { echo "run scripts/main-job.sh first" >&2; exit 1; }
[ -f "$win/installer/GRIMHOLLOW.exe" ] || { echo "build the Windows tree first (scripts/build.sh win)" >&2; exit 1; }
command -v eatmydata >/dev/null || { echo "eatmydata is missing (scripts/install-packages.sh)" >&2; exit 1; }
runs=${RUNS:-5}
what=${1:-all}
case $what in all | setup | update) ;; *) echo "usage: durable-writes.sh [all|setup|update]" >&2; exit 2 ;; esac
b=$demo/bench-durable
rm -rf "$b"; mkdir -p "$b"
export WINEPREFIX=$demo/wineprefix GRIM_WINEPREFIX=$demo/wineprefix WINEDEBUG=-all
export GRIMHOLLOW_WINE=$root/scripts/wine-run.sh
median() { python3 -c "import statistics,sys; print(f'{statistics.median(map(float, sys.argv[1:])):.3f}')" "$@"; }
clock() { date +%s.%N; }
# fsync calls of one run (strace's -b execve: of the setup process alone).
fsyncs() { # strace options, command...
  local opts=$1; shift
  strace $opts -qq -e signal=none -e trace=fsync,fdatasync -o "$b/count.txt" "$@" >/dev/null 2>&1 || true
  grep -c -E '(fsync|fdatasync)\(' "$b/count.txt" || true; }
report() { # name with[] without[] count
  local name=$1 w=$2 wo=$3 n=$4
  python3 - "$name" "$w" "$wo" "$n" <<'PY'
import sys
name, w, wo, n = sys.argv[1], float(sys.argv[2]), float(sys.argv[3]), sys.argv[4]
print(f"{name:<28} {w:9.3f} {wo:9.3f} {w - wo:+9.3f} {w / wo:7.3f} {n:>7}")
PY
}

# One setup run: cold (empty cache: download-free unpack of the compiler,
# translation, compile, data install, install) or warm (only the install
# and the game data are new; the cache serves the rest).
setup_run() { # cold|warm [eatmydata]
  local kind=$1; shift
  rm -rf "$b/game"
  [ "$kind" = cold ] && rm -rf "$b/cache"
  "$@" "$setup" --disc "$image" --out "$b/game" --cache "$b/cache" --install-data --keep-cache \
    --toolchain "$zip" --update-check off >"$b/setup.txt" 2>&1 || { tail -5 "$b/setup.txt" >&2; exit 1; }
}

echo "cores: $(nproc); runs: $runs; file system: $(df -T "$b" | awk 'NR==2 {print $2}')"
printf '%-28s %9s %9s %9s %7s %7s\n' case flushed_s none_s added_s ratio fsyncs
[ "$what" = update ] || setup_run cold   # warm-up: Wine prefix and caches
for kind in cold warm; do
  [ "$what" = update ] && break
  tw=() to=()
  for _ in $(seq "$runs"); do
    t0=$(clock); setup_run "$kind"; t1=$(clock); tw+=("$(python3 -c "print($t1 - $t0)")")
    t0=$(clock); setup_run "$kind" eatmydata; t1=$(clock); to+=("$(python3 -c "print($t1 - $t0)")")
  done
  [ "$kind" = cold ] && rm -rf "$b/cache"
  rm -rf "$b/game"
  n=$(fsyncs "-f -b execve" "$setup" --disc "$image" --out "$b/game" --cache "$b/cache" --install-data --keep-cache \
    --toolchain "$zip" --update-check off)
  report "setup run, $kind cache" "$(median "${tw[@]}")" "$(median "${to[@]}")" "$n"
done
wineserver -k 2>/dev/null || true

[ "$what" = setup ] && exit 0

# Updates: an install of release A (the headless installer), then B applied
# over it again and again (each run backs up, rebuilds with the setup
# stand-in, swaps the release in and checks it).
winpath() { printf 'Z:%s' "${1//\//\\}"; }
rel() { # dir version
  mkdir -p "$1/setup"
  cp "$win/installer/GRIMHOLLOW.exe" "$1/"
  cp "$win/tests/helpers/test-setup.exe" "$1/setup/grimhollow-setup.exe"
  cp "$win/tests/helpers/test-game.exe" "$1/setup/fake-game.exe"
  printf '{"version": "%s", "toolchain": {"id": "llvm-mingw-test"}}\n' "$2" >"$1/setup/expected.json"
  printf 'GRIMHOLLOW.exe\r\nsetup\r\nREADME.md\r\n' >"$1/setup/package-files.txt"
  printf '# GRIMHOLLOW %s\n' "$2" >"$1/README.md"
}
rel "$b/A" 1.0.0; rel "$b/B" 2.0.0
mkdir -p "$b/lad" "$b/shortcuts"
export LOCALAPPDATA=$(winpath "$b/lad") GRIMHOLLOW_TEST_SHORTCUTS=$(winpath "$b/shortcuts") \
  GRIMHOLLOW_TEST_UNINSTALL_KEY='Software\GrimhollowBench' GRIMHOLLOW_TOOLCHAIN= HEARTHDOCK_DATA=
inst=$b/install
bash "$root/scripts/wine-run.sh" "$b/A/GRIMHOLLOW.exe" --headless --disc 'X:\Duskmire.gdi' \
  --install-dir "$(winpath "$inst")" --no-launch >"$b/install.txt" 2>&1 || { tail -5 "$b/install.txt" >&2; exit 1; }
apply() { # [eatmydata]
  rm -rf "$inst/update/staging"; mkdir -p "$inst/update"; cp -r "$b/B" "$inst/update/staging"
  "$@" bash "$root/scripts/wine-run.sh" "$inst/update/staging/GRIMHOLLOW.exe" --apply-update \
    --root "$(winpath "$inst")" --headless --no-launch >"$b/apply.txt" 2>&1 || { tail -5 "$b/apply.txt" >&2; exit 1; }
}
apply   # warm-up
tw=() to=()
for _ in $(seq "$runs"); do
  t0=$(clock); apply; t1=$(clock); tw+=("$(python3 -c "print($t1 - $t0)")")
  t0=$(clock); apply eatmydata; t1=$(clock); to+=("$(python3 -c "print($t1 - $t0)")")
done
rm -rf "$inst/update/staging"; mkdir -p "$inst/update"; cp -r "$b/B" "$inst/update/staging"
n=$(fsyncs "-f -y -T" bash "$root/scripts/wine-run.sh" "$inst/update/staging/GRIMHOLLOW.exe" --apply-update \
  --root "$(winpath "$inst")" --headless --no-launch)
report "update (Wine)" "$(median "${tw[@]}")" "$(median "${to[@]}")" "$n"
# The flushes of the swapped-in release in place (the install's top-level
# release entries, not their ".new" copies), from the same trace's -T times.
python3 - "$b/count.txt" "$(cd "$inst" && pwd -P)" <<'PY'
import re, sys
log, install = sys.argv[1], sys.argv[2]
entries = ("GRIMHOLLOW.exe", "setup", "README.md")
total = swapped = 0.0
n_all = n_swapped = 0
for line in open(log, errors="replace"):
    m = re.search(r'(?:fsync|fdatasync)\(\d+<([^>]*)>.*= 0 <([\d.]+)>', line)
    if not m:
        continue
    path, secs = re.sub(r"^.*/dosdevices/z:", "", m.group(1)), float(m.group(2))
    n_all += 1
    total += secs
    rel = path[len(install) + 1:] if path.startswith(install + "/") else None
    if rel and (rel in entries or rel.split("/")[0] == "setup"):
        n_swapped += 1
        swapped += secs
print(f"update: {n_swapped} of {n_all} fsync calls flush the swapped-in release, "
      f"{swapped:.3f} s of {total:.3f} s spent in fsync (traced run)")
PY
wineserver -k 2>/dev/null || true
