#!/bin/sh
# Checks the four release files:  check.sh BUILD_DIR DIST_DIR
# The Linux files (static musl, x64 and ARM64):
#  1. the right machine, no program interpreter, no NEEDED entry and no
#     GLIBC_ version: nothing is asked of the user's C library;
#  2. a smoke twin of each, built in the same zig build tree with the
#     tests' line addresses and manifest, and a probe linked the same way
#     (runtime_probe.cpp: exceptions, the allocator, the random source);
#  3. in two roots, each file, its twin and the probe: the probe,
#     --version, a refusal without trust roots, a whole wizard run in line
#     mode against the loopback service (download, verification and
#     installation of the fake Quill), the runner copy, a launcher, and
#     `launch` by the release file itself:
#     (a) a Debian 11 (bullseye) minbase root made with debootstrap from
#         the machine's Debian mirror, the CA bundle only at Fedora's path;
#     (b) an empty root: the files, a CA bundle and /tmp, plus only what
#         the wizard runs or opens by design (a static /bin/sh for its
#         scripts and Quill's, /dev/null and /dev/tty, /proc for the runner
#         copy); no C library, no loader, no shared library at all.
#     The ARM64 files run under qemu-user (Debian's qemu-user-static),
#     and the ARM64 file's ISA-L must dispatch to its ARM64 assembly
#     (isal_probe.c: the CPU features come from getauxval);
#  4. the inflater: where it is ISA-L, the benchmark's package inflated by
#     the program's reader with ISA-L and with zlib (same build tree,
#     qemu-user for ARM64) must give the same bytes; the ratio of their
#     times in the same run goes to the figures.
# The macOS files: check-macho.sh.
# Runs as root (chroot, mknod, mounting /proc). FILES picks the files as
# for make release (linux-amd64 linux-arm64 darwin-amd64 darwin-arm64;
# default: all four); without it ARCHES limits the Linux files (amd64
# arm64) and MACHO=no skips the Mach-O checks. ROOTS limits the roots
# (bullseye empty), INFLATE_RUNS sets the inflation runs of each engine
# (default 3). Figures, the inflater of each file among them, go to
# BUILD_DIR/release-figures.txt.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
build=$1; dist=$2
mkdir -p "$build"
build=$(cd "$build" && pwd); dist=$(cd "$dist" && pwd)
if [ -n "${FILES:-}" ]; then
  ARCHES=""; macho_files=""
  for file in $FILES; do
    case "$file" in
      linux-amd64 | linux-arm64) ARCHES="$ARCHES ${file#linux-}" ;;
      darwin-amd64 | darwin-arm64) macho_files="$macho_files $file" ;;
      *) echo "unknown release file $file" >&2; exit 2 ;;
    esac
  done
  MACHO=no
  [ -z "$macho_files" ] || MACHO=yes
else
  ARCHES=${ARCHES:-amd64 arm64}
  MACHO=${MACHO:-yes}
  macho_files="darwin-amd64 darwin-arm64"
fi
ROOTS=${ROOTS:-bullseye empty}
INFLATE_RUNS=${INFLATE_RUNS:-3}
KEY=sk-demo-12345678
version=$(sed -n 's/^project([^ ]* VERSION \([0-9.]*\).*/\1/p' "$repo/CMakeLists.txt")
started=$(date +%s)
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
ok() { echo "ok: $*"; }

[ "$(id -u)" -eq 0 ] || { echo "release-check needs root (chroot)" >&2; exit 2; }
sh "$here/deps.sh"
# The loopback service is built from the test support code (GoogleTest).
sh "$repo/scripts/deps.sh"

check="$build/check"
mkdir -p "$check"
figures="$build/release-figures.txt"
: >"$figures"

# --- 1. static: nothing asked of the system's C library --------------------
check_static() { # path arch
  f=$1; arch=$2
  if [ ! -f "$f" ]; then fail "$f is missing (run make release)"; return 1; fi
  case "$arch" in amd64) machine="X86-64" ;; arm64) machine="AArch64" ;; esac
  readelf -h "$f" | grep -q "Machine:.*$machine" || { fail "$f is not a $machine file"; return 1; }
  if readelf -l -W "$f" | grep -q 'INTERP'; then
    fail "$f asks for a program interpreter: $(readelf -l -W "$f" | sed -n 's/.*interpreter: \(.*\)\]/\1/p')"
    return 1
  fi
  needed=$(readelf -d -W "$f" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
  [ -z "$needed" ] || { fail "$f needs $needed"; return 1; }
  glibc=$({ readelf --dyn-syms -W "$f"; readelf -V -W "$f"; } 2>/dev/null | grep -oE 'GLIBC_[0-9.]+' | sort -u -V | tail -n1)
  [ -z "$glibc" ] || { fail "$f names $glibc"; return 1; }
  return 0
}
for arch in $ARCHES; do
  f="$dist/pinelark-quill-setup-linux-$arch"
  if check_static "$f" "$arch"; then
    size=$(wc -c <"$f")
    ok "linux-$arch: static, no interpreter, no NEEDED entry, no GLIBC_ version"
    printf 'pinelark-quill-setup-linux-%s: %s bytes (%s MB), static\n' "$arch" "$size" \
      "$(awk -v s="$size" 'BEGIN{printf "%.2f", s/1000000}')" >>"$figures"
  fi
done

# --- 2. the loopback service and the smoke twins ---------------------------
echo "== building the loopback service (host) and the smoke twins"
# HOST_BUILD: an existing test build to take it from (default: its own).
host=${HOST_BUILD:-$build/host}
nice -n 19 cmake -S "$repo" -B "$host" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPQ_BUILD_TESTS=ON >"$check/host-cmake.log" 2>&1 ||
  { cat "$check/host-cmake.log" >&2; exit 1; }
nice -n 19 cmake --build "$host" -j 2 --target demo_site pq_fake_package pq_bench >"$check/host-build.log" 2>&1 ||
  { tail -30 "$check/host-build.log" >&2; exit 1; }
package="$host/tests/fake-quill-package.tar.gz"
manifest="$host/tests/fake-release-manifest.json"
present=""
for arch in $ARCHES; do
  tree="$build/linux-$arch/program"
  [ -f "$dist/pinelark-quill-setup-linux-$arch" ] || continue
  [ -d "$tree" ] || { fail "no release build tree $tree (run make release)"; continue; }
  nice -n 19 cmake "$tree" -DPQ_RELEASE_SMOKE_MANIFEST="$manifest" >"$check/smoke-cmake-$arch.log" 2>&1 ||
    { fail "smoke twin $arch: configure, see $check/smoke-cmake-$arch.log"; continue; }
  nice -n 19 cmake --build "$tree" -j 2 --target pinelark-quill-setup-smoke >"$check/smoke-build-$arch.log" 2>&1 ||
    { fail "smoke twin $arch: build, see $check/smoke-build-$arch.log"; continue; }
  llvm-strip-14 -o "$check/pinelark-quill-setup-smoke-$arch" "$tree/pinelark-quill-setup-smoke"
  check_static "$check/pinelark-quill-setup-smoke-$arch" "$arch" || continue
  # The probe, linked as the file is: same toolchain, same allocator.
  case "$arch" in amd64) target=x86_64-linux-musl ;; arm64) target=aarch64-linux-musl ;; esac
  malloc=$(sed -n 's/^PQ_MALLOC_OBJECT:FILEPATH=//p' "$tree/CMakeCache.txt")
  # shellcheck disable=SC2086
  "$build/zig/wrap/$target/c++" -std=c++2b -O2 -static "$here/runtime_probe.cpp" $malloc -o "$check/probe-$arch" \
    >"$check/probe-build-$arch.log" 2>&1 || { fail "probe $arch: build, see $check/probe-build-$arch.log"; continue; }
  # The inflater the file was built with; where it is ISA-L, the reader
  # with it and with zlib (section 4), and on ARM64 the dispatch probe,
  # linked against the file's own libisal.a.
  rm -f "$check/isal-probe-$arch"
  inflater=$(sed -n 's/^PQ_INFLATE:STRING=//p' "$tree/CMakeCache.txt")
  echo "$inflater" >"$check/inflater-$arch"
  if [ "$inflater" = isal ]; then
    nice -n 19 cmake --build "$tree" -j 2 --target pq_inflate_child pq_inflate_child_zlib >"$check/inflate-build-$arch.log" 2>&1 ||
      { fail "inflate children $arch: build, see $check/inflate-build-$arch.log"; continue; }
    if [ "$arch" = arm64 ]; then
      deps="$build/deps/$target"
      # shellcheck disable=SC2086
      "$build/zig/wrap/$target/cc" -O2 -static -I"$deps/include" "$here/isal_probe.c" "$deps/lib/libisal.a" $malloc \
        -o "$check/isal-probe-$arch" >"$check/isal-probe-build-$arch.log" 2>&1 ||
        { fail "ISA-L probe $arch: build, see $check/isal-probe-build-$arch.log"; continue; }
    fi
  fi
  present="$present $arch"
done

# --- the roots ---------------------------------------------------------------
qemu=$(command -v qemu-aarch64-static || true)
# Debian 11 from the mirror this machine installs from.
mirror=$(grep -hoE '^URIs: *[^ ]+/debian$' /etc/apt/sources.list.d/*.sources 2>/dev/null | head -n1 | sed 's/^URIs: *//')
[ -n "$mirror" ] || mirror=$(grep -hoE '^deb +(\[[^]]*\] +)?[^ ]+/debian ' /etc/apt/sources.list 2>/dev/null | head -n1 | awk '{print $NF}')
make_bullseye() {
  r="$check/bullseye-root"
  if [ ! -x "$r/usr/bin/dpkg" ]; then
    [ -n "$mirror" ] || { echo "no Debian mirror in this machine's apt sources" >&2; exit 1; }
    # stderr: the caller takes this function's output as the root's path.
    echo "== making a Debian 11 root (debootstrap minbase, $mirror)" >&2
    rm -rf "$r.tmp"
    debootstrap --variant=minbase --arch=amd64 bullseye "$r.tmp" "$mirror" >"$check/debootstrap.log" 2>&1 ||
      { tail -20 "$check/debootstrap.log" >&2; rm -rf "$r.tmp"; exit 1; }
    mv "$r.tmp" "$r"
  fi
  grep -q '^11\.' "$r/etc/debian_version" || { echo "$r is not Debian 11" >&2; exit 1; }
  # (fail would count in this subshell only: stop instead.)
  if chroot "$r" dpkg-query -W -f '${Package}\n' | grep -E -- '-dev$' >&2; then
    echo "FAIL: the bullseye root has -dev packages" >&2; exit 1
  fi
  echo "$r"
}
# A static /bin/sh from Debian's busybox-static: a shell with no loader and
# no shared library, so the empty root stays free of any C library.
busybox_static() {
  b="$check/busybox/bin/busybox"
  if [ ! -x "$b" ]; then
    rm -rf "$check/busybox"; mkdir -p "$check/busybox/debs"
    (cd "$check/busybox/debs" && apt-get download -qq busybox-static >"$check/busybox/download.log" 2>&1) ||
      { cat "$check/busybox/download.log" >&2; exit 1; }
    dpkg-deb -x "$check"/busybox/debs/busybox-static_*.deb "$check/busybox/x"
    mkdir -p "$check/busybox/bin"
    cp "$check/busybox/x/bin/busybox" "$b"
  fi
  readelf -l -W "$b" | grep -q INTERP && { echo "$b is not static" >&2; exit 1; }
  echo "$b"
}
make_empty() {
  r="$check/empty-root"
  # Made afresh on every run: nothing from an earlier run may stay in it.
  umount "$r/proc" 2>/dev/null || true
  if mountpoint -q "$r/proc"; then echo "$r/proc is still mounted" >&2; exit 1; fi
  rm -rf "$r"
  mkdir -p "$r/tmp" "$r/bin" "$r/dev" "$r/proc" "$r/etc/ssl"
  chmod 1777 "$r/tmp"
  cp "$(busybox_static)" "$r/bin/sh"
  mknod -m 0666 "$r/dev/null" c 1 3
  mknod -m 0666 "$r/dev/tty" c 5 0
  echo "$r"
}

site_pid=""
mounted=""
cleanup() {
  [ -n "$site_pid" ] && kill "$site_pid" 2>/dev/null && wait "$site_pid" 2>/dev/null
  for m in $mounted; do umount "$m" 2>/dev/null || true; done
}
trap cleanup EXIT
trap 'exit 130' INT TERM

echo "== starting the loopback service"
rm -f "$check/site.env"
"$host/tests/demo_site" "$check/site.env" "$package" </dev/null &
site_pid=$!
i=0
while [ ! -s "$check/site.env" ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i + 1)); done
[ -s "$check/site.env" ] || { echo "the loopback service did not start" >&2; exit 1; }
ca_file=$(sed -n 's/^SSL_CERT_FILE=//p' "$check/site.env")
[ -f "$ca_file" ] || { echo "no test CA from the loopback service" >&2; exit 1; }
# Everything but the trust file: the program must find the CA itself.
site_env=$(grep -v '^SSL_CERT_FILE=' "$check/site.env" | tr '\n' ' ')

shq() { printf "'%s'" "$(printf '%s' "$1" | sed "s/'/'\"'\"'/g")"; }
# run_in_root HOME COMMAND...: in $root, with a clean environment; stdin
# passes through. The shell is the root's own /bin/sh.
run_in_root() {
  h=$1; shift
  # shellcheck disable=SC2086
  chroot "$root" /bin/sh -c 'cd "$1" && shift && exec "$@"' sh "$h" \
    /usr/bin/env -i HOME="$h" PATH=/usr/bin:/bin LANG=C.UTF-8 TERM=dumb SHELL=/bin/sh \
    FAKE_QUILL_LOG="$h/quill.log" $site_env "$@"
}
# The same under a pseudo-terminal: Quill runs in the foreground terminal.
run_in_root_tty() {
  h=$1; shift
  w="$check/tty-run.sh"
  {
    printf 'exec chroot %s /bin/sh -c %s sh %s' "$(shq "$root")" "$(shq 'cd "$1" && shift && exec "$@"')" "$(shq "$h")"
    printf ' /usr/bin/env -i HOME=%s PATH=/usr/bin:/bin LANG=C.UTF-8 TERM=xterm SHELL=/bin/sh' "$(shq "$h")"
    printf ' FAKE_QUILL_LOG=%s %s' "$(shq "$h/quill.log")" "$site_env"
    for a in "$@"; do printf ' %s' "$(shq "$a")"; done
    echo
  } >"$w"
  script -qec "sh $(shq "$w")" /dev/null </dev/null
}
# set_trust PATH|absent: the test CA at one path of the root, or nowhere.
set_trust() {
  rm -rf "$root/etc/ssl/certs" "$root/etc/ssl/cert.pem" "$root/etc/ssl/ca-bundle.pem" "$root/etc/pki"
  if [ "$1" != absent ]; then
    mkdir -p "$root$(dirname "$1")"
    cp "$ca_file" "$root$1"
  fi
}

smoke() { # root-name arch
  rn=$1; arch=$2
  tag="$arch, $rn root"
  q=""
  if [ "$arch" = arm64 ]; then
    tag="$tag, qemu-user"
    [ -n "$qemu" ] || { fail "$tag: no qemu-aarch64-static"; return; }
    install -m 0755 "$qemu" "$root/opt/pq/qemu-aarch64-static"
    q=/opt/pq/qemu-aarch64-static
  fi
  out="$check/$rn-$arch"
  mkdir -p "$out"
  # env(1) is the root's own in the Debian root; the empty root has only
  # busybox, whose env is the same static file as its /bin/sh.
  [ -x "$root/usr/bin/env" ] || { mkdir -p "$root/usr/bin"; ln -sf /bin/sh "$root/usr/bin/env"; }
  release=/opt/pq/pinelark-quill-setup-linux-$arch
  twin=/opt/pq/pinelark-quill-setup-smoke-$arch

  p=$(run_in_root /tmp $q /opt/pq/probe-$arch 2>&1) || true
  [ "$p" = "probe ok" ] && ok "$tag: probe: exceptions on two threads, allocator, random source" ||
    fail "$tag: probe printed: $p"

  if [ -f "$root/opt/pq/isal-probe-$arch" ]; then
    p=$(run_in_root /tmp $q /opt/pq/isal-probe-$arch 2>&1) || true
    if [ "$(echo "$p" | tail -n1)" = "isal probe ok" ]; then
      ok "$tag: ISA-L dispatch: $(echo "$p" | head -n1)"
      echo "linux-$arch ISA-L dispatch ($rn root): $(echo "$p" | head -n1)" >>"$figures"
    else
      fail "$tag: ISA-L probe printed: $p"
    fi
  fi

  v=$(run_in_root /tmp $q "$release" --version 2>&1) || true
  [ "$v" = "pinelark-quill-setup $version" ] && ok "$tag: --version" || fail "$tag: --version printed: $v"

  # Without any trust roots the checks must fail, and for that reason:
  # verification is on (the diagnostic mode names the cause).
  h=/home/pq-notrust
  rm -rf "${root:?}$h"; mkdir -p "$root$h"
  set_trust absent
  set +e
  printf '1\n\n1\n1\n%s\n\n2\n' "$KEY" | run_in_root "$h" PINELARK_QUILL_DEBUG=1 $q "$twin" >"$out/notrust.out" 2>&1
  rc=$?
  set -e
  if [ $rc -eq 1 ] && grep -q 'TLS 证书验证：失败' "$out/notrust.out" &&
    ! grep -q -e 'Quill 安装完成' -e '连接检查通过' "$out/notrust.out"; then
    ok "$tag: without trust roots, refused: certificate verification failed"
  else
    fail "$tag: without trust roots, not refused (exit $rc), see $out/notrust.out"
  fi
  set_trust "$trust"

  # A fresh user: download, verify and install Quill from the mirror, check
  # the key on the primary line, take the default model, save, start later.
  h=/home/pq-smoke
  rm -rf "${root:?}$h"; mkdir -p "$root$h"
  set +e
  printf '1\n\n1\n1\n%s\n\n2\n' "$KEY" | run_in_root "$h" $q "$twin" >"$out/wizard.out" 2>&1
  rc=$?
  set -e
  if grep -q "$KEY" "$out/wizard.out"; then fail "$tag: the key reached the screen"; fi
  if [ $rc -eq 0 ] && grep -q 'Quill 安装完成并通过运行检查。' "$out/wizard.out" &&
    grep -q '连接检查通过' "$out/wizard.out"; then
    ok "$tag: wizard: Quill installed from the mirror, key checked, configuration saved"
  else
    fail "$tag: wizard (exit $rc), see $out/wizard.out:"; tail -15 "$out/wizard.out" >&2; return
  fi

  # The runner copy is the very file that ran.
  cfg="$root$h/.config/PineLarkQuill"
  runner=$(find "$cfg/programs" -name pinelark-quill-setup -type f | head -n1)
  if [ -n "$runner" ] && cmp -s "$runner" "$root$twin"; then
    ok "$tag: runner copy ${runner#"$root"} is the file that ran"
  else
    fail "$tag: runner copy missing or not the running file"; return
  fi
  launcher="$cfg/launchers/启动 Quill.sh"
  [ -f "$launcher" ] || { fail "$tag: launcher missing"; return; }
  rm -f "$root$h/quill.log"
  set +e
  if [ -z "$q" ]; then
    run_in_root_tty "$h" /bin/sh "${launcher#"$root"}" >"$out/launch.out" 2>&1
  else
    # No binfmt here: the launcher's own line, with qemu-user named.
    run_in_root_tty "$h" PINELARK_QUILL_ROOT="${cfg#"$root"}" $q "${runner#"$root"}" launch pinelark \
      >"$out/launch.out" 2>&1
  fi
  rc=$?
  set -e
  if [ $rc -eq 0 ] && grep -q "quill_home=$h/.quill" "$root$h/quill.log" 2>/dev/null; then
    ok "$tag: launcher: the runner copy started Quill with its profile"
  else
    fail "$tag: launcher (exit $rc), see $out/launch.out"
  fi

  # The release file itself launches the saved profile.
  rm -f "$root$h/quill.log"
  set +e
  run_in_root_tty "$h" $q "$release" launch pinelark >"$out/release-launch.out" 2>&1
  rc=$?
  set -e
  if [ $rc -eq 0 ] && grep -q "quill_home=$h/.quill" "$root$h/quill.log" 2>/dev/null; then
    ok "$tag: release file: launch pinelark"
  else
    fail "$tag: release file launch (exit $rc), see $out/release-launch.out"
  fi
}

for rn in $ROOTS; do
  case "$rn" in
    bullseye) root=$(make_bullseye); trust=/etc/pki/tls/certs/ca-bundle.crt ;;
    empty) root=$(make_empty); trust=/etc/ssl/cert.pem ;;
    *) echo "unknown root $rn" >&2; exit 2 ;;
  esac
  rm -rf "$root/opt/pq"; mkdir -p "$root/opt/pq"
  for arch in $present; do
    install -m 0755 "$dist/pinelark-quill-setup-linux-$arch" "$root/opt/pq/"
    install -m 0755 "$check/pinelark-quill-setup-smoke-$arch" "$check/probe-$arch" "$root/opt/pq/"
    [ ! -f "$check/isal-probe-$arch" ] || install -m 0755 "$check/isal-probe-$arch" "$root/opt/pq/"
  done
  if [ "$rn" = empty ]; then
    # Not a single shared library or loader anywhere in the root.
    libs=$(find "$root" -name '*.so' -o -name '*.so.*' -o -name 'ld-*' | head -n5)
    [ -z "$libs" ] || fail "the empty root holds libraries: $libs"
    echo "empty root: $(cd "$root" && find . -type f -o -type c | sort | tr '\n' ' ')" >>"$figures"
  fi
  mountpoint -q "$root/proc" || { mount -t proc proc "$root/proc"; mounted="$mounted $root/proc"; }
  for arch in $present; do
    echo "== linux-$arch in the $rn root"
    smoke "$rn" "$arch"
  done
  umount "$root/proc" 2>/dev/null || true
done

# --- 4. the inflater -------------------------------------------------------------
# The benchmark's package (make bench makes the same one), inflated by the
# program's reader with the file's ISA-L and with zlib, alternating, in the
# same build tree and (for ARM64) the same qemu-user: the bytes must be
# the same; only the ratio of the times says something, not the times.
median() { sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
bench_package=""
for arch in $present; do
  tree="$build/linux-$arch/program"
  inflater=$(cat "$check/inflater-$arch")
  if [ "$inflater" != isal ]; then
    echo "pinelark-quill-setup-linux-$arch: inflater zlib" >>"$figures"
    continue
  fi
  if [ -z "$bench_package" ]; then
    echo "== the benchmark package"
    bench_package=$(nice -n 19 "$host/bench/pq_bench" "$check/bench-data" --package-only | tail -n1)
    [ -f "$bench_package" ] || { fail "no benchmark package"; break; }
  fi
  q=""; how="natively"
  [ "$arch" != arm64 ] || { q=$qemu; how="under qemu-user"; }
  echo "== linux-$arch: inflating the benchmark package with ISA-L and with zlib, $INFLATE_RUNS runs each, $how"
  rm -f "$check/inflate-$arch.txt"
  same=yes
  i=0
  while [ $i -lt "$INFLATE_RUNS" ]; do
    for engine in isal zlib; do
      child="$tree/pq_inflate_child"
      [ $engine = isal ] || child="$tree/pq_inflate_child_zlib"
      # shellcheck disable=SC2086
      line=$($q "$child" "$bench_package" "$check/inflated-$arch-$engine") ||
        { fail "linux-$arch: inflating with $engine failed"; same=no; break 2; }
      printf '%s\t%s\n' "$engine" "$line" >>"$check/inflate-$arch.txt"
    done
    cmp -s "$check/inflated-$arch-isal" "$check/inflated-$arch-zlib" || same=no
    i=$((i + 1))
  done
  if [ $same = yes ]; then
    t="$check/inflate-$arch.txt"
    isal=$(awk -F '\t' '$1 == "isal" {print $2; exit}' "$t")
    zlib=$(awk -F '\t' '$1 == "zlib" {print $2; exit}' "$t")
    bytes=$(awk -F '\t' '$1 == "isal" {print $3; exit}' "$t")
    iw=$(awk -F '\t' '$1 == "isal" {print $4}' "$t" | median); ic=$(awk -F '\t' '$1 == "isal" {print $5}' "$t" | median)
    zw=$(awk -F '\t' '$1 == "zlib" {print $4}' "$t" | median); zc=$(awk -F '\t' '$1 == "zlib" {print $5}' "$t" | median)
    ratio=$(awk -v a="$iw" -v b="$zw" 'BEGIN {printf "%.2f", a / b}')
    cratio=$(awk -v a="$ic" -v b="$zc" 'BEGIN {printf "%.2f", a / b}')
    ok "linux-$arch: $isal and $zlib inflate the benchmark package ($bytes bytes) to the same bytes, $how"
    echo "pinelark-quill-setup-linux-$arch: inflater $isal" >>"$figures"
    printf 'linux-%s inflate of the benchmark package (%s bytes from %s), %s, median of %s: %s %s s (cpu %s s), %s %s s (cpu %s s); %s / zlib: %s (cpu %s); bytes identical\n' \
      "$arch" "$bytes" "$(wc -c <"$bench_package")" "$how" "$INFLATE_RUNS" "$isal" "$iw" "$ic" "$zlib" "$zw" "$zc" \
      "${isal%% *}" "$ratio" "$cratio" | tee -a "$figures"
  else
    fail "linux-$arch: ISA-L's inflated bytes differ from zlib's (or an inflation failed), see $check/inflate-$arch.txt"
  fi
  rm -f "$check/inflated-$arch-isal" "$check/inflated-$arch-zlib"
done

# --- the macOS files -----------------------------------------------------------
if [ "$MACHO" = yes ]; then
  echo "== the macOS files"
  for file in $macho_files; do
    inflater=$(sed -n 's/^PQ_INFLATE:STRING=//p' "$build/$file/program/CMakeCache.txt" 2>/dev/null || true)
    echo "pinelark-quill-setup-$file: inflater ${inflater:-unknown}" >>"$figures"
  done
  FILES="$macho_files" sh "$here/check-macho.sh" "$dist" "$version" || failures=$((failures + 1))
fi

elapsed=$(($(date +%s) - started))
echo "release-check took ${elapsed}s" | tee -a "$figures"
if [ $failures -ne 0 ]; then
  echo "release-check: $failures failure(s)" >&2
  exit 1
fi
echo "release-check: all passed"
