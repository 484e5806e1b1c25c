#!/usr/bin/env bash
# Installs the Debian 12 packages that building and testing both trees needs
# (native toolchain and libraries, mingw-w64, Wine and Xvfb, chdman, clang for
# the fuzzers and the pinned-compiler stand-in, benchmark, fixture and trace
# tools).
# Quick when everything is there: asks dpkg first, and runs apt-get (update
# included) only for what is missing. Needs root (or sudo) only then.
# Recommends are installed too: Wine draws with them (X extensions, fonts).
set -euo pipefail

packages=(
  build-essential g++ cmake ninja-build pkg-config
  mingw-w64 g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
  libz-mingw-w64-dev
  wine wine64 xvfb xauth
  mame-tools
  zlib1g-dev liblzma-dev libzstd-dev libflac-dev libminizip-dev libdeflate-dev libarchive-dev
  libssl-dev libcurl4-openssl-dev
  libgtest-dev googletest
  clang lld llvm libclang-rt-14-dev
  dpkg-dev xz-utils bzip2
  hyperfine python3 imagemagick unzip 7zip
  strace eatmydata
)

# One dpkg-query for all: the installed ones, then the rest is missing.
installed=$(dpkg-query -W -f='${Package} ${Status}\n' "${packages[@]}" 2>/dev/null |
  awk '$2 == "install" && $4 == "installed" { print $1 }' | sed 's/:.*//' || true)
missing=()
for p in "${packages[@]}"; do
  grep -qxF "$p" <<<"$installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "install-packages: installing ${missing[*]}" >&2
sudo=
[ "$(id -u)" -eq 0 ] || sudo=sudo
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
