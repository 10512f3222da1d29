#!/bin/sh
# The whole wizard in a throwaway HOME against the loopback service and
# mirror, with the test build of the program: no account, no network.
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$ROOT/build}
DEMO=$(mktemp -d "${TMPDIR:-/tmp}/pinelark-demo-XXXXXX")
if ! cmake --build "$BUILD" --target pinelark-quill-setup-test demo_site >"$DEMO/build.log" 2>&1; then
  cat "$DEMO/build.log"; rm -rf "$DEMO"; exit 1
fi
SITE=""
cleanup() {
  [ -n "$SITE" ] && kill "$SITE" 2>/dev/null && wait "$SITE" 2>/dev/null
  rm -rf "$DEMO"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
trap 'exit 129' HUP
mkdir -p "$DEMO/home"
"$BUILD/tests/demo_site" "$DEMO/site.env" "$BUILD/tests/fake-quill-package.tar.gz" </dev/null &
SITE=$!
i=0
while [ ! -s "$DEMO/site.env" ] && [ $i -lt 100 ]; do sleep 0.05; i=$((i + 1)); done
printf '演示：临时 HOME %s；演示 Key：sk-demo-12345678（粘贴时不显示）。\n' "$DEMO/home"
set +e
# shellcheck disable=SC2046
env -i HOME="$DEMO/home" PATH=/usr/bin:/bin TERM="${TERM:-xterm}" LANG=C.UTF-8 SHELL=/bin/sh \
  $(cat "$DEMO/site.env") "$BUILD/tests/pinelark-quill-setup-test" "$@"
status=$?
set -e
printf '演示结束（退出码 %d），临时文件已清理。\n' "$status"
exit $status
