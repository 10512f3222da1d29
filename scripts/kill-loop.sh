#!/bin/sh
# Kills the test build of the program with SIGKILL at random moments during
# `launch` and during the wizard's save, against the loopback service and a
# fake Quill, and after every kill checks what it left:
#   - every file the program writes holds one whole version (one it holds
#     after some completed run), never a torn or empty one;
#   - no ".bak-" copy is empty or torn;
#   - the next completed run succeeds, and after it no temporary of ours is
#     left (a completed run follows every kill that left a temporary, and
#     every third kill).
# With UNINSTALL=1 it kills `uninstall --yes` instead, after a wizard set-up
# over a user's own .profile: between kills nothing may be torn, and the next
# completed uninstall must leave nothing of ours and the .profile exactly as
# it was before the wizard.
# Usage: scripts/kill-loop.sh [KILLS]   (default 1000; BUILD=dir to choose)
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$ROOT/build}
KILLS=${1:-1000}
WORK=$(mktemp -d "${TMPDIR:-/tmp}/pinelark-kill-loop-XXXXXX")
if ! cmake --build "$BUILD" --target pinelark-quill-setup-test demo_site >"$WORK/build.log" 2>&1; then
  cat "$WORK/build.log"; rm -rf "$WORK"; exit 1
fi
# A copy, so that a rebuild meanwhile does not change the program under test.
cp "$BUILD/tests/pinelark-quill-setup-test" "$WORK/pinelark-quill-setup-test"
PROGRAM=$WORK/pinelark-quill-setup-test
SITE=""
cleanup() {
  [ -n "$SITE" ] && kill "$SITE" 2>/dev/null && wait "$SITE" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
"$BUILD/tests/demo_site" "$WORK/site.env" "$BUILD/tests/fake-quill-package.tar.gz" </dev/null &
SITE=$!
i=0
while [ ! -s "$WORK/site.env" ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i + 1)); done

H=$WORK/home
mkdir -p "$H/bin"
# A compatible Quill on PATH, so that the wizard reaches its save at once.
cat >"$H/bin/quill" <<'QUILL'
#!/bin/sh
case "$1" in
  --version) echo 'quill-cli 9.9.9' ;;
  exec) echo 'usage: --profile <name>.config.toml' ;;
  *) exit 0 ;;
esac
QUILL
chmod 700 "$H/bin/quill"

ENV="HOME=$H PATH=$H/bin:/usr/bin:/bin LANG=C.UTF-8 $(cat "$WORK/site.env")"
run() { # run MODE: the program once, in the background; $PID is the program's
  case $1 in
    save*)
      # shellcheck disable=SC2086
      printf '\n1\n%s\nsk-demo-12345678\n\n2\n' "${1#save}" | env -i $ENV "$PROGRAM" >"$WORK/out" 2>&1 &
      PID=$!
      ;;
    uninstall)
      # shellcheck disable=SC2086
      env -i $ENV "$PROGRAM" uninstall --yes </dev/null >"$WORK/out" 2>&1 &
      PID=$!
      ;;
    launch*)
      # Quill needs a terminal: script(1) gives the program a pseudo-terminal
      # and runs it as its own child, which is what gets killed.
      profile=pinelark; [ "$1" = launch2 ] && profile=pinelark-backup
      # shellcheck disable=SC2086
      env -i $ENV script -qefc "exec '$PROGRAM' launch $profile" /dev/null </dev/null >"$WORK/out" 2>&1 &
      WRAP=$!
      PID=""
      while [ -z "$PID" ] && [ -e "/proc/$WRAP" ]; do
        read -r PID _ 2>/dev/null <"/proc/$WRAP/task/$WRAP/children" || PID=""
      done
      [ -n "$PID" ] || PID=$WRAP
      ;;
  esac
}
finish() { # waits for the run; its exit status
  if [ -n "${WRAP:-}" ]; then wait "$WRAP"; st=$?; WRAP=""; return $st; fi
  wait "$PID"
}

# The files the program replaces, as "digest  path" lines: their whole
# versions are recorded after every completed run, and every one of them must
# always hold one of those.
versions() {
  (cd "$H" && find . -type f ! -path './bin/*' ! -path './.quill/pinelark-backups/*' \
    ! -name '*.bak-*' ! -name '.write-*' ! -name '.pinelark-write-*' ! -path '*/.pinelark-check-*' \
    ! -name '.pinelark-save.lock' \
    ! -path './.config/PineLarkQuill/programs/*' -exec sha256sum {} +)
}
# The copies made since the mark, each under the name of the file it
# copies: ".bak-" copies beside their file, and the non-empty files of the
# backup directories (an empty one stands for a file that did not exist).
backups() {
  (cd "$H" && find . -type f -name '*.bak-*' -newer "$WORK/mark" -exec sha256sum {} + |
    sed 's/\.bak-[0-9]*$//'
  find ./.quill/pinelark-backups -type f ! -empty ! -name '.pinelark-write-*' -newer "$WORK/mark" -exec sha256sum {} + |
    sed 's|pinelark-backups/[^/]*/||')
}
record() {
  versions >>"$WORK/whole"
  sort -u "$WORK/whole" -o "$WORK/whole"
}
kills=0
fail() {
  echo "FAIL after kill $kills: $*"
  kept=$(mktemp -d "${TMPDIR:-/tmp}/pinelark-kill-loop-failure-XXXXXX")
  cp -a "$H" "$kept/" && echo "the home folder as it was: $kept/home"
  exit 1
}
check_whole() {
  bad=$(versions | grep -vxF -f "$WORK/whole" || true)
  [ -z "$bad" ] || fail "torn or unknown version: $bad"
  bad=$(find "$H" -type f -name '*.bak-*' -empty -newer "$WORK/mark")
  [ -z "$bad" ] || fail "empty backup copy: $bad"
  bad=$(backups | grep -vxF -f "$WORK/whole" || true)
  [ -z "$bad" ] || fail "torn backup copy: $bad"
}
# Every temporary name of ours (src/fs/made.h), wherever it lies: the bare
# ".write-" may only be left inside the data directory, so one anywhere else
# counts too.
ours() {
  find "$H" \( -name '.write-??????' -o -name '.pinelark-write-??????' -o -name '.install-*' \
    -o -name 'quill-*.tar.gz.partial' -o -name '.pinelark-check-??????' \
    -o -name '.pinelark-run.????????' \) -prune -print
}
completed() { # completed MODE: a run that must succeed
  run "$1"
  finish || fail "the run after it ($1) failed: $(cat "$WORK/out")"
}

modes="save1 save2 launch1 launch2"
WRAP=""
touch "$WORK/mark"
if [ -n "${UNINSTALL:-}" ]; then
  PROFILE="# the user's own\n\n"
  printf "$PROFILE" >"$H/.profile"
  record
  # Nothing of ours anywhere: no data directory, no command entry, no block.
  clean() {
    [ ! -e "$H/.config/PineLarkQuill" ] || fail "data directory left: $(find "$H/.config/PineLarkQuill")"
    [ ! -e "$H/.local/bin/quill" ] || fail "command entry left"
    left=$(grep -rl --exclude='*.bak-*' 'PineLark Quill CLI' "$H" 2>/dev/null | grep -v '/.quill/' || true)
    [ -z "$left" ] || fail "PATH block left in: $left"
    [ "$(cat "$H/.profile"; echo x)" = "$(printf "$PROFILE"; echo x)" ] || fail ".profile not restored"
  }
  completed save1; record
  t0=$(date +%s%N); completed uninstall; t1=$(date +%s%N); record
  clean
  span=$(((t1 - t0) / 1000))
  completed save1; record
  early=0; leftovers=0; checks=0; halfway=0
  start=$(date +%s)
  shuf -r -i 0-999999999 -n $((KILLS * 2 + 10)) >"$WORK/random"
  exec 3<"$WORK/random"
  while [ "$kills" -lt "$KILLS" ]; do
    read -r r <&3
    delay=$((r % (span * 7 / 10 + 1)))
    touch "$WORK/mark"
    run uninstall
    sleep "$((delay / 1000000)).$(printf '%06d' $((delay % 1000000)))"
    if kill -9 "$PID" 2>/dev/null; then kills=$((kills + 1)); else early=$((early + 1)); fi
    finish 2>/dev/null || true
    check_whole
    # Half done: the PATH blocks already out, the data directory still there.
    if [ -e "$H/.config/PineLarkQuill" ] &&
      [ -z "$(grep -rl --exclude='*.bak-*' 'PineLark Quill CLI' "$H" 2>/dev/null | grep -v '/.quill/' || true)" ]; then
      halfway=$((halfway + 1))
    fi
    n=$(ours | wc -l); leftovers=$((leftovers + n))
    # Often a killed uninstall follows a killed one, so that it starts from
    # every state a kill leaves; otherwise one runs to its end.
    [ "$n" -gt 0 ] || [ $((kills % 3)) -eq 0 ] || continue
    completed uninstall
    check_whole
    [ -z "$(ours)" ] || fail "left after the next run: $(ours)"
    clean
    checks=$((checks + 1))
    completed save1; record
    [ "$kills" -gt 0 ] && [ $((kills % 25)) -eq 0 ] && [ "$kills" != "${shown:-}" ] &&
      { shown=$kills; echo "$kills kills, $early ended early, $leftovers temporaries left by kills, $checks next runs, $(($(date +%s) - start)) s" >&2; } || true
  done
  end=$(date +%s)
  printf 'uninstall kills: %d (runs that ended before the kill: %d; kills that left it half done: %d)\n' \
    "$kills" "$early" "$halfway"
  printf 'temporaries of ours left by a kill: %d, all gone after the next run (%d completed uninstalls, all clean)\n' \
    "$leftovers" "$checks"
  printf 'torn files: 0; empty or torn copies: 0 (of %d .bak- copies)\n' "$(find "$H" -name '*.bak-*' | wc -l)"
  printf 'time: %d s\n' "$((end - start))"
  exit 0
fi
# The first setup, then one completed run of each kind records the versions
# and how long each takes.
completed save1; record
for m in $modes; do
  t0=$(date +%s%N); completed "$m"; t1=$(date +%s%N); record
  eval "span_$m=$(((t1 - t0) / 1000))"  # microseconds
  [ -n "${VERBOSE:-}" ] && echo "$m: $(((t1 - t0) / 1000)) us"
done

early=0; leftovers=0; checks=0
start=$(date +%s)
# Random numbers drawn once, read one a line: no process per draw.
shuf -r -i 0-999999999 -n $((KILLS * 8 + 100)) >"$WORK/random"
exec 3<"$WORK/random"
pick() { # pick: a random mode in $m
  read -r r <&3
  set -- $modes
  shift $((r % $#))
  m=$1
}
while [ "$kills" -lt "$KILLS" ]; do
  pick
  eval "span=\$span_$m"
  # Most runs are still going at 70% of the time a completed one took.
  read -r r <&3
  delay=$((r % (span * 7 / 10 + 1)))
  touch "$WORK/mark"
  run "$m"
  sleep "$((delay / 1000000)).$(printf '%06d' $((delay % 1000000)))"
  if kill -9 "$PID" 2>/dev/null; then kills=$((kills + 1)); else early=$((early + 1)); fi
  finish 2>/dev/null || true
  check_whole
  n=$(ours | wc -l); leftovers=$((leftovers + n))
  # A completed run after every kill that left a temporary, and after every
  # third kill besides; the others are followed by another killed run.
  [ "$n" -gt 0 ] || [ $((kills % 3)) -eq 0 ] || continue
  pick
  completed "$m"
  check_whole
  [ -z "$(ours)" ] || fail "left after the next run: $(ours)"
  checks=$((checks + 1))
  record
  [ "$kills" -gt 0 ] && [ $((kills % 25)) -eq 0 ] && [ "$kills" != "${shown:-}" ] &&
    { shown=$kills; echo "$kills kills, $early ended early, $leftovers temporaries left by kills, $checks next runs, $(($(date +%s) - start)) s" >&2; } || true
done
end=$(date +%s)
printf 'kills: %d (runs that ended before the kill: %d)\n' "$kills" "$early"
printf 'temporaries of ours left by a kill: %d, all gone after the next run (%d next runs, all succeeded)\n' \
  "$leftovers" "$checks"
printf 'torn files: 0; empty or torn copies: 0 (of %d .bak- copies and %d files in backup directories)\n' \
  "$(find "$H" -name '*.bak-*' | wc -l)" "$(find "$H/.quill/pinelark-backups" -type f | wc -l)"
printf 'time: %d s\n' "$((end - start))"
