#!/usr/bin/env bash
# Builds both trees: build/native (Linux: the setup driver, the core, tests,
# host tools) and build/win (Windows: GRIMHOLLOW.exe, grimhollow-setup.exe and
# the same tests), after installing what a fresh Debian 12 machine lacks.
#   scripts/build.sh [native|win|all]   (default all)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
what=${1:-all}
jobs=$(nproc)

bash "$root/scripts/install-packages.sh"

if [ "$what" = all ] || [ "$what" = native ]; then
  cmake -G Ninja -S "$root" -B "$root/build/native" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  ninja -C "$root/build/native" -j "$jobs"
fi
if [ "$what" = all ] || [ "$what" = win ]; then
  bash "$root/scripts/build-win-deps.sh" "$root/build/win-deps"
  cmake -G Ninja -S "$root" -B "$root/build/win" \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
    -DGRIM_WIN_DEPS="$root/build/win-deps/prefix" \
    -DGRIM_NATIVE_BUILD="$root/build/native" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  ninja -C "$root/build/win" -j "$jobs"
fi
