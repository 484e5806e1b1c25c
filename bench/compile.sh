#!/usr/bin/env bash
# Parallel compile of the translated demo game: grimhollow-setup's own
# scheduler against ninja running the same compile commands, at -j 1, 2 and
# the core count, in one run (each pair measured RUNS times, default 3,
# alternating, medians compared). Goal: the setup within 1.05 x ninja at
# every -j.
#   bench/compile.sh            (after scripts/main-job.sh has built the demo)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
demo=$root/build/demo
setup=$demo/release/setup/grimhollow-setup
image=$demo/image/duskmire.gdi
zip=$root/build/native/demo/llvm-mingw-20261202-ucrt-x86_64-trim1.zip
[ -x "$setup" ] && [ -f "$image" ] || { echo "run scripts/main-job.sh first" >&2; exit 1; }
export WINEPREFIX=$demo/wineprefix WINEDEBUG=-all
b=$demo/bench-compile
rm -rf "$b"; mkdir -p "$b"
cores=$(nproc)
runs=${RUNS:-3}
median() { python3 -c "import statistics,sys; print(f'{statistics.median(map(float, sys.argv[1:])):.2f}')" "$@"; }
printf '%-6s %10s %10s %8s\n' jobs setup_s ninja_s ratio
for j in 1 2 "$cores"; do
 ts=() tn=()
 for _ in $(seq "$runs"); do
  # The setup: a full build whose object cache is empty (translation reused).
  rm -rf "$b/game" "$b/cache/obj"
  "$setup" --disc "$image" --out "$b/game" --cache "$b/cache" --disc-in-place --keep-cache \
    --toolchain "$zip" --jobs "$j" > "$b/setup-$j.txt" 2>&1 || { tail -5 "$b/setup-$j.txt"; exit 1; }
  # The boot check started Wine; end it before anything is timed again.
  wineserver -k 2>/dev/null || true
  t_setup=$(sed -n 's/.*compile: [0-9]* files (0 from the cache) in \([0-9.]*\) s.*/\1/p' "$b/game/logs/setup.log")
  # ninja: the same commands, taken from the setup's log, one edge each.
  work=$b/cache/work
  python3 - "$b/game/logs/setup.log" "$b/build.ninja" "$work" <<'PY'
import re, sys
cmds = [l[2:].rstrip("\n") for l in open(sys.argv[1]) if l.startswith("+ ") and " -c " in l]
with open(sys.argv[2], "w") as f:
    f.write("rule cc\n  command = cd %s && $cmd\n\n" % sys.argv[3])
    for i, c in enumerate(cmds):
        f.write("build out%d: cc\n  cmd = %s\n" % (i, c.replace("$", "$$")))
PY
  rm -f "$b/cache/obj/"*.tmp
  PATH="$b/cache/toolchain/llvm-mingw-20261202-ucrt-x86_64-trim1/bin:$PATH"
  s=$(date +%s.%N)
  ninja -C "$b" -f build.ninja -j "$j" > /dev/null
  e=$(date +%s.%N)
  t_ninja=$(python3 -c "print(f'{$e - $s:.2f}')")
  rm -f "$b/cache/obj/"*.tmp
  ts+=("$t_setup") tn+=("$t_ninja")
 done
 t_setup=$(median "${ts[@]}") t_ninja=$(median "${tn[@]}")
 printf '%-6s %10s %10s %8s\n' "$j" "$t_setup" "$t_ninja" "$(python3 -c "print(f'{$t_setup / $t_ninja:.3f}')")"
done
echo "goal: ratio <= 1.05"
