#!/usr/bin/env bash
# Updates under strace, through Wine: an install of release A (made by the
# headless installer, not traced) updated to release B with
# GRIMHOLLOW.exe --apply-update, once successfully and once rolled back (B's
# build is not ready). Wine turns FlushFileBuffers into fsync in the
# program's process and does the moves in the Wine server, so the server is
# started anew inside the trace (the prefix is this test's own).
# check_trace.py then checks the order of flushes and moves, and that the
# installing run flushes every file it swapped in before the journal goes.
#   trace-update-wine.sh <GRIMHOLLOW.exe> <test-setup.exe> <test-game.exe> <wine-run.sh> <prefix> <scratch folder>
# Exit 77 (skipped) when strace or Wine is missing or may not trace here.
set -uo pipefail
program=$1 setup=$2 game=$3 wine_run=$4 prefix=$5 scratch=$6
here=$(cd "$(dirname "$0")" && pwd)
skip() { echo "skipped: $*"; exit 77; }

command -v strace >/dev/null || skip "strace is not installed (Debian package strace)"
command -v wine >/dev/null || skip "Wine is not installed"
strace -qq -e trace=none true 2>/dev/null || skip "strace may not trace processes here (ptrace not permitted)"

rm -rf "$scratch" && mkdir -p "$scratch" || exit 1
root=$(cd "$scratch" && pwd -P)
win() { printf 'Z:%s' "${1//\//\\}"; }

export GRIM_WINEPREFIX=$prefix WINEPREFIX=$prefix WINEDEBUG=-all GRIM_WINESERVER_KEEP=0
# This prefix's Wine server and virtual X server go with the test.
trap 'wineserver -k 2>/dev/null; [ -f "$prefix.xvfb.pid" ] && kill "$(cat "$prefix.xvfb.pid")" 2>/dev/null' EXIT

# A release folder as unpacked: the program, the setup and game stand-ins,
# expected.json, the package list and the documents.
make_release() {
  local dir=$1 version=$2
  mkdir -p "$dir/setup" &&
    cp "$program" "$dir/GRIMHOLLOW.exe" &&
    cp "$setup" "$dir/setup/grimhollow-setup.exe" &&
    cp "$game" "$dir/setup/fake-game.exe" &&
    printf '{"version": "%s", "toolchain": {"id": "llvm-mingw-test"}}\n' "$version" >"$dir/setup/expected.json" &&
    printf '# release files\r\nGRIMHOLLOW.exe\r\nsetup\r\nREADME.md\r\n' >"$dir/setup/package-files.txt" &&
    printf '# GRIMHOLLOW %s\n' "$version" >"$dir/README.md" &&
    printf '## Before you install\n\nRead this.\n' >"$dir/DISCLAIMER.md"
}
make_release "$root/A" 1.0.0 && make_release "$root/B" 2.0.0 || exit 1
echo "release A" >>"$root/A/GRIMHOLLOW.exe"
install=$root/install
mkdir -p "$root/lad" "$root/shortcuts"
export LOCALAPPDATA=$(win "$root/lad") GRIMHOLLOW_TEST_SHORTCUTS=$(win "$root/shortcuts") \
  GRIMHOLLOW_TEST_UNINSTALL_KEY="Software\\GrimhollowTest\\trace-$$" \
  GRIMHOLLOW_TOOLCHAIN= HEARTHDOCK_DATA= GRIMTEST_SETUP_MODE= USERNAME=GrimTester USERPROFILE='C:\Users\GrimTester'

# The installer checks that the disc image is there; the stand-in setup reads none.
echo "not read by the stand-in" >"$root/Duskmire.gdi"
bash "$wine_run" "$root/A/GRIMHOLLOW.exe" --headless --disc "$(win "$root/Duskmire.gdi")" --install-dir "$(win "$install")" \
  --no-launch >"$root/install.out" 2>&1
[ -f "$install/game/build.json" ] || { echo "the install of release A failed:"; tail -n 20 "$root/install.out"; exit 1; }

# apply <name> <setup mode>: stages B and runs the update under strace.
apply() {
  local name=$1 mode=$2
  rm -rf "$install/update/staging" && mkdir -p "$install/update" && cp -r "$root/B" "$install/update/staging" || exit 1
  echo 2.0.0 >"$install/update/staging/.grimhollow-update"
  [ -n "$mode" ] && echo "$mode" >"$install/update/staging/setup/fake-setup-mode"
  wineserver -k 2>/dev/null
  wineserver -w
  timeout 600 strace -f -y -qq -e signal=none \
    -e trace=fsync,fdatasync,rename,renameat,renameat2,unlink,unlinkat -o "$root/$name.trace" \
    bash "$wine_run" "$install/update/staging/GRIMHOLLOW.exe" --apply-update --root "$(win "$install")" --headless \
    --no-launch >"$root/$name.out" 2>&1
}

failed=0
apply ok ""
if grep -q "^update ok 2.0.0" "$root/ok.out"; then
  python3 "$here/check_trace.py" update "$root/ok.trace" --root "$install" --no-folder-flush --expect-backups \
    --swapped GRIMHOLLOW.exe,setup,README.md,DISCLAIMER.md || failed=1
else
  echo "the update did not install:"; tail -n 20 "$root/ok.out"; failed=1
fi
apply rollback not-ready
if grep -q "^update failed: the installed version does not start" "$root/rollback.out" &&
  grep -q "restored game" "$root/rollback.out"; then
  python3 "$here/check_trace.py" update "$root/rollback.trace" --root "$install" --no-folder-flush --expect-backups \
    --expect-restores 1 || failed=1
else
  echo "the update was not rolled back:"; tail -n 20 "$root/rollback.out"; failed=1
fi
[ $failed -eq 0 ] && rm -rf "$scratch"
exit $failed
