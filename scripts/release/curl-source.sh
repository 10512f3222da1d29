#!/bin/sh
# Fetches Debian's curl source package (patches applied) into $1, once.
# The deb-src entry lives in a private sources list under $1 and is handed
# to apt only for this fetch, so the machine's own apt configuration and
# package lists stay untouched, and the entry is gone when this ends.
set -eu
dest=$1
mkdir -p "$dest"
dest=$(cd "$dest" && pwd)
if [ -f "$dest/.done" ]; then cat "$dest/.done"; exit 0; fi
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
cd "$dest"
rm -rf curl-*/
# shellcheck disable=SC2086
apt-get $opts source -qq --only-source curl
src=$(find "$dest" -maxdepth 1 -type d -name 'curl-*' | head -n1)
[ -n "$src" ] && [ -f "$src/configure.ac" ] || { echo "curl source not unpacked" >&2; exit 1; }
echo "$src" >"$dest/.done"
echo "$src"
