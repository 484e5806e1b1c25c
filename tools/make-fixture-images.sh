#!/usr/bin/env bash
# make-fixture-images.sh [--bench] [--bench-chd] <outdir>
# Makes the standard set of synthetic disc images for the tests (layout in
# tools/README.md). Every folder carries a .stamp with the key of the tool,
# this script and the options it was made with; up-to-date folders are
# skipped, so running it again is cheap. Runs of several test trees at once
# are serialised by a lock in <outdir>.
#
# grim-mkimage is found as $GRIM_MKIMAGE, else $GRIM_HOST_TOOLS/grim-mkimage.
# GRIM_NO_CHD=1 skips the CHD files.
set -euo pipefail

bench=0
bench_chd=0
out=
while [ $# -gt 0 ]; do
  case $1 in
    --bench) bench=1 ;;
    --bench-chd) bench=1; bench_chd=1 ;;
    -*) echo "make-fixture-images.sh: unknown option $1" >&2; exit 2 ;;
    *) [ -z "$out" ] || { echo "make-fixture-images.sh: one output folder only" >&2; exit 2; }; out=$1 ;;
  esac
  shift
done
if [ -z "$out" ]; then
  echo "usage: make-fixture-images.sh [--bench] [--bench-chd] <outdir>" >&2
  exit 2
fi

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
mkimage=${GRIM_MKIMAGE:-${GRIM_HOST_TOOLS:+$GRIM_HOST_TOOLS/grim-mkimage}}
if [ -z "$mkimage" ] || [ ! -x "$mkimage" ]; then
  echo "make-fixture-images.sh: grim-mkimage not found (build the grim-mkimage target; set GRIM_HOST_TOOLS or GRIM_MKIMAGE)" >&2
  exit 1
fi
want_chd=1
[ "${GRIM_NO_CHD:-0}" = 1 ] && want_chd=0
if [ $want_chd = 1 ] && ! command -v chdman >/dev/null; then
  echo "make-fixture-images.sh: chdman not found (Debian package mame-tools; GRIM_NO_CHD=1 skips the CHD files)" >&2
  exit 1
fi

mkdir -p "$out"
out=$(cd "$out" && pwd)
exec 9>"$out/.lock"
flock 9

tool_key=$( { sha256sum "$mkimage" "${BASH_SOURCE[0]}" "$here/make-chd.sh" | cut -c1-64; chdman --help 2>/dev/null | head -1 || true; } | sha256sum | cut -c1-64)

key_of() { printf '%s\n' "$tool_key" "$@" | sha256sum | cut -c1-64; }
up_to_date() { [ -f "$1" ] && [ "$(cat "$1")" = "$2" ]; }

# image <folder> <grim-mkimage options...>
image() {
  local dir=$1
  shift
  local key
  key=$(key_of "$@")
  if up_to_date "$out/$dir/.stamp" "$key" && [ -f "$out/$dir/duskmire.files.txt" ]; then
    return
  fi
  echo "making $dir"
  rm -rf "$out/$dir.tmp" "$out/$dir"
  "$mkimage" --out "$out/$dir.tmp" "$@"
  echo "$key" >"$out/$dir.tmp/.stamp"
  mv "$out/$dir.tmp" "$out/$dir"
}

# chd <name> <sheet relative to out> <codec>: chd/<name>.chd
chd() {
  local name=$1 sheet=$2 codec=$3
  local key
  key=$(key_of chd "$sheet" "$codec" "$(cat "$out/$(dirname "$sheet")/.stamp")")
  mkdir -p "$out/chd"
  if [ -f "$out/chd/$name.chd" ] && up_to_date "$out/chd/.$name.stamp" "$key"; then
    return
  fi
  echo "making chd/$name.chd"
  rm -f "$out/chd/.$name.stamp"
  local tmp="$out/chd/.tmp-$name"
  rm -rf "$tmp"
  bash "$here/make-chd.sh" "$out/$sheet" "$tmp" "$codec"
  mv -f "$tmp/"*.chd "$out/chd/$name.chd"
  rm -rf "$tmp"
  echo "$key" >"$out/chd/.$name.stamp"
}

if [ $bench = 1 ]; then
  image bench --format gdi --size bench
  if [ $bench_chd = 1 ]; then chd bench bench/duskmire.gdi default; fi
  exit 0
fi

image gdi --format gdi
image cue --format cue
image cue-onebin --format cue-onebin
image gdi-quoted --format gdi --gdi-quoted
image gdi-2048 --format gdi,cue --data-format mode1-2048
image cue-mode2 --format gdi,cue --data-format mode2
image cue-2336 --format gdi,cue --data-format mode2-2336
image other-product --format gdi --product T-51208N
image other-version --format gdi --version V1.000
for d in byte truncate extra-file dup-entry; do
  image "damage-$d" --format gdi --damage "$d"
done
for v in two-names low-copy low-extra zero-palette one-colour two-valid no-name; do
  image "icon-$v" --format gdi --icon-variant "$v"
done

# The boot program alone for every icon variant, with what the icon search
# must answer (boot/<variant>.txt: "icon 0x..." or "icon none: <text>").
boot_key=$(key_of boot)
if ! up_to_date "$out/boot/.stamp" "$boot_key"; then
  echo "making boot"
  rm -rf "$out/boot.tmp" "$out/boot"
  mkdir -p "$out/boot.tmp"
  for v in normal two-names low-copy low-extra zero-palette one-colour two-valid no-name; do
    "$mkimage" --boot-only "$out/boot.tmp/$v.bin" --icon-variant "$v" >"$out/boot.tmp/$v.txt"
  done
  echo "$boot_key" >"$out/boot.tmp/.stamp"
  mv "$out/boot.tmp" "$out/boot"
fi

if [ $want_chd = 1 ]; then
  for c in cdlz cdzl cdfl none default; do
    chd "duskmire-$c" gdi/duskmire.gdi "$c"
  done
  chd duskmire-cue cue/duskmire.cue default
  chd duskmire-onebin cue-onebin/duskmire-onebin.cue default
  chd mode1-2048 gdi-2048/duskmire.cue default
  chd mode2 cue-mode2/duskmire.cue default
  chd mode2-2336 cue-2336/duskmire.cue default
  chd other-version other-version/duskmire.gdi default
  chd damage-byte damage-byte/duskmire.gdi default
fi
echo "fixture images are in $out"
