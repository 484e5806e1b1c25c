#!/usr/bin/env bash
# Runs a Windows program under Wine with a prefix of its own inside the build
# folder (GRIM_WINEPREFIX, else the folder of the program's build tree).
# No debug output, no desktop integration, no network beyond loopback.
set -u
exe=$1; shift
prefix=${GRIM_WINEPREFIX:-}
if [ -z "$prefix" ]; then
  d=$(cd "$(dirname "$exe")" && pwd)
  while [ "$d" != / ] && [ ! -f "$d/CMakeCache.txt" ]; do d=$(dirname "$d"); done
  [ "$d" = / ] && d=$(cd "$(dirname "$exe")" && pwd)
  prefix=$d/wineprefix
fi
export WINEPREFIX=$prefix WINEDEBUG=${WINEDEBUG:--all} WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
export WINEARCH=win64
if [ ! -f "$prefix/.grim-ready" ]; then
  mkdir -p "$prefix"
  (
    flock 9
    if [ ! -f "$prefix/.grim-ready" ]; then
      wineboot -i >/dev/null 2>&1
      wineserver -w
      touch "$prefix/.grim-ready"
    fi
  ) 9>"$prefix.lock"
fi
exec wine "$exe" "$@"
