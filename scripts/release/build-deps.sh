#!/bin/sh
# Cross-builds the release's static libraries from Debian's own source
# packages with zig, for one zig target, into BUILD_DIR/deps/TARGET/{include,lib}:
#   build-deps.sh BUILD_DIR TARGET
# TARGET: x86_64-linux-musl, aarch64-linux-musl, x86_64-macos.11.0 or
# aarch64-macos.11.0. Each library is built once per target and reused
# while its settings are unchanged (a .done-LIBRARY stamp in the prefix);
# ONLY="zlib openssl" limits the run to some of them. Seconds per library
# go to BUILD_DIR/deps/TARGET/build-times.txt.
# ISA-L is optional on macOS: where its assembly does not build or link for
# the target, the run goes on without it, says so and leaves a .no-libisal
# marker in the prefix (the program then inflates with zlib). The Linux
# files must have it.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=$1; target=$2
mkdir -p "$build"
build=$(cd "$build" && pwd)
jobs=${JOBS:-2}
ALL_LIBS="zlib utf8proc nghttp2 openssl libisal curl mimalloc headers"
ONLY=${ONLY:-$ALL_LIBS}
# (autoconf reads LIBS as linker input: never pass it on from the caller)
unset LIBS

case "$target" in
  x86_64-linux-musl) host=x86_64-linux-musl; ossl=linux-x86_64 ;;
  aarch64-linux-musl) host=aarch64-linux-musl; ossl=linux-aarch64 ;;
  x86_64-macos.*) host=x86_64-apple-darwin; ossl=darwin64-x86_64-cc ;;
  aarch64-macos.*) host=aarch64-apple-darwin; ossl=darwin64-arm64-cc ;;
  *) echo "unknown target $target" >&2; exit 2 ;;
esac

sh "$here/zig.sh" "$build" "$target" >/dev/null
wrap="$build/zig/wrap/$target"
prefix="$build/deps/$target"
work="$build/deps-work/$target"
mkdir -p "$prefix/include" "$prefix/lib/pkgconfig" "$work"
export CC="$wrap/cc" CXX="$wrap/c++" AR="$wrap/ar" RANLIB="$wrap/ranlib"
export PKG_CONFIG_LIBDIR="$prefix/lib/pkgconfig" PKG_CONFIG_PATH=""
CFLAGS_BASE="-O2 -g0 -fPIC -ffunction-sections -fdata-sections"
times="$prefix/build-times.txt"

# fresh LIBRARY SETTINGS: true when the library must be (re)built.
fresh() {
  [ -f "$prefix/.done-$1" ] && [ "$(cat "$prefix/.done-$1")" = "$2" ] && return 1
  rm -f "$prefix/.done-$1"
  return 0
}
done_() { printf '%s' "$2" >"$prefix/.done-$1"; }
# copy_tree SOURCE DEST: a private, pristine copy of a source tree.
copy_tree() {
  rm -rf "$2"; mkdir -p "$2"
  (cd "$1" && tar -cf - --exclude=./.pc .) | tar -xf - -C "$2"
}
timed() { # LIBRARY COMMAND...
  lib=$1; shift
  t0=$(date +%s)
  "$@"
  t=$(($(date +%s) - t0))
  grep -v "^$lib " "$times" 2>/dev/null >"$times.tmp" || true
  echo "$lib ${t}s" >>"$times.tmp"
  mv -f "$times.tmp" "$times"
  echo "   $lib: ${t}s"
}
wants() { case " $ONLY " in *" $1 "*) return 0 ;; esac; return 1; }
srcdir() { sh "$here/debian-source.sh" "$build/src" "$1" | tail -n1; }
pcfile() { # NAME VERSION LIBS [CFLAGS]
  cat >"$prefix/lib/pkgconfig/$1.pc" <<PC
prefix=$prefix
libdir=\${prefix}/lib
includedir=\${prefix}/include

Name: $1
Description: $1 (static, $target)
Version: $2
Libs: -L\${libdir} $3
Cflags: -I\${includedir} ${4:-}
PC
}
log_fail() { echo "$1 failed for $target; last lines of $2:" >&2; tail -40 "$2" >&2; exit 1; }

# --- zlib: a handful of C files, built directly -----------------------------
build_zlib() {
  s=$(srcdir zlib); v=$(sed -n 's/^#define ZLIB_VERSION "\(.*\)"/\1/p' "$s/zlib.h")
  key="$s $CFLAGS_BASE"
  fresh zlib "$key" || return 0
  d="$work/zlib"; rm -rf "$d"; mkdir -p "$d"
  for f in adler32 compress crc32 deflate gzclose gzlib gzread gzwrite infback inffast inflate inftrees trees uncompr zutil; do
    # shellcheck disable=SC2086
    "$CC" $CFLAGS_BASE -DHAVE_UNISTD_H -DHAVE_STDARG_H -D_LARGEFILE64_SOURCE=1 -c "$s/$f.c" -o "$d/$f.o" 2>>"$d/build.log" ||
      log_fail zlib "$d/build.log"
  done
  rm -f "$prefix/lib/libz.a"
  "$AR" rcs "$prefix/lib/libz.a" "$d"/*.o
  cp "$s/zlib.h" "$s/zconf.h" "$prefix/include/"
  pcfile zlib "$v" -lz
  done_ zlib "$key"
}

# --- utf8proc: one C file ------------------------------------------------------
build_utf8proc() {
  s=$(srcdir utf8proc)
  key="$s $CFLAGS_BASE"
  fresh utf8proc "$key" || return 0
  d="$work/utf8proc"; rm -rf "$d"; mkdir -p "$d"
  # shellcheck disable=SC2086
  "$CC" $CFLAGS_BASE -DUTF8PROC_STATIC -c "$s/utf8proc.c" -o "$d/utf8proc.o" 2>"$d/build.log" || log_fail utf8proc "$d/build.log"
  rm -f "$prefix/lib/libutf8proc.a"
  "$AR" rcs "$prefix/lib/libutf8proc.a" "$d/utf8proc.o"
  cp "$s/utf8proc.h" "$prefix/include/"
  v=$(grep -E '^#define UTF8PROC_VERSION_(MAJOR|MINOR|PATCH)' "$s/utf8proc.h" | awk '{print $3}' | paste -sd.)
  pcfile libutf8proc "$v" -lutf8proc -DUTF8PROC_STATIC
  done_ utf8proc "$key"
}

# --- nghttp2: the library's C files, built directly ---------------------------------
# (its CMake build would first have zig build a C++ library it never uses)
build_nghttp2() {
  s=$(srcdir nghttp2)
  v=$(sed -n 's/^AC_INIT(\[nghttp2\], \[\([0-9.]*\)\].*/\1/p' "$s/configure.ac")
  [ -n "$v" ] || { echo "no nghttp2 version in $s/configure.ac" >&2; exit 1; }
  key="$s $CFLAGS_BASE"
  fresh nghttp2 "$key" || return 0
  d="$work/nghttp2-lib"; rm -rf "$d"; mkdir -p "$d/nghttp2"
  num=$(echo "$v" | awk -F. '{printf "0x%02x%02x%02x", $1, $2, $3}')
  sed -e "s/@PACKAGE_VERSION@/$v/" -e "s/@PACKAGE_VERSION_NUM@/$num/" \
    "$s/lib/includes/nghttp2/nghttp2ver.h.in" >"$d/nghttp2/nghttp2ver.h"
  for f in "$s"/lib/*.c; do
    # shellcheck disable=SC2086
    "$CC" $CFLAGS_BASE -DBUILDING_NGHTTP2 -DNGHTTP2_STATICLIB -DHAVE_ARPA_INET_H -DHAVE_NETINET_IN_H \
      -DHAVE_TIME_H -DHAVE_CLOCK_GETTIME -I"$d" -I"$s/lib/includes" -I"$s/lib" \
      -c "$f" -o "$d/$(basename "$f" .c).o" 2>>"$d/build.log" || log_fail nghttp2 "$d/build.log"
  done
  rm -f "$prefix/lib/libnghttp2.a"
  "$AR" rcs "$prefix/lib/libnghttp2.a" "$d"/*.o
  rm -rf "$prefix/include/nghttp2"; mkdir -p "$prefix/include/nghttp2"
  cp "$s/lib/includes/nghttp2/nghttp2.h" "$d/nghttp2/nghttp2ver.h" "$prefix/include/nghttp2/"
  pcfile libnghttp2 "$v" -lnghttp2 -DNGHTTP2_STATICLIB
  done_ nghttp2 "$key"
}

# --- OpenSSL: libcrypto and libssl only --------------------------------------------
build_openssl() {
  s=$(srcdir openssl)
  # The trust store is found by the program at run time; OPENSSLDIR is only
  # OpenSSL's own last resort, the system's usual place on each platform.
  # On macOS the random seed comes from getentropy() (macOS 10.12+)
  # instead of CommonCrypto, whose headers the cross toolchain lacks.
  case "$target" in
    *macos*) dir=/private/etc/ssl; extra=-DOPENSSL_NO_APPLE_CRYPTO_RANDOM ;;
    *) dir=/etc/ssl; extra="" ;;
  esac
  opts="$ossl${extra:+ $extra} no-shared no-tests no-dso no-engine no-module no-comp no-ssl3 no-legacy no-ui-console \
--prefix=$prefix --libdir=lib --openssldir=$dir -ffunction-sections -fdata-sections -g0"
  key="$s $opts"
  fresh openssl "$key" || return 0
  d="$work/openssl"
  copy_tree "$s" "$d"
  # shellcheck disable=SC2086
  (cd "$d" && ./Configure $opts >"$d/configure.log" 2>&1) || log_fail OpenSSL "$d/configure.log"
  make -C "$d" -j "$jobs" build_libs >"$d/make.log" 2>&1 || log_fail OpenSSL "$d/make.log"
  make -C "$d" install_dev >"$d/install.log" 2>&1 || log_fail OpenSSL "$d/install.log"
  rm -rf "$d"
  done_ openssl "$key"
}

# --- ISA-L: its inflate, with nasm on x86_64 and GNU as on ARM64 Linux ------------
# ISA-L's ARM64 assembly is written for GNU as: zig's clang assembler
# rejects some of it (the inflate fast path among them), so on ARM64 Linux
# Debian's GNU cross compiler assembles the .S files and zig compiles the
# C files and links, as everywhere. The assembler sees zig's musl and
# kernel headers (asm/hwcap.h), the ones the C files see, never the cross
# compiler's own glibc ones.
build_libisal() {
  s=$(srcdir libisal)
  ccas=""
  case "$target" in
    aarch64-linux-*)
      command -v aarch64-linux-gnu-gcc >/dev/null || { echo "aarch64-linux-gnu-gcc is missing (sh scripts/release/deps.sh)" >&2; exit 1; }
      zinc="$build/zig/root/lib/libc/include"
      ccas="aarch64-linux-gnu-gcc -D__ASSEMBLY__ -nostdinc"
      for h in aarch64-linux-musl generic-musl aarch64-linux-any any-linux-any; do
        [ -d "$zinc/$h" ] || { echo "zig has no $zinc/$h" >&2; exit 1; }
        ccas="$ccas -isystem $zinc/$h"
      done
      ;;
  esac
  key="$s $CFLAGS_BASE link-probe${ccas:+ $ccas $(aarch64-linux-gnu-gcc -dumpfullversion)}"
  fresh libisal "$key" || return 0
  rm -f "$prefix/.no-libisal"
  d="$work/libisal"
  copy_tree "$s" "$d"
  ok=yes
  (cd "$d" && autoreconf -fi >"$d/autoreconf.log" 2>&1) || log_fail ISA-L "$d/autoreconf.log"
  (cd "$d" && CFLAGS="$CFLAGS_BASE" ./configure --host="$host" --prefix="$prefix" --libdir="$prefix/lib" \
    --disable-shared --enable-static >"$d/configure.log" 2>&1) || ok=no
  # (libtool cannot tell which compiler a CCAS other than CC stands for:
  # the tag names it.)
  if [ $ok = yes ]; then
    if [ -n "$ccas" ]; then
      make -C "$d" -j "$jobs" libisal.la CCAS="$ccas" LIBTOOLFLAGS=--tag=CC >"$d/make.log" 2>&1 || ok=no
    else
      make -C "$d" -j "$jobs" libisal.la >"$d/make.log" 2>&1 || ok=no
    fi
  fi
  if [ $ok = yes ]; then
    make -C "$d" install-libLTLIBRARIES install-pkgconfigDATA install-nobase_includeHEADERS install-pkgincludeHEADERS >"$d/install.log" 2>&1 ||
      make -C "$d" install >>"$d/install.log" 2>&1 || ok=no
  fi
  # Building is not enough: zig 0.11's Mach-O linker rejects the absolute
  # symbol nasm writes for every equ (1,761 of them on x86_64 macOS), so
  # the library must also link into a program before the release uses it.
  if [ $ok = yes ]; then
    printf '#include <isa-l/igzip_lib.h>\nint main(void) { struct inflate_state s; isal_inflate_init(&s); return isal_inflate(&s); }\n' >"$d/link-probe.c"
    "$CC" -I"$prefix/include" "$d/link-probe.c" "$prefix/lib/libisal.a" -o "$d/link-probe" >"$d/link.log" 2>&1 || {
      ok=no
      rm -f "$prefix/lib/libisal.a" "$prefix/lib/libisal.la" "$prefix/lib/pkgconfig/libisal.pc"
      cp "$d/link.log" "$d/make.log"
    }
  fi
  if [ $ok = no ]; then
    log="$d/make.log"; [ -f "$log" ] || log="$d/config.log"
    cp "$log" "$work/libisal-failure.log"
    case "$target" in
      # macOS keeps zlib. ARM64: ISA-L 2.30's assembly does not assemble
      # for Mach-O with zig's clang (5 of its 53 files do) and GNU as
      # writes only ELF. Debian's later ISA-L (2.31.1, trixie and sid)
      # assembles all its ARM64 files for aarch64-macos with zig 0.11, but
      # the Debian mirror these builds fetch from serves no .dsc for it
      # (404), so apt cannot fetch it as a source package. x86_64: the
      # assembly assembles (nasm) but does not link (above).
      *macos*) ;;
      *) log_fail ISA-L "$work/libisal-failure.log" ;;
    esac
    echo "   ISA-L does not build or link for $target (see $work/libisal-failure.log); the program inflates with zlib there" >&2
    echo "$work/libisal-failure.log" >"$prefix/.no-libisal"
  fi
  rm -rf "$d"
  done_ libisal "$key"
}

# --- curl: HTTP and HTTPS over OpenSSL, HTTP/2, proxies, gzip -----------------------
build_curl() {
  s=$(srcdir curl)
  key="$s $(cat "$prefix/.done-openssl" "$prefix/.done-nghttp2" "$prefix/.done-zlib" 2>/dev/null | cksum)"
  fresh curl "$key" || return 0
  PREFIX="$prefix" CC="$CC" sh "$here/build-curl.sh" "$s" "$work/curl" "$host" >"$work/curl.summary"
  done_ curl "$key"
}

# --- mimalloc: the allocator of the static Linux files ------------------------------
# musl's allocator is many times slower than glibc's on the small blocks
# the install path makes; mimalloc, one object that defines malloc, free
# and the rest, replaces it when linked into the program (macOS keeps its
# own allocator). Debian's build options: override, hidden symbols.
# mimalloc defines aligned_alloc only under glibc's __USE_ISOC11; without
# it musl's aligned_alloc would hand libc++abi blocks (thrown exceptions)
# that mimalloc's free cannot take back.
build_mimalloc() {
  case "$target" in *-linux-musl) ;; *) return 0 ;; esac
  s=$(srcdir mimalloc)
  flags="$CFLAGS_BASE -O3 -DNDEBUG -DMI_MALLOC_OVERRIDE -DMI_STATIC_LIB -D__USE_ISOC11=1 -fvisibility=hidden -ftls-model=initial-exec -fno-builtin-malloc"
  key="$s $flags"
  fresh mimalloc "$key" || return 0
  d="$work/mimalloc"; rm -rf "$d"; mkdir -p "$d"
  # shellcheck disable=SC2086
  "$CC" $flags -I"$s/include" -c "$s/src/static.c" -o "$d/mimalloc.o" 2>"$d/build.log" || log_fail mimalloc "$d/build.log"
  # Every allocation entry point of the C library must be replaced, or one
  # allocator would free the other's blocks.
  for sym in malloc free calloc realloc aligned_alloc posix_memalign memalign malloc_usable_size; do
    llvm-nm-14 "$d/mimalloc.o" | grep -q " T $sym\$" || { echo "mimalloc.o does not define $sym" >&2; exit 1; }
  done
  mv -f "$d/mimalloc.o" "$prefix/lib/mimalloc.o"
  done_ mimalloc "$key"
}

# --- the header-only libraries: architecture-independent, from Debian's packages ---
build_headers() {
  key="$(dpkg-query -W -f '${Version} ' nlohmann-json3-dev libtomlplusplus-dev)"
  fresh headers "$key" || return 0
  rm -rf "$prefix/include/nlohmann" "$prefix/include/toml++" "$prefix/share/cmake/nlohmann_json"
  cp -a /usr/include/nlohmann /usr/include/toml++ "$prefix/include/"
  mkdir -p "$prefix/share/cmake"
  cp -a /usr/share/cmake/nlohmann_json "$prefix/share/cmake/"
  done_ headers "$key"
}

echo "== dependencies for $target in $prefix"
for lib in $ALL_LIBS; do
  wants "$lib" || continue
  timed "$lib" "build_$lib"
done
