#!/usr/bin/env bash
# Test input of the CHD reader: a small GDI (make_gdi.py) and CHD files made
# from it by chdman, one per codec set, plus a few raw-image CHDs with the
# generic codecs and a child CHD that needs its parent.
# Quick on a second run: everything is remade only when these scripts change.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=${1:-${GRIM_FIXTURES:?}/chd}
mkdir -p "$out"
stamp=$(cat "$here/make_gdi.py" "$here/make_fixtures.sh" | sha256sum | cut -c1-16)
if [ -f "$out/.stamp" ] && [ "$(cat "$out/.stamp")" = "$stamp" ]; then
  exit 0
fi
rm -f "$out/.stamp"
python3 "$here/make_gdi.py" "$out"
cd "$out"
# chdman's progress lines are kept out of the test log unless it fails.
run() {
  "$@" > chdman.log 2>&1 || { tr '\r' '\n' < chdman.log >&2; echo "failed: $*" >&2; exit 1; }
}
cd_chd() {  # name, codec option...
  local name=$1; shift
  run chdman createcd -f -i disc.gdi -o "$name.tmp" "$@"
  mv -f "$name.tmp" "$name"
}
cd_chd default.chd
cd_chd cdlz.chd -c cdlz
cd_chd cdzl.chd -c cdzl
cd_chd cdfl.chd -c cdfl
cd_chd none.chd -c none
# A difference file against default.chd: it cannot be read without it.
run chdman createcd -f -i disc.gdi -o child.tmp -op default.chd
mv -f child.tmp child.chd
# Generic codecs over a raw image (hunks of two sectors' bytes).
for c in zlib lzma flac; do
  run chdman createraw -f -i track02.raw -o "raw_$c.tmp" -hs 4704 -us 588 -c "$c"
  mv -f "raw_$c.tmp" "raw_$c.chd"
done
rm -f chdman.log
echo "$stamp" > .stamp
