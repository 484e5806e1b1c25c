#!/usr/bin/env bash
# The README of a release: the player's guide (docs/PLAYING.md) with the
# pictures it shows, which go into the release's docs folder.
#   scripts/release-readme.sh <release folder>
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=$1
mkdir -p "$out/docs"
sed 's|](ui/|](docs/|g' "$root/docs/PLAYING.md" > "$out/README.md"
grep -o '](ui/[^)]*)' "$root/docs/PLAYING.md" | sed 's|^](ui/||; s|)$||' | sort -u | while read -r png; do
  cp "$root/docs/ui/$png" "$out/docs/$png"
done
