#!/bin/sh
# Builds the portable release files:
#   build.sh BUILD_DIR DIST_DIR [extra CMake arguments...]
# dist/pinelark-quill-setup-linux-amd64 and -linux-arm64 each need only the
# C library (glibc 2.34 or newer) on the user's machine.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
build=$1; dist=$2; shift 2
mkdir -p "$build" "$dist"
build=$(cd "$build" && pwd); dist=$(cd "$dist" && pwd)
jobs=${JOBS:-2}
export JOBS=$jobs
ARCHES=${ARCHES:-amd64 arm64}

sh "$here/deps.sh"
src=$(sh "$here/debian-source.sh" "$build/src" curl)

for arch in $ARCHES; do
  case "$arch" in
    amd64) triplet=x86_64-linux-gnu; toolchain=""; strip=strip ;;
    arm64) triplet=aarch64-linux-gnu; toolchain="-DCMAKE_TOOLCHAIN_FILE=$repo/cmake/toolchain-aarch64.cmake"; strip=aarch64-linux-gnu-strip ;;
    *) echo "unknown architecture $arch" >&2; exit 2 ;;
  esac
  echo "== $arch: libcurl"
  nice -n 19 sh "$here/build-curl.sh" "$src" "$build/$arch/curl" "$triplet"
  prefix="$build/$arch/curl/prefix"
  echo "== $arch: program"
  # shellcheck disable=SC2086
  nice -n 19 cmake -S "$repo" -B "$build/$arch/program" -G Ninja $toolchain \
    -DCMAKE_BUILD_TYPE=Release -DPQ_STATIC_RELEASE=ON -DPQ_BUILD_TESTS=OFF \
    -DCURL_INCLUDE_DIR="$prefix/include" -DCURL_LIBRARY="$prefix/lib/libcurl.a" \
    "$@" >"$build/$arch/cmake.log" 2>&1 || { cat "$build/$arch/cmake.log" >&2; exit 1; }
  nice -n 19 cmake --build "$build/$arch/program" -j "$jobs" --target pinelark-quill-setup
  out="$dist/pinelark-quill-setup-linux-$arch"
  "$strip" -o "$out.tmp" "$build/$arch/program/pinelark-quill-setup"
  chmod 0755 "$out.tmp"
  mv -f "$out.tmp" "$out"
  echo "built $out ($(wc -c <"$out") bytes)"
done
