#!/bin/sh
# Builds the libFuzzer targets with clang and runs each for SECONDS seconds
# on its seed corpus (kept in the repository) plus a scratch corpus, JOBS
# targets at a time (each fuzzer uses one core).
set -eu
SECONDS_EACH=${1:-300}
BUILD=${FUZZ_BUILD:-build-fuzz}
JOBS=${JOBS:-2}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
EXTRA_PACKAGES="clang-16 libclang-rt-16-dev libc++-16-dev libc++abi-16-dev" sh "$ROOT/scripts/deps.sh"
cmake -S "$ROOT" -B "$ROOT/$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 -DPQ_FUZZ=ON -DPQ_BUILD_TESTS=OFF >/dev/null
targets=$(cd "$ROOT/tests/fuzz" && ls -- *_fuzz.cpp | sed 's/\.cpp$//')
# shellcheck disable=SC2086
cmake --build "$ROOT/$BUILD" --target $targets

# run NAME: one fuzzer; its verdict goes to BUILD/NAME.verdict.
run() {
  name=$1
  seeds="$ROOT/tests/fuzz/corpus/$name"
  scratch="$ROOT/$BUILD/corpus/$name"
  mkdir -p "$scratch" "$seeds"
  if (cd "$ROOT/$BUILD" && "./${name}_fuzz" -max_total_time="$SECONDS_EACH" -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="$ROOT/$BUILD/crash-$name-" "$scratch" "$seeds" 2>"$ROOT/$BUILD/$name.log"); then
    echo ok >"$ROOT/$BUILD/$name.verdict"
  else
    echo finding >"$ROOT/$BUILD/$name.verdict"
  fi
}

names=$(echo "$targets" | sed 's/_fuzz$//')
# shellcheck disable=SC2086
set -- $names
echo "== $# targets, ${SECONDS_EACH}s each, $JOBS at a time"
while [ $# -gt 0 ]; do
  i=0
  while [ $# -gt 0 ] && [ $i -lt "$JOBS" ]; do
    rm -f "$ROOT/$BUILD/$1.verdict"
    run "$1" &
    shift
    i=$((i + 1))
  done
  wait
done

status=0
for name in $names; do
  if [ "$(cat "$ROOT/$BUILD/$name.verdict" 2>/dev/null)" = ok ]; then
    echo "== $name: $(grep -E '^(Done|#[0-9]+ +DONE)' "$ROOT/$BUILD/$name.log" | tail -1)"
  else
    echo "FINDING in $name: see $ROOT/$BUILD/$name.log"
    tail -30 "$ROOT/$BUILD/$name.log"
    status=1
  fi
done
exit $status
