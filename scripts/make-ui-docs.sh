#!/usr/bin/env bash
# Redraws the installer pages shown in the README (docs/ui/*.png) with
# GRIMHOLLOW.exe --ui-shot under Wine, with the demonstration profile path
# (C:\Users\Player) in place of the Wine prefix's own account folder.
#   scripts/make-ui-docs.sh [windows build]   (default build/win)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
win=$(cd "${1:-$root/build/win}" && pwd)
export GRIM_WINEPREFIX=$win/wineprefix
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
winpath() { printf 'Z:%s' "$1" | tr / '\\'; }
# Wine takes LOCALAPPDATA from the prefix, not from a Linux parent: set it
# through the prefix's own shell.
# A run goes on past a picture it cannot write, prints "FAILED <file>" for
# it and ends with exit code 1: then nothing is copied.
# Two runs: the light and dark passes, then the high-contrast pass (drawn
# with the system's colours, which are Wine's default scheme here).
shots() {   # <output folder> [--ui-shot options...]
  local dir=$1 rc=0; shift
  mkdir -p "$dir"
  bash "$root/scripts/wine-run.sh" "$win/wineprefix/drive_c/windows/system32/cmd.exe" /c \
    "set LOCALAPPDATA=C:\\Users\\Player\\AppData\\Local&& $(winpath "$win/installer/GRIMHOLLOW.exe") --ui-shot $(winpath "$dir") $*" \
    >"$dir/run.log" 2>&1 || rc=$?
  tr -d '\r' <"$dir/run.log" >"$dir/run.txt"
  local wrote
  wrote=$(grep -c '^wrote ' "$dir/run.txt" || true)
  if [ "$rc" -ne 0 ] || grep -q '^FAILED ' "$dir/run.txt"; then
    grep '^FAILED ' "$dir/run.txt" >&2 || true
    echo "make-ui-docs.sh: GRIMHOLLOW.exe --ui-shot $* failed (exit code $rc, $wrote pictures written); docs/ui is unchanged" >&2
    exit 1
  fi
  echo "$wrote pictures drawn"
}
shots "$out/themes"
shots "$out/contrast" --ui-theme contrast
mkdir -p "$root/docs/ui"
for n in 1-disclaimer 2-options-fresh 2c-options-update 3-progress 3b-failed 4-finish 5-uninstall; do
  for t in light dark; do cp "$out/themes/$n-$t-96.png" "$root/docs/ui/"; done
  cp "$out/contrast/$n-contrast-96.png" "$root/docs/ui/"
done
echo "docs/ui: $(ls "$root/docs/ui" | wc -l) pictures"
