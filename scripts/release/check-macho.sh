#!/bin/sh
# Checks the macOS release files without a Mac:  check-macho.sh DIST_DIR VERSION
# For each of dist/pinelark-quill-setup-darwin-{amd64,arm64}: a Mach-O
# executable of the right architecture, load commands naming only
# /usr/lib/libSystem.B.dylib (and other /usr/lib system libraries), on
# ARM64 an ad-hoc signature whose page hashes match the file, a minimum
# macOS of 11.0 or lower, and the version string embedded. FILES limits the
# set (darwin-amd64 darwin-arm64).
set -eu
dist=$1; version=$2
here=$(cd "$(dirname "$0")" && pwd)
tools=$(mktemp -d)
trap 'rm -rf "$tools"' EXIT
# An interrupted check stops (and so removes its tools), rather than going on.
trap 'exit 130' INT TERM
FILES=${FILES:-darwin-amd64 darwin-arm64}
objdump=llvm-objdump-14
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
ok() { echo "ok: $*"; }

for file in $FILES; do
  f="$dist/pinelark-quill-setup-$file"
  if [ ! -f "$f" ]; then fail "$f is missing"; continue; fi
  case "$file" in
    darwin-amd64) cpu=X86_64 ;;
    darwin-arm64) cpu=ARM64 ;;
    *) fail "unknown file $file"; continue ;;
  esac
  header=$("$objdump" --macho --private-header "$f" 2>&1) || { fail "$f: not a Mach-O file"; continue; }
  # "MH_MAGIC_64 X86_64 ALL 0x00 EXECUTE ..." (or ARM64)
  if echo "$header" | grep -Eq "MH_MAGIC_64 +$cpu +[A-Z0-9_]+ +[x0-9a-fA-F]+ +EXECUTE"; then
    ok "$file: Mach-O 64-bit executable, $cpu"
  else
    fail "$file: not a $cpu executable: $(echo "$header" | tail -n1)"
  fi
  libs=$("$objdump" --macho --dylibs-used "$f" | tail -n +2 | awk '{print $1}')
  other=$(echo "$libs" | grep -v '^/usr/lib/' || true)
  if [ -n "$other" ]; then
    fail "$file: links outside /usr/lib: $other"
  elif ! echo "$libs" | grep -qx /usr/lib/libSystem.B.dylib; then
    fail "$file: does not link /usr/lib/libSystem.B.dylib"
  else
    ok "$file: links only $(echo "$libs" | paste -sd' ')"
  fi
  cmds=$("$objdump" --macho --private-headers "$f")
  if [ "$file" = darwin-arm64 ]; then
    if ! echo "$cmds" | grep -q 'cmd LC_CODE_SIGNATURE'; then
      fail "$file: no code signature (macOS kills unsigned ARM64 programs)"
    elif ! g++ -std=c++20 -O2 "$here/macho_signature.cpp" -lcrypto -o "$tools/macho_signature" 2>"$tools/build.log"; then
      fail "$file: the signature checker did not build: $(cat "$tools/build.log")"
    elif facts=$("$tools/macho_signature" "$f" 2>&1); then
      ok "$file: code signature valid: $facts"
    else
      fail "$file: code signature: $facts (macOS kills an ARM64 program whose pages do not match)"
    fi
  fi
  # LC_BUILD_VERSION's "minos", or the older LC_VERSION_MIN_MACOSX's "version".
  minos=$(echo "$cmds" | awk '/cmd LC_BUILD_VERSION/ {b=1} b && $1 == "minos" {print $2; exit}')
  [ -n "$minos" ] || minos=$(echo "$cmds" | awk '/cmd LC_VERSION_MIN_MACOSX/ {b=1} b && $1 == "version" {print $2; exit}')
  major=${minos%%.*}
  if [ -n "$minos" ] && [ "$major" -le 11 ] 2>/dev/null; then
    ok "$file: minimum macOS $minos"
  else
    fail "$file: minimum macOS '${minos:-none}', want 11.0 or lower"
  fi
  if LC_ALL=C grep -aq "$version" "$f"; then
    ok "$file: version $version embedded"
  else
    fail "$file: version $version not found in the file"
  fi
done
[ "$failures" -eq 0 ] || { echo "$failures check(s) failed" >&2; exit 1; }
