#!/usr/bin/env bash
# Disc verification and game data install on the 1.2 GB synthetic image,
# next to sha256sum of the same bytes, in one run (hyperfine).
# Goals: a full verification within 1.15 x one sha256sum pass (GDI and CHD);
# the pack install within 1.15 x (two sha256sum passes + writing the bytes).
#   bench/verify-install.sh [native build folder]   (default build/native)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
b=$(cd "${1:-$root/build/native}" && pwd)
data=$b/bench-data
command -v hyperfine >/dev/null || apt-get install -y hyperfine
GRIM_HOST_TOOLS=$b/tools bash "$root/tools/make-fixture-images.sh" --bench-chd "$data"
gdi=$data/bench/duskmire.gdi
chd=$data/chd/bench.chd
rel=$data/release
mkdir -p "$rel"
cp "$b/setup/grimhollow-setup" "$rel/"
python3 - "$data/bench/duskmire.manifest.json" "$rel/expected.json" <<'PY'
import json, sys
m = json.load(open(sys.argv[1])); m["version"] = "bench"
json.dump(m, open(sys.argv[2], "w"))
PY
track=$data/bench/track03.bin
w=$data/run
# Each setup run verifies, (optionally) installs the pack, then stops at the
# compiler stage (the --toolchain archive does not exist).
run() { echo "rm -rf $w; $rel/grimhollow-setup --disc $1 --out $w/game --cache $w/cache --keep-cache --toolchain $w/none.zip $2 >/dev/null; true"; }
hyperfine --runs 2 --export-json "$data/verify-install.json" \
  -n sha256sum "sha256sum $track" \
  -n write "cat $track > $data/copy.bin; sync $data/copy.bin; rm -f $data/copy.bin" \
  -n verify-gdi "$(run "$gdi" --disc-in-place)" \
  -n verify-chd "$(run "$chd" --disc-in-place)" \
  -n verify+install "$(run "$gdi" --install-data)"
python3 - "$data/verify-install.json" <<'PY'
import json, sys
r = {x["command"]: x["median"] for x in json.load(open(sys.argv[1]))["results"]}
print("\nratios (median times):")
for k in ("verify-gdi", "verify-chd"):
    print(f"  {k:10s} / sha256sum              = {r[k] / r['sha256sum']:.3f}   (goal <= 1.15)")
inst = r["verify+install"] - r["verify-gdi"]
print(f"  install    / (2 x sha256sum + write) = {inst / (2 * r['sha256sum'] + r['write']):.3f}   (goal <= 1.15)")
PY
