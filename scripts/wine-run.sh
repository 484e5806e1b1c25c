#!/usr/bin/env bash
# Runs a Windows program under Wine with a prefix of its own inside the build
# folder (GRIM_WINEPREFIX, else <build tree>/wineprefix, the build tree being
# the nearest folder above the program with a CMakeCache.txt).
# No debug output, no desktop integration, no Mono/Gecko, no network beyond
# loopback. The prefix is made on first use, and served by one Wine server
# for the whole test run (see below).
#   wine-run.sh <program.exe> [arguments...]
set -u
if [ $# -lt 1 ]; then
  echo "usage: wine-run.sh <program.exe> [arguments...]" >&2
  exit 2
fi
exe=$1; shift
if [ ! -f "$exe" ]; then
  echo "wine-run.sh: no such program: $exe" >&2
  exit 127
fi
prefix=${GRIM_WINEPREFIX:-}
if [ -z "$prefix" ]; then
  d=$(cd "$(dirname "$exe")" && pwd)
  while [ "$d" != / ] && [ ! -f "$d/CMakeCache.txt" ]; do d=$(dirname "$d"); done
  [ "$d" = / ] && d=$(cd "$(dirname "$exe")" && pwd)
  prefix=$d/wineprefix
fi
export WINEPREFIX=$prefix WINEDEBUG=${WINEDEBUG:--all} WINEARCH=win64
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"

# The prefix's Wine server and the session it holds. Plain `wineserver`
# (Debian's wrapper runs it with -p0) shuts down as soon as the prefix's last
# program ends, and a program that starts while it is going fails ("a wine
# server seems to be running, but I cannot connect to it"); every new
# session also runs wineboot --init in the process group of its first
# program, where a test that kills that group kills the boot, and later
# starts wait for it for minutes. So one persistent server (-p overrides the
# wrapper's -p0) serves the prefix for a whole test run, until
# `wineserver -k` (scripts/test.sh and the main job end it), and its session
# is started here: the prefix is made on first use, once, and each new
# server's session booted, under a lock and in a session of its own (setsid),
# never inside the job of the program that asked for it. Parallel `ctest -j`
# runs wait for that one boot instead of racing.
# GRIM_WINESERVER_KEEP=0: no server is kept; the program's own start makes
# one that ends with the prefix's last program (a trace that must see the
# server start and end inside it).
keep=${GRIM_WINESERVER_KEEP:-1}
prefix_session() {
  flock 9
  if [ ! -f "$prefix/.grim-ready" ]; then
    # A prefix left half-made by an interrupted first run of ours is made
    # anew (its server ended first); a prefix that someone else made is only
    # updated, never removed.
    if [ -f "$prefix/.grim-booting" ]; then
      wineserver -k </dev/null >/dev/null 2>&1 9>&-
      rm -rf "$prefix"
    fi
    mkdir -p "$prefix"
    [ -f "$prefix/system.reg" ] || touch "$prefix/.grim-booting"
    if ! wineboot -i </dev/null >"$prefix.boot.log" 2>&1 9>&- || ! wineserver -w 9>&-; then
      echo "wine-run.sh: wineboot failed for $prefix (see $prefix.boot.log)" >&2
      exit 1
    fi
    # In a prefix of our own, a crashing program ends with its exception
    # code, as on Windows without a debugger, instead of starting winedbg,
    # which keeps the program (and a test waiting for it) alive for ever.
    if [ -f "$prefix/.grim-booting" ]; then
      wine reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Debugger /t REG_SZ /d false /f \
        </dev/null >>"$prefix.boot.log" 2>&1 9>&- && wineserver -w 9>&- || true
    fi
    touch "$prefix/.grim-ready"
    rm -f "$prefix/.grim-booting"
  fi
  [ "$keep" = 0 ] && return 0
  # Exit status 0: a new server was started; 2: one is running already.
  wineserver -p </dev/null >/dev/null 2>&1 9>&-
  case $? in
    0) # Its session's first program (which runs wineboot --init and waits
       # for it) is this one. It hands no window to a window manager: the
       # virtual X server has none, and Wine would wait up to 2 s for one
       # each time a window is shown or hidden (Wine draws the frames).
       if ! wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /t REG_SZ /d N /f \
         </dev/null >>"$prefix.boot.log" 2>&1 9>&-; then
         echo "wine-run.sh: the Wine session of $prefix did not start (see $prefix.boot.log)" >&2
         exit 1
       fi ;;
    2) ;;
    *) echo "wine-run.sh: cannot start the Wine server of $prefix" >&2
       exit 1 ;;
  esac
}
mkdir -p "$(dirname "$prefix")"
export prefix keep
setsid -w bash -c "$(declare -f prefix_session); prefix_session" </dev/null 9>"$prefix.lock" || exit 1
# Windows with windows need an X server: without a DISPLAY, a virtual one
# of this prefix (Xvfb, its display number derived from the prefix path) is
# started once and kept, like the Wine server; scripts/test.sh ends it.
if [ -z "${DISPLAY:-}" ] && command -v Xvfb >/dev/null; then
  n=$(( 100 + $(printf '%s' "$prefix" | cksum | cut -d' ' -f1) % 800 ))
  (
    flock 9
    if ! { [ -S /tmp/.X11-unix/X$n ] && [ -f "$prefix.xvfb.pid" ] && kill -0 "$(cat "$prefix.xvfb.pid")" 2>/dev/null; }; then
      rm -f /tmp/.X11-unix/X$n /tmp/.X$n-lock
      # (without the lock's descriptor, which it would otherwise hold forever)
      setsid Xvfb :$n -screen 0 2400x1800x24 -nolisten tcp </dev/null >"$prefix.xvfb.log" 2>&1 9>&- &
      echo $! >"$prefix.xvfb.pid"
      for _ in $(seq 100); do [ -S /tmp/.X11-unix/X$n ] && break; sleep 0.05; done
    fi
  ) 9>"$prefix.xvfb.lk"
  export DISPLAY=:$n
fi
# The desktop process (explorer.exe /desktop), other helpers and, without a
# kept server, the Wine server itself are started by the first programs of a
# prefix and inherit their standard handles; they outlive the program by
# seconds or until the prefix goes idle. A reader of this script's output (ctest, a test reading a
# program's output) would wait for all of them. So the program writes to
# files of its own, relayed to our output while it runs and to its end once
# it exits; the helpers hold only those files. When standard output and
# error are one pipe or file, one file keeps their order.
[ "$keep" = 0 ] && { wineserver </dev/null >/dev/null 2>&1 || true; }
# (beside the prefix, so that what a killed run leaves stays in the build tree)
mkdir -p "$prefix.runs" && relay=$(mktemp -d "$prefix.runs/run.XXXXXX") || exit 1
wpid=
cleanup() {
  [ -n "$wpid" ] && kill "$wpid" 2>/dev/null
  rm -rf "$relay"
}
trap 'cleanup; exit 130' INT
trap 'cleanup; exit 143' TERM
trap cleanup EXIT
: >"$relay/out"
exec 8<&0
if [ /proc/self/fd/1 -ef /proc/self/fd/2 ]; then
  wine "$exe" "$@" <&8 >"$relay/out" 2>&1 8<&- 9>&- &
  wpid=$!
  tail -s 0.05 --pid=$wpid -c +1 -f "$relay/out" 8<&- &
  tails=$!
else
  : >"$relay/err"
  wine "$exe" "$@" <&8 >"$relay/out" 2>"$relay/err" 8<&- 9>&- &
  wpid=$!
  tail -s 0.05 --pid=$wpid -c +1 -f "$relay/out" 8<&- &
  tails=$!
  tail -s 0.05 --pid=$wpid -c +1 -f "$relay/err" >&2 8<&- &
  tails="$tails $!"
fi
exec 8<&-
wait "$wpid"
rc=$?
wpid=
# (tail ends on its own within its poll interval once the program is gone)
wait $tails
exit $rc
