#!/bin/sh
# Builds the release files with zig, from dependencies cross-built from
# Debian's source packages (build-deps.sh):
#   build-zig.sh BUILD_DIR DIST_DIR [extra CMake arguments...]
# FILES picks among linux-amd64 linux-arm64 darwin-amd64 darwin-arm64
# (default: all four). The Linux files are fully static (musl, libc++): they
# need no C library on the user's machine. The macOS files link only
# /usr/lib/libSystem.B.dylib, need macOS 11.0 or newer, and the ARM64 one
# carries zig's ad-hoc code signature.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
build=$1; dist=$2; shift 2
mkdir -p "$build" "$dist"
build=$(cd "$build" && pwd); dist=$(cd "$dist" && pwd)
jobs=${JOBS:-2}
export JOBS=$jobs
FILES=${FILES:-linux-amd64 linux-arm64 darwin-amd64 darwin-arm64}

sh "$here/deps.sh"
for file in $FILES; do
  case "$file" in
    linux-amd64) target=x86_64-linux-musl ;;
    linux-arm64) target=aarch64-linux-musl ;;
    darwin-amd64) target=x86_64-macos.11.0 ;;
    darwin-arm64) target=aarch64-macos.11.0 ;;
    *) echo "unknown release file $file" >&2; exit 2 ;;
  esac
  echo "== $file ($target): libraries"
  sh "$here/zig.sh" "$build" "$target" >/dev/null
  nice -n 19 sh "$here/build-deps.sh" "$build" "$target"
  prefix="$build/deps/$target"
  inflate=isal; inflater="ISA-L $(sed -n 's/^Version: //p' "$prefix/lib/pkgconfig/libisal.pc" 2>/dev/null)"
  [ -f "$prefix/.no-libisal" ] && inflate=zlib && inflater="zlib $(sed -n 's/^Version: //p' "$prefix/lib/pkgconfig/zlib.pc")"
  malloc=""; allocator="the C library's"
  [ -f "$prefix/lib/mimalloc.o" ] && malloc="$prefix/lib/mimalloc.o" && allocator=mimalloc
  echo "== $file: program (inflater: $inflater, allocator: $allocator)"
  mkdir -p "$build/$file"
  # shellcheck disable=SC2086
  nice -n 19 cmake -S "$repo" -B "$build/$file/program" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/toolchain-zig.cmake" -DPQ_ZIG_TARGET="$target" \
    -DPQ_ZIG_HOME="$build/zig" -DPQ_DEPS_PREFIX="$prefix" \
    -DCMAKE_BUILD_TYPE=Release -DPQ_STATIC_RELEASE=ON -DPQ_BUILD_TESTS=OFF -DPQ_INFLATE=$inflate -DPQ_MALLOC_OBJECT="$malloc" \
    -DCURL_INCLUDE_DIR="$prefix/include" -DCURL_LIBRARY="$prefix/lib/libcurl.a" \
    "$@" >"$build/$file/cmake.log" 2>&1 || { cat "$build/$file/cmake.log" >&2; exit 1; }
  # On Linux also the benchmark's install child, linked like the file
  # (make bench compares its install path with the development build's).
  targets=pinelark-quill-setup
  case "$file" in linux-*) targets="$targets pq_install_child" ;; esac
  # shellcheck disable=SC2086
  nice -n 19 cmake --build "$build/$file/program" -j "$jobs" --target $targets
  out="$dist/pinelark-quill-setup-$file"
  case "$file" in
    # Stripping a signed Mach-O file would break its signature; the release
    # build carries no debugging information to strip.
    darwin-*) cp "$build/$file/program/pinelark-quill-setup" "$out.tmp" ;;
    *) llvm-strip-14 -o "$out.tmp" "$build/$file/program/pinelark-quill-setup" ;;
  esac
  chmod 0755 "$out.tmp"
  mv -f "$out.tmp" "$out"
  echo "built $out ($(wc -c <"$out") bytes, inflater $inflater)"
done
