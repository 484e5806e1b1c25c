#!/usr/bin/env bash
# Cross-builds the third-party libraries of the Windows programs as static
# x86_64-w64-mingw32 libraries from Debian's own source packages:
#   liblzma (xz-utils), libzstd (libzstd), libFLAC (flac), minizip (zlib's
#   contrib/minizip, against libz-mingw-w64-dev's zlib), libdeflate (its
#   SIMD CRC-32 checks the game data pack), libbz2 (bzip2), libarchive
#   (libarchive: the ZIP and 7z readers of disc images in archives, with the
#   codecs of Debian's own build that those formats use: zlib, liblzma and
#   libbz2; built after them, since it links them).
#   scripts/build-win-deps.sh [<build folder>]   (default build/win-deps)
# Result: <folder>/prefix/{include,lib}; minizip's headers as
# include/minizip/*.h like Debian's libminizip-dev. Sources and build trees
# stay inside <folder>. One stamp per library in <folder>/stamps: a library
# whose stamp matches is not built again, so a second run does nothing.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
folder=${1:-$root/build/win-deps}
mkdir -p "$folder"
folder=$(cd "$folder" && pwd)
prefix=$folder/prefix
stamps=$folder/stamps
host=x86_64-w64-mingw32
libs=(lzma zstd flac minizip deflate bz2 archive)
# Libraries that link another one of the list: built after the others.
later=(archive)
# Bump when the way a library is built changes: its stamp no longer matches.
recipe=2

declare -A product=([lzma]=liblzma.a [zstd]=libzstd.a [flac]=libFLAC.a [minizip]=libminizip.a [deflate]=libdeflate.a [bz2]=libbz2.a [archive]=libarchive.a)
stamp_ok() {
  [ -f "$stamps/$1" ] && [ -f "$prefix/lib/${product[$1]}" ] &&
    [ "$(cat "$stamps/$1")" = "recipe=$recipe" ]
}

all_done() {
  local l
  for l in "${libs[@]}"; do stamp_ok "$l" || return 1; done
}

# Fast path: nothing to do, no lock, no package checks.
if all_done; then
  exit 0
fi

# One builder at a time per folder (parallel build scripts share it).
exec 9>"$folder/.lock"
flock 9
if all_done; then
  exit 0
fi

log() { echo "build-win-deps: $*" >&2; }

# --- tools ---------------------------------------------------------------
need_pkgs=(mingw-w64 g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix libz-mingw-w64-dev dpkg-dev cmake ninja-build make xz-utils bzip2)
missing=()
for p in "${need_pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  log "installing ${missing[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# --- source packages -------------------------------------------------------
# A deb-src entry for the machine's own suite, in a file of its own.
ensure_deb_src() {
  if apt-cache showsrc xz-utils 2>/dev/null | grep -q '^Package: xz-utils'; then
    return
  fi
  local list=/etc/apt/sources.list.d/grim-deb-src.sources
  if [ ! -f "$list" ]; then
    local main=/etc/apt/sources.list.d/debian.sources
    if [ -f "$main" ]; then
      # The stanza that carries the main suite (bookworm), as deb-src.
      awk -v RS= -v ORS='\n\n' '/Suites:[^\n]*bookworm( |\n|$)/ { sub(/Types:[^\n]*/, "Types: deb-src"); print; exit }' "$main" >"$list"
    fi
    if [ ! -s "$list" ]; then
      local suite
      suite=$(. /etc/os-release && echo "${VERSION_CODENAME:-bookworm}")
      printf 'Types: deb-src\nURIs: http://deb.debian.org/debian\nSuites: %s\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' "$suite" >"$list"
    fi
  fi
  log "apt-get update (deb-src)"
  apt-get update -qq
}

src=$folder/src
mkdir -p "$src"
# fetch <source package> <glob of the unpacked folder>: prints the folder.
fetch() {
  local pkg=$1 pattern=$2 dir
  dir=$(find "$src" -maxdepth 1 -type d -name "$pattern" | head -n 1)
  if [ -z "$dir" ] || [ ! -f "$dir/.grim-unpacked" ]; then
    ensure_deb_src
    [ -n "$dir" ] && rm -rf "$dir"
    log "fetching $pkg"
    (cd "$src" && apt-get source -qq "$pkg" >/dev/null 2>"$src/$pkg.fetch.log") ||
      { cat "$src/$pkg.fetch.log" >&2; log "apt-get source $pkg failed"; exit 1; }
    dir=$(find "$src" -maxdepth 1 -type d -name "$pattern" | head -n 1)
    [ -n "$dir" ] || { log "no unpacked source of $pkg"; exit 1; }
    touch "$dir/.grim-unpacked"
  fi
  echo "$dir"
}

# --- building ------------------------------------------------------------
mkdir -p "$prefix/include" "$prefix/lib" "$stamps" "$folder/build"
jobs=$(nproc)
# The cross toolchain as a file of its own (the posix thread variant, like the
# programs that link these libraries).
cat >"$folder/toolchain.cmake" <<EOF
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER $host-gcc-posix)
set(CMAKE_CXX_COMPILER $host-g++-posix)
set(CMAKE_RC_COMPILER $host-windres)
set(CMAKE_FIND_ROOT_PATH /usr/$host)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
EOF
cross=(
  -G Ninja
  "-DCMAKE_TOOLCHAIN_FILE=$folder/toolchain.cmake"
  -DCMAKE_BUILD_TYPE=Release
  -DBUILD_SHARED_LIBS=OFF
  "-DCMAKE_INSTALL_PREFIX=$prefix"
)

fresh_build_dir() { rm -rf "$folder/build/$1"; mkdir -p "$folder/build/$1"; echo "$folder/build/$1"; }

# c_lib <build folder> <library> <source folder> <flags> <name>...: compiles
# <source folder>/<name>.c for each name (flags split at spaces) and puts the
# objects into <build folder>/<library>, for libraries built without their
# own build system.
c_lib() {
  local b=$1 lib=$2 dir=$3 flags=$4 f objs=()
  shift 4
  for f in "$@"; do
    $host-gcc-posix -O2 $flags -c "$dir/$f.c" -o "$b/$f.o" 2>>"$b/build.log"
    objs+=("$b/$f.o")
  done
  rm -f "$b/$lib"
  $host-ar rcs "$b/$lib" "${objs[@]}"
}

build_lzma() {
  local s b
  s=$(fetch xz-utils 'xz-utils-*')
  b=$(fresh_build_dir lzma)
  cmake -S "$s" -B "$b" "${cross[@]}" >"$b/configure.log"
  # Only the library: the xz and xzdec programs are not needed.
  ninja -C "$b" -j "$jobs" liblzma >"$b/build.log"
  install -m 644 "$b/liblzma.a" "$prefix/lib/liblzma.a"
  rm -rf "$prefix/include/lzma"
  cp "$s/src/liblzma/api/lzma.h" "$prefix/include/lzma.h"
  cp -r "$s/src/liblzma/api/lzma" "$prefix/include/lzma"
}

build_zstd() {
  local s b
  s=$(fetch libzstd 'libzstd-*')
  b=$(fresh_build_dir zstd)
  cmake -S "$s/build/cmake" -B "$b" "${cross[@]}" \
    -DZSTD_BUILD_PROGRAMS=OFF -DZSTD_BUILD_TESTS=OFF -DZSTD_BUILD_CONTRIB=OFF \
    -DZSTD_BUILD_SHARED=OFF -DZSTD_BUILD_STATIC=ON -DZSTD_MULTITHREAD_SUPPORT=OFF \
    -DZSTD_LEGACY_SUPPORT=OFF >"$b/configure.log"
  ninja -C "$b" -j "$jobs" install >"$b/build.log"
  # Named libzstd.a whatever the generator chose.
  [ -f "$prefix/lib/libzstd.a" ] || cp "$prefix"/lib/libzstd*.a "$prefix/lib/libzstd.a"
}

build_flac() {
  local s b
  s=$(fetch flac 'flac-*')
  b=$(fresh_build_dir flac)
  # No stack protector or fortify: on mingw they pull in libssp.
  cmake -S "$s" -B "$b" "${cross[@]}" \
    -DBUILD_CXXLIBS=OFF -DBUILD_PROGRAMS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_TESTING=OFF \
    -DBUILD_DOCS=OFF -DINSTALL_MANPAGES=OFF -DWITH_OGG=OFF \
    -DWITH_STACK_PROTECTOR=OFF -DWITH_FORTIFY_SOURCE=OFF \
    -DINSTALL_CMAKE_CONFIG_MODULE=OFF >"$b/configure.log"
  ninja -C "$b" -j "$jobs" install >"$b/build.log"
  # Installed even without the C++ library; nothing here uses it.
  rm -rf "$prefix/include/FLAC++"
}

build_minizip() {
  local s b m f
  s=$(fetch zlib 'zlib-*')
  m=$s/contrib/minizip
  b=$(fresh_build_dir minizip)
  # The same sources as Debian's libminizip (with iowin32 on Windows),
  # against libz-mingw-w64-dev's zlib.
  c_lib "$b" libminizip.a "$m" "-I/usr/$host/include" ioapi unzip zip mztools iowin32
  install -m 644 "$b/libminizip.a" "$prefix/lib/libminizip.a"
  mkdir -p "$prefix/include/minizip"
  for f in crypt ioapi mztools unzip zip iowin32; do
    install -m 644 "$m/$f.h" "$prefix/include/minizip/$f.h"
  done
}

build_deflate() {
  local s b
  s=$(fetch libdeflate 'libdeflate-*')
  b=$(fresh_build_dir deflate)
  # Its own Makefile, which builds inside the source tree: so in a copy. For a
  # mingw compiler it names the static library libdeflatestatic.lib.
  cp -r "$s/." "$b/src"
  make -C "$b/src" -j "$jobs" CC=$host-gcc-posix AR=$host-ar libdeflatestatic.lib >"$b/build.log" 2>&1
  install -m 644 "$b/src/libdeflatestatic.lib" "$prefix/lib/libdeflate.a"
  install -m 644 "$s/libdeflate.h" "$prefix/include/libdeflate.h"
}

build_bz2() {
  local s b
  s=$(fetch bzip2 'bzip2-*')
  b=$(fresh_build_dir bz2)
  # The library's sources as its own Makefile lists them (no programs).
  c_lib "$b" libbz2.a "$s" -D_FILE_OFFSET_BITS=64 blocksort huffman crctable randtable compress decompress bzlib
  install -m 644 "$b/libbz2.a" "$prefix/lib/libbz2.a"
  install -m 644 "$s/bzlib.h" "$prefix/include/bzlib.h"
}

build_archive() {
  local s b
  s=$(fetch libarchive 'libarchive-*')
  b=$(fresh_build_dir archive)
  # The readers of ZIP and 7z need zlib (deflate), liblzma (LZMA, LZMA2; the
  # BCJ filters and PPMd are libarchive's own) and libbz2 (BZip2, as the
  # Linux build reads it); every other codec, the crypto
  # libraries, iconv, XML and the programs stay out. Without a crypto library
  # an encrypted entry cannot be read, which is what the caller wants.
  # Its one run test (is zlib built for WINAPI calls?) cannot run when cross-
  # compiling (CMake 3.25 crashes on it): the answer for Debian's mingw zlib
  # is no, given with the library it holds for.
  cmake -S "$s" -B "$b" "${cross[@]}" \
    -DENABLE_ZLIB=ON -DENABLE_LZMA=ON \
    "-DZLIB_INCLUDE_DIR=/usr/$host/include" "-DZLIB_LIBRARY=/usr/$host/lib/libz.a" \
    "-DLIBLZMA_INCLUDE_DIR=$prefix/include" "-DLIBLZMA_LIBRARY=$prefix/lib/liblzma.a" \
    -DENABLE_BZip2=ON "-DBZIP2_INCLUDE_DIR=$prefix/include" "-DBZIP2_LIBRARIES=$prefix/lib/libbz2.a" \
    -DENABLE_OPENSSL=OFF -DENABLE_MBEDTLS=OFF -DENABLE_NETTLE=OFF -DENABLE_CNG=OFF \
    -DENABLE_LIBB2=OFF -DENABLE_LZ4=OFF -DENABLE_LZO=OFF -DENABLE_ZSTD=OFF \
    -DENABLE_LIBXML2=OFF -DENABLE_EXPAT=OFF -DENABLE_PCREPOSIX=OFF -DENABLE_LIBGCC=OFF \
    -DPOSIX_REGEX_LIB=NONE -DENABLE_WIN32_XMLLITE=OFF -DENABLE_XATTR=OFF -DENABLE_ACL=OFF -DENABLE_ICONV=OFF \
    -DENABLE_TAR=OFF -DENABLE_CPIO=OFF -DENABLE_CAT=OFF -DENABLE_TEST=OFF \
    -DENABLE_INSTALL=OFF -DENABLE_WERROR=OFF \
    -DZLIB_WINAPI=0 "-DZLIB_WINAPI_WITH_LIB=/usr/$host/lib/libz.a" >"$b/configure.log"
  ninja -C "$b" -j "$jobs" archive_static >"$b/build.log"
  install -m 644 "$b/libarchive/libarchive_static.a" "$prefix/lib/libarchive.a"
  install -m 644 "$s/libarchive/archive.h" "$s/libarchive/archive_entry.h" "$prefix/include/"
}

# Sources first, one after the other (apt); then the libraries side by side,
# since most of their time is the configure steps, which run serially.
declare -A srcpkg=([lzma]=xz-utils [zstd]=libzstd [flac]=flac [minizip]=zlib [deflate]=libdeflate [bz2]=bzip2 [archive]=libarchive)
declare -A srcdir=([lzma]='xz-utils-*' [zstd]='libzstd-*' [flac]='flac-*' [minizip]='zlib-*' [deflate]='libdeflate-*' [bz2]='bzip2-*' [archive]='libarchive-*')
todo=()
for l in "${libs[@]}"; do
  stamp_ok "$l" && continue
  todo+=("$l")
  fetch "${srcpkg[$l]}" "${srcdir[$l]}" >/dev/null
done
failed=()
# build_wave <library>...: builds them side by side, adds failures to failed.
build_wave() {
  local l
  local -A pids=()
  for l in "$@"; do
    log "building $l"
    rm -f "$stamps/$l"
    (
      start=$(date +%s)
      "build_$l"
      echo "recipe=$recipe" >"$stamps/$l"
      log "$l done in $(( $(date +%s) - start )) s"
    ) &
    pids[$l]=$!
  done
  for l in "$@"; do
    wait "${pids[$l]}" || failed+=("$l")
  done
}
first=() second=()
for l in "${todo[@]}"; do
  if [[ " ${later[*]} " == *" $l "* ]]; then second+=("$l"); else first+=("$l"); fi
done
[ ${#first[@]} -eq 0 ] || build_wave "${first[@]}"
[ ${#failed[@]} -ne 0 ] || [ ${#second[@]} -eq 0 ] || build_wave "${second[@]}"
if [ ${#failed[@]} -gt 0 ]; then
  for l in "${failed[@]}"; do
    for f in "$folder/build/$l"/*.log; do
      [ -f "$f" ] && { echo "--- $f (end)" >&2; tail -n 25 "$f" >&2; }
    done
  done
  log "failed: ${failed[*]} (logs in $folder/build/<library>/)"
  exit 1
fi

# What went in, for the record.
for d in "$src"/*/; do
  [ -f "$d/debian/changelog" ] && head -n 1 "$d/debian/changelog"
done >"$prefix/SOURCES.txt"
log "prefix ready: $prefix"
