#!/usr/bin/env bash
# make-chd.sh <sheet.gdi|sheet.cue> <outdir> [codec ...]
# Runs chdman createcd over one GDI or CUE sheet once per codec and writes
# <outdir>/<sheet base name>-<codec>.chd. Codecs: cdlz, cdzl, cdfl, none and
# default (chdman's own choice, cdlz+cdzl+cdfl); without codecs, all five.
# Each CHD is written under a temporary name and then moved into place.
set -euo pipefail

if [ $# -lt 2 ]; then
  echo "usage: make-chd.sh <sheet.gdi|sheet.cue> <outdir> [cdlz|cdzl|cdfl|none|default ...]" >&2
  exit 2
fi
sheet=$1
outdir=$2
shift 2
codecs=("$@")
[ ${#codecs[@]} -gt 0 ] || codecs=(cdlz cdzl cdfl none default)

command -v chdman >/dev/null || { echo "make-chd.sh: chdman not found (Debian package mame-tools)" >&2; exit 1; }
[ -f "$sheet" ] || { echo "make-chd.sh: no such sheet: $sheet" >&2; exit 2; }
mkdir -p "$outdir"
base=$(basename "$sheet")
base=${base%.*}

for c in "${codecs[@]}"; do
  case $c in
    cdlz|cdzl|cdfl|none) opt=(-c "$c") ;;
    default) opt=() ;;
    *) echo "make-chd.sh: unknown codec $c (cdlz, cdzl, cdfl, none, default)" >&2; exit 2 ;;
  esac
  out="$outdir/$base-$c.chd"
  tmp="$outdir/.$base-$c.tmp.chd"
  rm -f "$tmp"
  if ! chdman createcd -f "${opt[@]}" -i "$sheet" -o "$tmp" >"$tmp.log" 2>&1; then
    tr '\r' '\n' <"$tmp.log" | tail -5 >&2
    rm -f "$tmp" "$tmp.log"
    echo "make-chd.sh: chdman failed for $sheet ($c)" >&2
    exit 1
  fi
  rm -f "$tmp.log"
  mv -f "$tmp" "$out"
done
