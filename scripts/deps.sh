#!/bin/sh
# Installs the Debian packages the build and the tests need, only those
# missing, so a second run costs nothing. PACKAGES_ONLY replaces the list,
# EXTRA_PACKAGES adds to it. The package lists are refreshed before any
# install, so a newly added architecture is seen.
set -eu
PACKAGES="${PACKAGES_ONLY:-g++ make cmake ninja-build pkg-config ca-certificates \
libcurl4-openssl-dev libssl-dev zlib1g-dev nlohmann-json3-dev libtomlplusplus-dev \
libutf8proc-dev libisal-dev libgtest-dev libgmock-dev dash openssl} ${EXTRA_PACKAGES:-}"
missing=""
for p in $PACKAGES; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  case "$status" in
    *"install ok installed"*) ;;
    *) missing="$missing $p" ;;
  esac
done
[ -z "$missing" ] && exit 0
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "Installing:$missing"
$SUDO apt-get -o DPkg::Lock::Timeout=600 update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends $missing
