#!/bin/sh
# Fetches Debian source packages (patches applied) into DEST, each once,
# and prints one unpacked source directory per package, in the order given:
#   debian-source.sh DEST PACKAGE...
# The deb-src entries live in a private sources list under DEST and are
# handed to apt only for this fetch, so the machine's own apt configuration
# and package lists stay untouched, and the entries are gone when this ends.
set -eu
dest=$1; shift
[ $# -gt 0 ] || { echo "usage: debian-source.sh DEST PACKAGE..." >&2; exit 2; }
mkdir -p "$dest"
dest=$(cd "$dest" && pwd)
# Each package in its own folder: the unpacked trees' names (curl-7.88.1,
# isa-l-2.30.0) do not always start with the package's name plus a dash.
missing=""
for pkg in "$@"; do
  case "$pkg" in *[!a-z0-9.+-]* | "") echo "bad source package name: $pkg" >&2; exit 2 ;; esac
  [ -f "$dest/$pkg/.done" ] || missing="$missing $pkg"
done

if [ -n "$missing" ]; then
  apt_dir="$dest/apt"
  rm -rf "$apt_dir"
  mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
  trap 'rm -rf "$apt_dir"' EXIT INT TERM
  # The same mirror and suites the machine installs from.
  uri=$(grep -hoE '^URIs: *[^ ]+/debian$' /etc/apt/sources.list.d/*.sources 2>/dev/null | head -n1 | sed 's/^URIs: *//')
  [ -n "$uri" ] || uri=$(grep -hoE '^deb +(\[[^]]*\] +)?[^ ]+/debian ' /etc/apt/sources.list 2>/dev/null | head -n1 | awk '{print $NF}')
  [ -n "$uri" ] || { echo "no Debian mirror found in the apt sources of this machine" >&2; exit 1; }
  suite=$(. /etc/os-release && echo "${VERSION_CODENAME:-bookworm}")
  cat >"$apt_dir/sources.list" <<LIST
deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $uri $suite main
deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $uri $suite-updates main
deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] ${uri%/debian}/debian-security $suite-security main
LIST
  opts="-o Dir::Etc::SourceList=$apt_dir/sources.list -o Dir::Etc::SourceParts=/nonexistent \
-o Dir::State::Lists=$apt_dir/lists -o Dir::Cache=$apt_dir/cache -o Dir::Cache::pkgcache= -o Dir::Cache::srcpkgcache= \
-o APT::Get::List-Cleanup=false"
  # shellcheck disable=SC2086
  apt-get $opts update -qq
  for pkg in $missing; do
    rm -rf "${dest:?}/$pkg"
    mkdir -p "$dest/$pkg"
    # The newest version first; if the mirror lacks its files (security
    # sources are not always mirrored), the release suite's own.
    # shellcheck disable=SC2086
    (cd "$dest/$pkg" && apt-get $opts source -qq --only-source "$pkg" >/dev/null 2>"$dest/$pkg.log") ||
      (cd "$dest/$pkg" && find . -mindepth 1 -delete &&
        apt-get $opts source -qq --only-source "$pkg/$suite" >/dev/null 2>>"$dest/$pkg.log") ||
      { cat "$dest/$pkg.log" >&2; exit 1; }
    src=$(find "$dest/$pkg" -mindepth 1 -maxdepth 1 -type d | head -n1)
    [ -n "$src" ] && [ -d "$src/debian" ] || { echo "$pkg source not unpacked" >&2; exit 1; }
    echo "$src" >"$dest/$pkg/.done"
  done
fi
for pkg in "$@"; do cat "$dest/$pkg/.done"; done
