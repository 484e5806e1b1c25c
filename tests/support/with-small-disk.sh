#!/usr/bin/env bash
# Runs a Windows test program under Wine with a small drive to fill: a 4 MB
# tmpfs mounted on a fresh folder and mapped to the given drive letter of the
# program's Wine prefix (one letter per test, so that they may run at once),
# named to the program by GRIM_TEST_SMALL_DISK. Where mounting is not
# allowed the program runs without it, and its tests of a full disk skip with
# a message. The mount and the drive letter go when the program ends.
#   with-small-disk.sh <letter> <wine-run.sh> <program.exe> [arguments...]
set -u
letter=$1; wine_run=$2; exe=$3; shift 3
prefix=${GRIM_WINEPREFIX:-}
if [ -z "$prefix" ]; then
  d=$(cd "$(dirname "$exe")" && pwd)
  while [ "$d" != / ] && [ ! -f "$d/CMakeCache.txt" ]; do d=$(dirname "$d"); done
  prefix=$d/wineprefix
fi
# The prefix is made on first use by wine-run.sh.
[ -d "$prefix/dosdevices" ] || bash "$wine_run" "$exe" --gtest_list_tests >/dev/null 2>&1
mnt=$(mktemp -d "${TMPDIR:-/tmp}/grim-small-disk.XXXXXX")
drive="$prefix/dosdevices/${letter,,}:"
cleanup() {
  rm -f "$drive"
  umount -l "$mnt" 2>/dev/null
  rmdir "$mnt" 2>/dev/null
}
trap cleanup EXIT
trap 'exit 130' INT TERM
if mount -t tmpfs -o size=4m grimtest-small "$mnt" 2>/dev/null && [ -d "$prefix/dosdevices" ]; then
  ln -sfn "$mnt" "$drive"
  export GRIM_TEST_SMALL_DISK="${letter^^}:\\"
else
  echo "with-small-disk.sh: cannot mount a small tmpfs here (needs root): the full-disk tests skip" >&2
fi
bash "$wine_run" "$exe" "$@"
