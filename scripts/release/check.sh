#!/bin/sh
# Checks the portable release files:  check.sh BUILD_DIR DIST_DIR
#  1. each file's dynamic dependencies, highest GLIBC_ version and size;
#  2. a probe linked like them (unwinding, random source) in a bare root;
#  3. a whole wizard run in line mode against the loopback service, in a
#     minimal Debian root without -dev packages whose only trust roots are
#     the test CA at Fedora's path; then a launcher through the runner copy
#     and a launch by the release file itself. ARM64 runs under qemu-user.
# Runs as root (chroot, mounting /proc in the root). Figures go to
# BUILD_DIR/release-figures.txt.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
build=$1; dist=$2
mkdir -p "$build"
build=$(cd "$build" && pwd); dist=$(cd "$dist" && pwd)
ARCHES=${ARCHES:-amd64 arm64}
MAX_GLIBC=2.34
KEY=sk-demo-12345678
started=$(date +%s)
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
ok() { echo "ok: $*"; }

[ "$(id -u)" -eq 0 ] || { echo "release-check needs root (chroot)" >&2; exit 2; }
sh "$here/deps.sh"
# The loopback service is built from the test support code (GoogleTest).
sh "$repo/scripts/deps.sh"

figures="$build/release-figures.txt"
: >"$figures"

# --- 1. dependencies, glibc versions, size ---------------------------------
glibc_max() {
  { readelf --dyn-syms -W "$1"; readelf -V -W "$1"; } 2>/dev/null |
    grep -oE 'GLIBC_[0-9]+\.[0-9]+(\.[0-9]+)?' | sed 's/^GLIBC_//' | sort -u -V | tail -n1
}
check_file() { # path arch
  f=$1; arch=$2
  if [ ! -f "$f" ]; then fail "$f is missing (run make release)"; return; fi
  case "$arch" in
    amd64) machine="X86-64"; interp=/lib64/ld-linux-x86-64.so.2 ;;
    arm64) machine="AArch64"; interp=/lib/ld-linux-aarch64.so.1 ;;
  esac
  readelf -h "$f" | grep -q "Machine:.*$machine" || fail "$f is not a $machine file"
  readelf -l "$f" | grep -q "interpreter: $interp\]" || fail "$f does not use the loader $interp"
  needed=$(readelf -d "$f" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
  for lib in $needed; do
    case "$lib" in
      libc.so.6 | libm.so.6 | libpthread.so.0 | libdl.so.2 | ld-linux-x86-64.so.2 | ld-linux-aarch64.so.1) ;;
      *) fail "$f needs $lib" ;;
    esac
  done
  top=$(glibc_max "$f")
  if [ "$(printf '%s\n%s\n' "$top" "$MAX_GLIBC" | sort -V | tail -n1)" != "$MAX_GLIBC" ]; then
    fail "$f needs GLIBC_$top (newer than GLIBC_$MAX_GLIBC):"
    readelf --dyn-syms -W "$f" | grep -E "GLIBC_$top( |$)" | awk '{print "   ", $NF}' >&2
  fi
  size=$(wc -c <"$f")
  line=$(printf '%s: %s bytes (%s MB), needs: %s| highest GLIBC_%s' "$(basename "$f")" "$size" \
    "$(awk -v s="$size" 'BEGIN{printf "%.2f", s/1000000}')" "$needed" "$top")
  echo "$line" | tee -a "$figures"
}
for arch in $ARCHES; do
  check_file "$dist/pinelark-quill-setup-linux-$arch" "$arch"
done

# --- helpers ---------------------------------------------------------------
triplet_of() { case "$1" in amd64) echo x86_64-linux-gnu ;; arm64) echo aarch64-linux-gnu ;; esac; }
qemu=$(command -v qemu-aarch64-static || true)
# Whether this kernel runs ARM64 files by itself (binfmt); else qemu is named.
arm64_direct=no
[ -e /proc/sys/fs/binfmt_misc/qemu-aarch64 ] && arm64_direct=yes
runner_prefix() { # arch -> command prefix inside the root
  if [ "$1" = arm64 ] && [ "$arm64_direct" = no ]; then echo /usr/local/bin/qemu-aarch64-static; fi
}

# --- 2. the probe, linked like a release file ------------------------------
mkdir -p "$build/probe"
for arch in $ARCHES; do
  t=$(triplet_of "$arch")
  case "$arch" in amd64) cc=gcc; cxx=g++ ;; *) cc=$t-gcc; cxx=$t-g++ ;; esac
  $cc -O2 -c "$repo/cmake/glibc_compat.c" -o "$build/probe/compat-$arch.o"
  $cxx -std=c++23 -O2 -static-libstdc++ -static-libgcc "$here/runtime_probe.cpp" \
    "$build/probe/compat-$arch.o" -o "$build/probe/probe-$arch"
  check_file "$build/probe/probe-$arch" "$arch" >/dev/null
done

# --- 3. the loopback service and the smoke twins ---------------------------
echo "== building the loopback service (host) and the smoke twins"
host="$build/host"
nice -n 19 cmake -S "$repo" -B "$host" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPQ_BUILD_TESTS=ON >"$build/host-cmake.log" 2>&1 ||
  { cat "$build/host-cmake.log" >&2; exit 1; }
nice -n 19 cmake --build "$host" -j 2 --target demo_site pq_fake_package >"$build/host-build.log" 2>&1 ||
  { tail -30 "$build/host-build.log" >&2; exit 1; }
package="$host/tests/fake-quill-package.tar.gz"
manifest="$host/tests/fake-release-manifest.json"
mkdir -p "$build/smoke"
for arch in $ARCHES; do
  [ -d "$build/$arch/program" ] || { fail "no release build tree for $arch (run make release)"; continue; }
  nice -n 19 cmake "$build/$arch/program" -DPQ_RELEASE_SMOKE_MANIFEST="$manifest" >"$build/smoke/cmake-$arch.log" 2>&1
  nice -n 19 cmake --build "$build/$arch/program" -j 2 --target pinelark-quill-setup-smoke >"$build/smoke/build-$arch.log" 2>&1 ||
    { tail -30 "$build/smoke/build-$arch.log" >&2; exit 1; }
  case "$arch" in amd64) strip=strip ;; *) strip=$(triplet_of "$arch")-strip ;; esac
  "$strip" -o "$build/smoke/pinelark-quill-setup-smoke-$arch" "$build/$arch/program/pinelark-quill-setup-smoke"
  check_file "$build/smoke/pinelark-quill-setup-smoke-$arch" "$arch" >/dev/null
done

# --- the bare root ---------------------------------------------------------
root="$build/root"
if [ ! -x "$root/usr/bin/dpkg" ]; then
  echo "== making a minimal Debian root (debootstrap minbase)"
  rm -rf "$root"
  suite=$(. /etc/os-release && echo "${VERSION_CODENAME:-bookworm}")
  debootstrap --variant=minbase --arch=amd64 "$suite" "$root" >"$build/debootstrap.log" 2>&1 ||
    { tail -20 "$build/debootstrap.log" >&2; rm -rf "$root"; exit 1; }
fi
if [ ! -e "$root/lib/ld-linux-aarch64.so.1" ]; then
  # The ARM64 C library beside the native one, as on a multiarch system;
  # the runtime package only, no -dev.
  mkdir -p "$build/debs"
  (cd "$build/debs" && rm -f libc6_*_arm64.deb && apt-get download -qq libc6:arm64)
  rm -rf "$build/debs/x"
  dpkg-deb -x "$build"/debs/libc6_*_arm64.deb "$build/debs/x"
  # Copied per top directory, so the root's /lib -> usr/lib link stays.
  for d in "$build"/debs/x/*; do
    mkdir -p "$root/${d##*/}"
    cp -a "$d/." "$root/${d##*/}/"
  done
fi
if chroot "$root" dpkg-query -W -f '${Package}\n' | grep -E -- '-dev$'; then
  fail "the bare root has -dev packages"
fi
[ -n "$qemu" ] && install -m 0755 "$qemu" "$root/usr/local/bin/qemu-aarch64-static"
mkdir -p "$root/opt/pq"
present=""
for arch in $ARCHES; do
  # A missing file was reported above; the other architecture still runs.
  [ -f "$dist/pinelark-quill-setup-linux-$arch" ] && [ -f "$build/smoke/pinelark-quill-setup-smoke-$arch" ] || continue
  install -m 0755 "$dist/pinelark-quill-setup-linux-$arch" "$root/opt/pq/"
  install -m 0755 "$build/smoke/pinelark-quill-setup-smoke-$arch" "$root/opt/pq/"
  install -m 0755 "$build/probe/probe-$arch" "$root/opt/pq/"
  present="$present $arch"
done

site_pid=""
cleanup() {
  [ -n "$site_pid" ] && kill "$site_pid" 2>/dev/null && wait "$site_pid" 2>/dev/null
  umount "$root/proc" 2>/dev/null || true
}
trap cleanup EXIT
trap 'exit 130' INT TERM
mountpoint -q "$root/proc" || mount -t proc proc "$root/proc"

run_in_root() { # home, then the command; stdin passes through
  h=$1; shift
  # shellcheck disable=SC2086
  chroot "$root" /usr/bin/env -i HOME="$h" PATH=/usr/bin:/bin LANG=C.UTF-8 TERM=dumb SHELL=/bin/sh \
    FAKE_QUILL_LOG="$h/quill.log" $site_env /bin/sh -c 'cd "$HOME" && exec "$@"' sh "$@"
}
shq() { printf "'%s'" "$(printf '%s' "$1" | sed "s/'/'\"'\"'/g")"; }
run_in_root_tty() { # the same under a pseudo-terminal: Quill runs in the foreground terminal
  h=$1; shift
  w="$build/smoke/tty-run.sh"
  {
    printf 'exec chroot %s /usr/bin/env -i HOME=%s PATH=/usr/bin:/bin LANG=C.UTF-8 TERM=xterm SHELL=/bin/sh' \
      "$(shq "$root")" "$(shq "$h")"
    printf ' FAKE_QUILL_LOG=%s %s /bin/sh -c %s sh' "$(shq "$h/quill.log")" "$site_env" "$(shq 'cd "$HOME" && exec "$@"')"
    for a in "$@"; do printf ' %s' "$(shq "$a")"; done
    echo
  } >"$w"
  script -qec "sh $(shq "$w")" /dev/null </dev/null
}
set_trust() { # present | absent
  rm -rf "$root/etc/ssl/certs" "$root/etc/ssl/cert.pem" "$root/etc/ssl/ca-bundle.pem" "$root/etc/pki"
  if [ "$1" = present ]; then
    mkdir -p "$root/etc/pki/tls/certs"
    cp "$ca_file" "$root/etc/pki/tls/certs/ca-bundle.crt"
  fi
}

echo "== starting the loopback service"
rm -f "$build/site.env"
"$host/tests/demo_site" "$build/site.env" "$package" </dev/null &
site_pid=$!
i=0
while [ ! -s "$build/site.env" ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i + 1)); done
[ -s "$build/site.env" ] || { echo "the loopback service did not start" >&2; exit 1; }
ca_file=$(sed -n 's/^SSL_CERT_FILE=//p' "$build/site.env")
[ -f "$ca_file" ] || { echo "no test CA from the loopback service" >&2; exit 1; }
# Everything but the trust file: the program must find the CA itself.
site_env=$(grep -v '^SSL_CERT_FILE=' "$build/site.env" | tr '\n' ' ')

for arch in $present; do
  echo "== $arch in the bare root$( [ "$arch" = arm64 ] && [ "$arm64_direct" = no ] && echo ' (qemu-user)')"
  q=$(runner_prefix "$arch")
  if [ "$arch" = arm64 ] && [ -z "$q" ] && [ "$arm64_direct" = no ]; then fail "no qemu-aarch64-static"; continue; fi
  set_trust present

  out=$(run_in_root /tmp $q /opt/pq/probe-$arch 2>&1) && [ "$out" = "probe ok" ] &&
    ok "$arch probe: exceptions and random source" || fail "$arch probe: $out"

  v=$(run_in_root /tmp $q /opt/pq/pinelark-quill-setup-linux-$arch --version 2>&1) || true
  [ "$v" = "pinelark-quill-setup 1.1.5" ] && ok "$arch --version" || fail "$arch --version printed: $v"

  # Without any trust roots the checks must fail: verification is on.
  h=/home/pq-notrust-$arch
  rm -rf "$root$h"; mkdir -p "$root$h"
  set_trust absent
  set +e
  printf '1\n\n1\n1\n%s\n\n2\n' "$KEY" | run_in_root "$h" $q /opt/pq/pinelark-quill-setup-smoke-$arch >"$build/smoke/notrust-$arch.out" 2>&1
  rc=$?
  set -e
  if [ $rc -ne 0 ] && ! grep -q -e 'Quill 安装完成' -e '连接检查通过' "$build/smoke/notrust-$arch.out"; then
    ok "$arch without trust roots: refused (exit $rc)"
  else
    fail "$arch without trust roots: not refused (exit $rc), see $build/smoke/notrust-$arch.out"
  fi
  set_trust present

  # A fresh user: download, verify and install Quill from the mirror, check
  # the key on the primary line, take the default model, save, start later.
  h=/home/pq-smoke-$arch
  rm -rf "$root$h"; mkdir -p "$root$h"
  set +e
  printf '1\n\n1\n1\n%s\n\n2\n' "$KEY" | run_in_root "$h" $q /opt/pq/pinelark-quill-setup-smoke-$arch >"$build/smoke/wizard-$arch.out" 2>&1
  rc=$?
  set -e
  if [ $rc -eq 0 ] && grep -q 'Quill 安装完成并通过运行检查。' "$build/smoke/wizard-$arch.out" &&
     grep -q '连接检查通过' "$build/smoke/wizard-$arch.out"; then
    ok "$arch wizard: Quill installed from the mirror, key checked, configuration saved"
  else
    fail "$arch wizard (exit $rc):"; tail -15 "$build/smoke/wizard-$arch.out" >&2; continue
  fi

  # The runner copy is the very file that ran, so it needs no -dev package.
  cfg="$root$h/.config/PineLarkQuill"
  runner=$(find "$cfg/programs" -name pinelark-quill-setup -type f | head -n1)
  if [ -n "$runner" ] && cmp -s "$runner" "$root/opt/pq/pinelark-quill-setup-smoke-$arch"; then
    ok "$arch runner copy: ${runner#"$root"}"
  else
    fail "$arch runner copy missing or not the running file"; continue
  fi
  launcher="$cfg/launchers/启动 Quill.sh"
  [ -f "$launcher" ] || { fail "$arch launcher missing"; continue; }
  rm -f "$root$h/quill.log"
  set +e
  if [ -z "$q" ]; then
    run_in_root_tty "$h" /bin/sh "${launcher#"$root"}" >"$build/smoke/launch-$arch.out" 2>&1
  else
    # No binfmt here: the launcher's own line, with qemu-user named.
    run_in_root_tty "$h" /usr/bin/env PINELARK_QUILL_ROOT="${cfg#"$root"}" $q "${runner#"$root"}" launch pinelark \
      >"$build/smoke/launch-$arch.out" 2>&1
  fi
  rc=$?
  set -e
  if [ $rc -eq 0 ] && grep -q "quill_home=$h/.quill" "$root$h/quill.log" 2>/dev/null; then
    ok "$arch launcher: the runner copy started Quill with its profile"
  else
    fail "$arch launcher (exit $rc):"; cat "$build/smoke/launch-$arch.out" >&2
  fi

  # The release file itself launches the saved profile.
  rm -f "$root$h/quill.log"
  set +e
  run_in_root_tty "$h" $q /opt/pq/pinelark-quill-setup-linux-$arch launch pinelark >"$build/smoke/release-launch-$arch.out" 2>&1
  rc=$?
  set -e
  if [ $rc -eq 0 ] && grep -q "quill_home=$h/.quill" "$root$h/quill.log" 2>/dev/null; then
    ok "$arch release file: launch pinelark"
  else
    fail "$arch release file launch (exit $rc):"; cat "$build/smoke/release-launch-$arch.out" >&2
  fi
done

elapsed=$(($(date +%s) - started))
echo "release-check took ${elapsed}s" | tee -a "$figures"
if [ $failures -ne 0 ]; then
  echo "release-check: $failures failure(s)" >&2
  exit 1
fi
echo "release-check: all passed"
