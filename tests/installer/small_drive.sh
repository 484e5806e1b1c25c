#!/usr/bin/env bash
# A 1 MB file system for the full-disk tests: small_drive.sh mount|umount
# <folder>. Where mounting is not allowed (no root, no capability) the folder
# is left absent and the tests that need it skip.
set -u
what=$1
dir=$2
case $what in
  mount)
    mountpoint -q "$dir" 2>/dev/null && exit 0
    mkdir -p "$dir"
    if ! mount -t tmpfs -o size=1m tmpfs "$dir" 2>/dev/null; then
      rmdir "$dir"
      echo "small_drive: cannot mount a tmpfs here; the full-disk tests skip"
    fi
    ;;
  umount)
    if mountpoint -q "$dir" 2>/dev/null; then umount "$dir" && rmdir "$dir"; fi
    ;;
esac
exit 0
