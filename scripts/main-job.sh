#!/usr/bin/env bash
# The main job: a complete install from the synthetic disc image, end to end.
#  1. builds both trees (native setup and tools; Windows programs and the
#     demo runtime);
#  2. makes the synthetic GD-ROM image and the demo release with its
#     expected.json (file list from --make-manifest, reference boot hashes
#     and official exe hash recorded by a --record-reference build);
#  3. serves the pinned compiler ZIP from a loopback HTTP server and runs
#     grimhollow-setup from the image to "Done: GRIMHOLLOW is ready" (its
#     download shows its amount lines);
#  4. shows the installed folder, build.json, and the game run once in its
#     test mode.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/build.sh" all

# Every Windows program of this job (the boot check of the built game among
# them) runs in a Wine prefix of its own, without debug output, through
# scripts/wine-run.sh (one Wine server for the whole job).
export WINEPREFIX=$root/build/demo/wineprefix WINEDEBUG=-all GRIM_WINEPREFIX=$root/build/demo/wineprefix
export GRIMHOLLOW_WINE=$root/scripts/wine-run.sh
native=$root/build/native
win=$root/build/win
demo=$root/build/demo
mkdir -p "$demo"
id=llvm-mingw-20261202-ucrt-x86_64-trim1
zip=$native/demo/$id.zip

echo
echo "== The synthetic disc image =="
rm -rf "$demo/image"
"$native/tools/grim-mkimage" --out "$demo/image" --name duskmire
image=$demo/image/duskmire.gdi
cat "$image"

echo
echo "== The demo release =="
echo "(expected.json: the image's file list, and the reference build's boot hashes and exe hash)"
bash "$root/scripts/make-demo-release.sh" "$native" "$win" "$image" "$demo/release"
setup=$demo/release/setup/grimhollow-setup
find "$demo/release" -maxdepth 3 | sed "s|$demo/||" | sort

echo
echo "== grimhollow-setup from the image to Done =="
rm -rf "$demo/install" "$demo/cache"
port_file=$demo/http.port
rm -f "$port_file"
python3 - "$native/demo" "$port_file" <<'PY' &
import functools, http.server, sys, threading
handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=sys.argv[1])
handler.log_message = lambda *a: None
srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
open(sys.argv[2], "w").write(str(srv.server_address[1]))
threading.Timer(900, srv.shutdown).start()   # stops by itself
srv.serve_forever()
PY
server=$!
# At the end: the HTTP server, and the Wine programs and the virtual X
# server that the job's Wine prefix keeps.
trap 'kill $server 2>/dev/null || true; wineserver -k 2>/dev/null || true
      [ -f "$WINEPREFIX.xvfb.pid" ] && kill "$(cat "$WINEPREFIX.xvfb.pid")" 2>/dev/null || true' EXIT
for _ in $(seq 50); do [ -s "$port_file" ] && break; sleep 0.1; done
url=http://127.0.0.1:$(cat "$port_file")/$id.zip
"$setup" --disc "$image" --out "$demo/install/game" --cache "$demo/cache" --install-data --keep-cache \
  --toolchain-url "$url" | tee "$demo/setup-output.txt" | grep -v '^progress .* Compiling the game (' || true
grep -q '^progress 1.000 Done: GRIMHOLLOW is ready' "$demo/setup-output.txt" || { echo "the install did not finish"; exit 1; }
grep -q '^progress [0-9.]* Downloading the compiler ([0-9]* of [0-9]* MB)$' "$demo/setup-output.txt" ||
  { echo "the compiler download showed no progress"; exit 1; }

echo
echo "== The installed game folder =="
(cd "$demo/install/game" && find . -type f | sort | xargs ls -l)
echo
echo "== build.json =="
cat "$demo/install/game/build.json"
echo
echo "== The game, run once in its test mode =="
check=$demo/test-run
rm -rf "$check"; mkdir -p "$check"
(cd "$check" && DUSKMIRE_WINDOW=0 DUSKMIRE_AUDIO=null DUSKMIRE_HASH_OUT="$check/hash.txt" \
   DUSKMIRE_LOG="$check/log.txt" DUSKMIRE_GDI="$demo/install/game/data/duskmire.ghd" \
   "$root/scripts/wine-run.sh" "$demo/install/game/duskmire.exe" "$demo/install/game/data/files/1ST_READ.BIN" \
   "$demo/install/game/data/duskmire.ghd")
cat "$check/hash.txt" "$check/log.txt"
echo
echo "== The same disc through GRIMHOLLOW.exe --headless (under Wine) =="
echo "(a Windows demo release: the real grimhollow-setup.exe with Windows stand-ins of"
echo " the release's Python and of the compiler, which Wine can start)"
bash "$root/scripts/make-win-release.sh" "$win" "$demo/image/duskmire.manifest.json" "$demo/win-release"
winpath() { printf 'Z:%s' "$1" | tr / '\\'; }
# (Installed-apps entry and shortcut inside the job's own Wine prefix)
rm -rf "$demo/win-install"
GRIMHOLLOW_TOOLCHAIN=$(winpath "$demo/win-release.compiler") \
GRIMTEST_LINK_GAME=$(winpath "$demo/win-release.compiler/game.exe") \
  "$root/scripts/wine-run.sh" "$demo/win-release/GRIMHOLLOW.exe" --headless --disc "$(winpath "$image")" \
  --install-dir "$(winpath "$demo/win-install")" --no-launch | tee "$demo/win-output.txt" | grep -v 'Compiling the game (' || true
grep -q '^ready' "$demo/win-output.txt" || { echo "the install through GRIMHOLLOW.exe did not finish"; exit 1; }
(cd "$demo/win-install" && find . -maxdepth 2 | sort)

echo
echo "Done: GRIMHOLLOW is ready in $demo/install/game"
