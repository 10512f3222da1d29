#!/bin/sh
# Builds a static libcurl from Debian's source for one target into a prefix:
#   build-curl.sh SOURCE_DIR WORK_DIR TRIPLET
# Only what the program uses: HTTP(S) over OpenSSL, HTTP/2, proxies, gzip.
# The result is reused while its configure line is unchanged.
# Without CC, Debian's compiler for TRIPLET and the multiarch OpenSSL,
# nghttp2 and zlib are used; with CC (a zig wrapper), PREFIX and
# PKG_CONFIG_LIBDIR name the compiler, the install prefix and where the
# target's own OpenSSL, nghttp2 and zlib are found.
set -eu
src=$1; work=$2; triplet=$3
mkdir -p "$work"
work=$(cd "$work" && pwd)
prefix=${PREFIX:-$work/prefix}
jobs=${JOBS:-2}

# No CA bundle or directory is compiled in: they would name this machine's
# paths. The program hands libcurl the trust roots it finds at run time;
# OpenSSL's own default locations stay as a last resort.
args="--host=$triplet --prefix=$prefix --disable-shared --enable-static --with-pic
--disable-dependency-tracking --enable-symbol-hiding --enable-threaded-resolver
--with-openssl --with-nghttp2 --with-zlib
--without-ca-bundle --without-ca-path --with-ca-fallback
--without-brotli --without-zstd --without-libidn2 --without-libpsl
--without-libssh2 --without-libssh --without-wolfssh --without-gssapi --without-librtmp
--without-libgsasl --without-hyper --without-ngtcp2 --without-nghttp3 --without-quiche --without-msh3
--disable-ldap --disable-ldaps --disable-rtsp --disable-dict --disable-telnet --disable-tftp
--disable-pop3 --disable-imap --disable-smb --disable-smtp --disable-gopher --disable-mqtt
--disable-ftp --disable-file --disable-manual --disable-docs --disable-libcurl-option"
case "$triplet" in
  x86_64-linux-gnu) cc=${CC:-gcc} ;;
  *) cc=${CC:-$triplet-gcc} ;;
esac
# pkg-config of the target architecture, so nghttp2 and OpenSSL come from
# the matching multiarch directory.
pc_libdir=${PKG_CONFIG_LIBDIR:-/usr/lib/$triplet/pkgconfig:/usr/share/pkgconfig}
stamp="$work/.configured"
settings="$args
CC=$cc PKG_CONFIG_LIBDIR=$pc_libdir"
if [ -f "$prefix/lib/libcurl.a" ] && [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$settings" ]; then
  exit 0
fi

tree="$work/tree"
rm -rf "$tree"
[ -n "${PREFIX:-}" ] || rm -rf "$prefix"
mkdir -p "$tree"
(cd "$src" && tar -cf - --exclude=./debian/build* --exclude=./.pc .) | tar -xf - -C "$tree"
cd "$tree"
# Debian's source comes with its GnuTLS and NSS flavour patches on top;
# the OpenSSL flavour is the tree without them, as Debian builds it.
patch -R -s -p1 <debian/patches/99_nss.patch
patch -R -s -p1 <debian/patches/90_gnutls.patch
case "$triplet" in
  *-apple-darwin*)
    # Apple's CoreFoundation and SystemConfiguration are not in the cross
    # toolchain. libcurl calls into them only to have IPv4 literals turned
    # into NAT64 addresses; the program always connects by name.
    sed -i 's/^CURL_DARWIN_SYSTEMCONFIGURATION$//' configure.ac
    sed -i 's/^#    define CURL_OSX_CALL_COPYPROXIES 1$//' lib/curl_setup.h
    ! grep -q 'define CURL_OSX_CALL_COPYPROXIES' lib/curl_setup.h
    ;;
esac
./buildconf >/dev/null 2>&1 || autoreconf -fi >/dev/null

PKG_CONFIG_LIBDIR="$pc_libdir" \
PKG_CONFIG_PATH="" \
CC=$cc CFLAGS="-O2 -g0 -ffunction-sections -fdata-sections" \
  ./configure $args >"$work/configure.log" 2>&1 || { tail -40 "$work/configure.log" >&2; exit 1; }
make -j"$jobs" -C lib >"$work/make.log" 2>&1 || { tail -40 "$work/make.log" >&2; exit 1; }
make -C lib install >/dev/null
make -C include install >/dev/null
make install-pkgconfigDATA >/dev/null
printf '%s' "$settings" >"$stamp"
grep -E '^  (SSL|HTTP2|Protocols|Features|zlib|IDN|Proxy):' "$work/configure.log" || true
