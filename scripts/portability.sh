#!/bin/sh
# Compiles every source file of src/ for macOS (arm64, and the x86_64 file
# that differs by architecture) against zig's macOS C library and libc++
# headers, so a call that only Linux has fails here on every CI run rather
# than in the next release build:  portability.sh BUILD_DIR
# The library headers are Debian's (curl, OpenSSL, nlohmann-json, toml++,
# utf8proc, ISA-L, zlib): their declarations are the same on every
# system; only the C library and the C++ library must be the target's.
# Sources are compiled to objects without optimisation (zig 0.11 has no
# working -fsyntax-only): templates are instantiated and every call
# resolved; nothing is linked.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
build=${1:-build}
mkdir -p "$build"
build=$(cd "$build" && pwd)
jobs=${JOBS:-2}
TARGETS=${PORTABILITY_TARGETS:-aarch64-macos.11.0}

zig=$(sh "$here/release/zig.sh" "$build")
work="$build/portability"
rm -rf "$work"
mkdir -p "$work/include/openssl" "$work/obj"

# Only the libraries' own header folders, never /usr/include itself: the
# C library's headers must come from the target.
multiarch=$(gcc -print-multiarch 2>/dev/null || dpkg-architecture -qDEB_HOST_MULTIARCH)
link() { [ -e "$1" ] || { echo "missing $1 (sh scripts/deps.sh)" >&2; exit 1; }; ln -s "$1" "$2"; }
link "/usr/include/$multiarch/curl" "$work/include/curl"
for h in /usr/include/openssl/*.h "/usr/include/$multiarch/openssl/"*.h; do
  ln -sf "$h" "$work/include/openssl/$(basename "$h")"
done
link /usr/include/nlohmann "$work/include/nlohmann"
link /usr/include/toml++ "$work/include/toml++"
link /usr/include/utf8proc.h "$work/include/utf8proc.h"
link /usr/include/zlib.h "$work/include/zlib.h"
link /usr/include/zconf.h "$work/include/zconf.h"
link /usr/include/isa-l "$work/include/isa-l"
link /usr/include/isa-l.h "$work/include/isa-l.h"

version=$(sed -n 's/^project([^ ]* VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
# The settings the build gives these sources (CMakeLists.txt).
COMMON="-std=c++2b -Wall -Wextra -Werror -Wno-missing-field-initializers \
-I$root/src -isystem $work/include -DPQ_VERSION=\"$version\" \
-DTOML_EXCEPTIONS=0 -DTOML_FLOAT_CHARCONV=1 -DTOML_HEADER_ONLY=1 -DUTF8PROC_STATIC"

# One job per line: TARGET SOURCE [EXTRA FLAGS]. The inflater is compiled
# both ways, since macOS arm64 inflates with zlib.
list="$work/jobs"
: >"$list"
for t in $TARGETS; do
  # platform_linux.cpp is Linux's own, as in the build.
  find "$root/src" -name '*.cpp' ! -name platform_linux.cpp | sort | while read -r f; do echo "$t $f" >>"$list"; done
  echo "$t $root/src/runtime/inflate.cpp -DPQ_INFLATE_ISAL=1 -DPQ_ISAL_VERSION='\"0\"'" >>"$list"
done

export ZIG_GLOBAL_CACHE_DIR="$build/zig/cache" ZIG_LOCAL_CACHE_DIR="$build/zig/cache"
# shellcheck disable=SC2016
xargs -P "$jobs" -L 1 sh -c '
  zig=$1 work=$2 common=$3; shift 3
  t=$1 f=$2; shift 2
  # shellcheck disable=SC2086
  o="$work/obj/$t-$(echo "$f $*" | cksum | cut -d" " -f1).o"
  if ! out=$("$zig" c++ -target "$t" $common "$@" -O0 -c "$f" -o "$o" 2>&1); then
    printf "%s (%s):\n%s\n" "$f" "$t" "$out" >&2
    exit 1
  fi
' sh "$zig" "$work" "$COMMON" <"$list" || { echo "portability: some source does not compile for macOS" >&2; exit 1; }
n=$(wc -l <"$list")
echo "portability: $n compilations for $TARGETS passed"
