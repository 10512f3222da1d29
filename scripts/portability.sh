#!/bin/sh
# Compiles every source file of src/ (and the tests named below) for macOS (arm64, and the x86_64 file
# that differs by architecture) against zig's macOS C library and libc++
# headers, so a call that only Linux has fails here on every CI run rather
# than in the next release build:  portability.sh BUILD_DIR
# The library headers are Debian's (curl, OpenSSL, nlohmann-json, toml++,
# utf8proc, ISA-L, zlib): their declarations are the same on every
# system; only the C library and the C++ library must be the target's.
# Each source is checked with clang's -fsyntax-only through `zig clang`,
# given the target headers `zig c++` would give it (zig 0.11's own c++
# front end has no working -fsyntax-only): templates are instantiated and
# every call resolved; no code is generated and nothing is linked. A file
# calling what only Linux has must fail first, or the check proves nothing.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
build=${1:-build}
mkdir -p "$build"
build=$(cd "$build" && pwd)
jobs=${JOBS:-2}
TARGETS=${PORTABILITY_TARGETS:-aarch64-macos.11.0}
# Tests whose macOS side exists only in their macOS compile: the seam's
# answers (the no-replace rename, macOS's two "not supported" values) and
# the full sync in the durability spy.
TESTS="tests/sys/platform_test.cpp;tests/fs/durability_test.cpp"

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
link /usr/include/gtest "$work/include/gtest"

# Every file with the flags the build gives it (definitions, the version,
# each library's own view of the others' headers, the standard and the
# warnings), read from the build's compile_commands.json; only the C and
# C++ headers are the target's.
[ -f "$build/compile_commands.json" ] ||
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake -DCOMMANDS="$build/compile_commands.json" -DSOURCE="$root" -DTESTS="$TESTS" -DOUT="$work/flags" \
  -P "$here/portability_flags.cmake"
COMMON="-Werror -isystem $work/include"

# One job per line: TARGET SOURCE FLAGS (quotes escaped for xargs). The
# inflater is compiled both ways, since the macOS files inflate with zlib.
list="$work/jobs"
: >"$list"
for t in $TARGETS; do
  # platform_linux.cpp is Linux's own, as in the build.
  grep -v '/platform_linux\.cpp ' "$work/flags" | sed "s|^|$t |" >>"$list"
  inflate=$(grep '/src/runtime/inflate\.cpp ' "$work/flags")
  case "$inflate" in
    *-DPQ_INFLATE_ISAL=1*) echo "$t $inflate" | sed 's/ -DPQ_INFLATE_ISAL=1//; s/ -DPQ_ISAL_VERSION=[^ ]*//' >>"$list" ;;
    *) printf '%s %s %s\n' "$t" "$inflate" '-DPQ_INFLATE_ISAL=1 -DPQ_ISAL_VERSION=\"0\"' >>"$list" ;;
  esac
done

# The flags `zig c++ -target TARGET` passes to its clang (zig 0.11.0, pinned
# in release/zig.sh): its libc++ and the target's C library headers only.
zroot=$(dirname "$zig")
target_flags() {
  case "$1" in
    aarch64-macos.*) arch=aarch64 ;;
    x86_64-macos.*) arch=x86_64 ;;
    *) echo "portability: no header set for $1" >&2; exit 2 ;;
  esac
  os=${1#*-macos.}
  echo "-target $arch-unknown-macosx$os.0-unknown -mmacos-version-min=$os.0 \
-nostdinc++ -isystem $zroot/lib/libcxx/include -isystem $zroot/lib/libcxxabi/include \
-D_LIBCPP_DISABLE_VISIBILITY_ANNOTATIONS -D_LIBCXXABI_DISABLE_VISIBILITY_ANNOTATIONS \
-D_LIBCPP_HAS_NO_VENDOR_AVAILABILITY_ANNOTATIONS -D_LIBCPP_ABI_VERSION=1 -D_LIBCPP_ABI_NAMESPACE=__1 \
-nostdinc -isystem $zroot/lib/include -isystem $zroot/lib/libc/include/$arch-macos.${os%%.*}-none \
-isystem $zroot/lib/libc/include/any-macos.${os%%.*}-any -isystem $zroot/lib/libc/include/any-macos-any"
}

export ZIG_GLOBAL_CACHE_DIR="$build/zig/cache" ZIG_LOCAL_CACHE_DIR="$build/zig/cache"
for t in $TARGETS; do
  # shellcheck disable=SC2046
  printf '#include <fcntl.h>\n#include <unistd.h>\nint main() { int p[2]; return pipe2(p, O_CLOEXEC); }\n' >"$work/canary.cpp"
  # shellcheck disable=SC2046,SC2086
  if "$zig" clang -fsyntax-only --no-default-config $(target_flags "$t") $COMMON "$work/canary.cpp" >/dev/null 2>&1; then
    echo "portability: a Linux-only call compiled for $t; the check is not using the target's headers" >&2
    exit 1
  fi
  # ...while a portable file passes, so the headers are found at all.
  printf '#include <poll.h>\n#include <string>\nint main() { std::string s; return poll(nullptr, 0, 0) + int(s.size()); }\n' >"$work/canary.cpp"
  # shellcheck disable=SC2046,SC2086
  "$zig" clang -fsyntax-only --no-default-config $(target_flags "$t") $COMMON "$work/canary.cpp" ||
    { echo "portability: the target's headers do not compile a portable file for $t" >&2; exit 1; }
done

# shellcheck disable=SC2016
while read -r t rest; do echo "$t $(target_flags "$t" | tr '\n' ' ' | sed 's/\\//g') -- $rest"; done <"$list" >"$list.full"
xargs -P "$jobs" -L 1 sh -c '
  zig=$1 common=$2; shift 2
  t=$1; shift
  flags=""
  while [ "$1" != "--" ]; do flags="$flags $1"; shift; done
  shift
  f=$1; shift
  # shellcheck disable=SC2086
  if ! out=$("$zig" clang -fsyntax-only --no-default-config $flags $common "$@" "$f" 2>&1); then
    printf "%s (%s):\n%s\n" "$f" "$t" "$out" >&2
    exit 1
  fi
' sh "$zig" "$COMMON" <"$list.full" || { echo "portability: some source does not compile for macOS" >&2; exit 1; }
n=$(wc -l <"$list")
echo "portability: $n sources checked for $TARGETS"
