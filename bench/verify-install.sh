#!/usr/bin/env bash
# Disc verification and game data install on the 1.2 GB synthetic image,
# next to sha256sum and `openssl dgst -sha256` of the same bytes, in one run
# (hyperfine). OpenSSL is the hashing limit (Debian's sha256sum does not use
# the processor's SHA instructions). The CHD rows run with the CHD reader's
# decode-ahead workers off (GRIMHOLLOW_CHD_THREADS=0) and at their default.
# Goals: a full verification within 1.15 x one sha256sum pass (GDI and CHD)
# and, on 8 or more cores, the CHD verification within 1.5 x one openssl
# pass; the pack install within 1.15 x (two sha256sum passes + writing the
# bytes), and from the CHD within 1.5 x the install from the GDI.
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
# compiler stage (the --toolchain archive does not exist). $3: the CHD
# reader's worker setting (empty: its default).
run() {
  local env=
  [ -n "${3:-}" ] && env="GRIMHOLLOW_CHD_THREADS=$3 "
  echo "rm -rf $w; $env$rel/grimhollow-setup --disc $1 --out $w/game --cache $w/cache --keep-cache --toolchain $w/none.zip $2 >/dev/null; true"
}
cores=$(nproc)
echo "cores: $cores (the CHD reader's default: $((cores > 17 ? 16 : cores - 1)) workers)"
hyperfine --runs 3 --export-json "$data/verify-install.json" \
  -n sha256sum "sha256sum $track" \
  -n openssl "openssl dgst -sha256 $track" \
  -n write "cat $track > $data/copy.bin; sync $data/copy.bin; rm -f $data/copy.bin" \
  -n verify-gdi "$(run "$gdi" --disc-in-place)" \
  -n verify-chd-0 "$(run "$chd" --disc-in-place 0)" \
  -n verify-chd "$(run "$chd" --disc-in-place)" \
  -n verify+install "$(run "$gdi" --install-data)" \
  -n verify+install-chd-0 "$(run "$chd" --install-data 0)" \
  -n verify+install-chd "$(run "$chd" --install-data)"
python3 - "$data/verify-install.json" "$cores" <<'PY'
import json, sys
r = {x["command"]: x["median"] for x in json.load(open(sys.argv[1]))["results"]}
print(f"\nratios (median times, {sys.argv[2]} cores):")
for k in ("verify-gdi", "verify-chd-0", "verify-chd"):
    print(f"  {k:12s} / sha256sum              = {r[k] / r['sha256sum']:.3f}   (goal <= 1.15)")
for k in ("verify-gdi", "verify-chd-0", "verify-chd"):
    goal = "   (goal <= 1.50 on 8+ cores)" if k == "verify-chd" else ""
    print(f"  {k:12s} / openssl                = {r[k] / r['openssl']:.3f}{goal}")
inst = r["verify+install"] - r["verify-gdi"]
print(f"  install      / (2 x sha256sum + write) = {inst / (2 * r['sha256sum'] + r['write']):.3f}   (goal <= 1.15)")
for k in ("chd-0", "chd"):
    chd = r[f"verify+install-{k}"] - r[f"verify-{k}"]
    goal = "   (goal <= 1.50)" if k == "chd" else ""
    print(f"  install-{k:5s} / install from the GDI  = {chd / inst:.3f}{goal}")
PY
