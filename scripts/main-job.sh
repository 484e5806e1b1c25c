#!/usr/bin/env bash
# The main job: builds both programs and shows what the setup does.
# (Grows into a complete install from the synthetic disc image.)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/build.sh" all
echo
echo "== Built programs =="
ls -l "$root/build/win/installer/GRIMHOLLOW.exe" "$root/build/win/setup/grimhollow-setup.exe" "$root/build/native/setup/grimhollow-setup"
echo
echo "== grimhollow-setup --help (native) =="
"$root/build/native/setup/grimhollow-setup" --help || true
echo
echo "== grimhollow-setup.exe --help (Windows build, under Wine) =="
"$root/scripts/wine-run.sh" "$root/build/win/setup/grimhollow-setup.exe" --help || true
