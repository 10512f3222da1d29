#!/bin/sh
# Installs what the portable release build needs, only what is missing:
# qemu-user to run the arm64 file, debootstrap for the bare check root;
# npm to fetch the zig cross toolchain (which builds every file, the arm64
# ones included), nasm for ISA-L's x86_64 assembly, Debian's GNU cross
# compiler for ISA-L's ARM64 assembly (written for GNU as, which zig's
# clang does not assemble), llvm-14 to read the Mach-O files.
set -eu
PACKAGES="g++ make cmake ninja-build pkg-config dpkg-dev ca-certificates file binutils autoconf automake libtool patch \
libssl-dev zlib1g-dev libutf8proc-dev libnghttp2-dev nlohmann-json3-dev libtomlplusplus-dev \
qemu-user-static debootstrap nasm gcc-aarch64-linux-gnu llvm-14"
# A machine with its own Node.js (whose package conflicts with Debian's
# npm) keeps its npm.
command -v npm >/dev/null 2>&1 || PACKAGES="$PACKAGES npm"
HERE=$(cd "$(dirname "$0")" && pwd)
PACKAGES_ONLY="$PACKAGES" sh "$HERE/../deps.sh"
