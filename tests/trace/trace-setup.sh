#!/usr/bin/env bash
# A full setup run from the demo release, natively, under strace: the
# compiler downloaded from a loopback HTTP server into an empty cache, the
# game data installed, update_check written. check_trace.py then checks the
# order of flushes and moves in the trace.
#   trace-setup.sh <grimhollow-setup> <demo release> <disc image> <compiler zip> <scratch folder>
# Exit 77 (skipped) when strace is missing, may not trace here, or the demo
# release was not made.
set -uo pipefail
setup=$1 release=$2 image=$3 zip=$4 scratch=$5
here=$(cd "$(dirname "$0")" && pwd)
skip() { echo "skipped: $*"; exit 77; }

command -v strace >/dev/null || skip "strace is not installed (Debian package strace)"
strace -qq -e trace=none true 2>/dev/null || skip "strace may not trace processes here (ptrace not permitted)"
[ -f "$release/setup/expected.json" ] || skip "no demo release in $release (it needs the Windows tree's demo runtime)"

rm -rf "$scratch" && mkdir -p "$scratch" || exit 1
root=$(cd "$scratch" && pwd -P)
cp -r "$release" "$root/release" && cp "$setup" "$root/release/setup/" || exit 1

# The archive's folder over loopback HTTP, on a port of the system's choosing.
python3 - "$(dirname "$zip")" "$root/http.port" <<'PY' &
import functools, http.server, sys
class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass
handler = functools.partial(Quiet, directory=sys.argv[1])
srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
open(sys.argv[2], "w").write(str(srv.server_address[1]))
srv.serve_forever()
PY
server=$!
trap 'kill $server 2>/dev/null' EXIT
for _ in $(seq 100); do [ -s "$root/http.port" ] && break; sleep 0.05; done
[ -s "$root/http.port" ] || { echo "the HTTP server did not start"; exit 1; }
url=http://127.0.0.1:$(cat "$root/http.port")/$(basename "$zip")

# Only the setup process itself is of interest: its children (translator,
# compiler, the game under Wine) are let go when they start their programs.
# (no program between strace and the setup: its start would end the trace)
export LOCALAPPDATA= HEARTHDOCK_DATA= USERPROFILE= USERNAME=
strace -f -b execve -y -qq -e signal=none -e trace=fsync,fdatasync,rename,renameat,renameat2 -o "$root/trace.txt" \
  "$root/release/setup/$(basename "$setup")" --disc "$image" --out "$root/game" --cache "$root/cache" \
  --install-data --update-check off --toolchain-url "$url" >"$root/setup.out" 2>&1
rc=$?
if [ $rc -ne 0 ] || ! grep -q "Done: GRIMHOLLOW is ready" "$root/setup.out"; then
  echo "the setup run failed (exit $rc):"
  tail -n 20 "$root/setup.out"
  exit 1
fi
python3 "$here/check_trace.py" setup "$root/trace.txt" --root "$root" --downloaded || exit 1
rm -rf "$scratch"
