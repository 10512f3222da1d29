#!/bin/sh
# Builds the libFuzzer targets with clang and runs each for SECONDS seconds
# on its seed corpus (kept in the repository) plus a scratch corpus.
set -eu
SECONDS_EACH=${1:-300}
BUILD=${FUZZ_BUILD:-build-fuzz}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
EXTRA_PACKAGES="clang-16 libclang-rt-16-dev libc++-16-dev libc++abi-16-dev" sh "$ROOT/scripts/deps.sh"
cmake -S "$ROOT" -B "$ROOT/$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 -DPQ_FUZZ=ON -DPQ_BUILD_TESTS=OFF >/dev/null
cmake --build "$ROOT/$BUILD"
status=0
for bin in "$ROOT/$BUILD"/*_fuzz; do
  name=$(basename "$bin" _fuzz)
  seeds="$ROOT/tests/fuzz/corpus/$name"
  scratch="$ROOT/$BUILD/corpus/$name"
  mkdir -p "$scratch" "$seeds"
  echo "== $name: ${SECONDS_EACH}s"
  if ! (cd "$ROOT/$BUILD" && "$bin" -max_total_time="$SECONDS_EACH" -timeout=10 -rss_limit_mb=2048 \
        -artifact_prefix="$ROOT/$BUILD/crash-$name-" "$scratch" "$seeds" 2>"$ROOT/$BUILD/$name.log"); then
    echo "FINDING in $name: see $ROOT/$BUILD/$name.log"; tail -30 "$ROOT/$BUILD/$name.log"; status=1
  else
    grep -E '^(Done|#[0-9]+ +DONE)' "$ROOT/$BUILD/$name.log" | tail -1 || true
  fi
done
exit $status
