#!/usr/bin/env bash
# Builds both trees and runs every test: natively, then the Windows build
# under Wine. Ends with one line "N passed, M failed" over both runs and exits
# non-zero when any test failed.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)
logs=$root/build/test-logs
mkdir -p "$logs" 2>/dev/null || true

bash "$root/scripts/build.sh" all || { echo "build failed"; echo "0 passed, 1 failed"; exit 1; }
# The scratch folders of earlier runs: every run makes its own, and repeated
# runs would otherwise fill the disk (several GB each).
rm -rf "$root/build/native/testtmp" "$root/build/win/testtmp"

passed=0 failed=0 rc=0
run_tree() {
  local name=$1 dir=$2
  echo "=== tests: $name ==="
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 1200 2>&1 | tee "$logs/$name.log"
  local r=${PIPESTATUS[0]}
  [ "$r" -eq 0 ] || rc=1
  local line total nfail
  line=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$logs/$name.log" | tail -n 1)
  if [ -n "$line" ]; then
    nfail=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")
    total=$(sed -E 's/.* failed out of ([0-9]+).*/\1/' <<<"$line")
    passed=$((passed + total - nfail)); failed=$((failed + nfail))
  else
    failed=$((failed + 1)); rc=1
  fi
}
run_tree native "$root/build/native"
run_tree windows "$root/build/win"
# Leave no Wine server and no virtual X server of the test prefixes behind
# (scripts/wine-run.sh keeps each prefix's server for the whole run).
for p in "$root"/build/{win,native}/wineprefix "$root"/build/{win,native}/wineprefix-*; do
  [ -d "$p/dosdevices" ] && WINEPREFIX=$p wineserver -k 2>/dev/null || true
  [ -f "$p.xvfb.pid" ] && kill "$(cat "$p.xvfb.pid")" 2>/dev/null || true
done
echo "$passed passed, $failed failed"
exit $rc
