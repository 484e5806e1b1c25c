#!/usr/bin/env bash
# Writes setup/release-files.txt of a release folder: every file of the
# release (the list itself left out) as "<sha256> <size> <path>", the path
# below the release with "/" separators, sorted. Run it last, once nothing
# in the release changes any more. An uninstall of a release unpacked and
# installed in place takes from the release's folders only the files this
# list names, unchanged, so the player's own files there stay.
#   scripts/release-file-list.sh <release folder>
set -euo pipefail
python3 - "$1" <<'PY'
import hashlib, os, sys
root = sys.argv[1]
own = os.path.join("setup", "release-files.txt")
rows = []
for folder, dirs, files in os.walk(root):
    dirs.sort()
    for name in sorted(files):
        path = os.path.join(folder, name)
        rel = os.path.relpath(path, root)
        if rel == own or os.path.islink(path):
            continue
        with open(path, "rb") as f:
            digest = hashlib.sha256(f.read()).hexdigest()
        rows.append((rel.replace(os.sep, "/"), digest, os.path.getsize(path)))
rows.sort()
with open(os.path.join(root, own), "w", newline="\n") as out:
    out.write("# GRIMHOLLOW release files: SHA-256, size in bytes, path below the release folder\n")
    for rel, digest, size in rows:
        out.write(f"{digest} {size} {rel}\n")
PY
