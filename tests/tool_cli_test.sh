#!/bin/sh
# The zel-storage executable as a user runs it: exit statuses, output, and
# the end of watch and setup --hold on a signal sent from outside.
# Usage: tool_cli_test.sh PATH-TO-zel-storage
set -u
unset ZEL_PACKAGE_DIR
tool=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

fail () {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# expect STATUS COMMAND...: runs the command, checks its exit status.
expect () {
  want=$1; shift
  "$@" >"$work/out" 2>"$work/err"
  got=$?
  [ "$got" -eq "$want" ] || fail "$* exited $got, not $want: $(cat "$work/err")"
}

expect 0 "$tool" list
grep -qx internal "$work/out" || fail "list does not name internal"

expect 0 "$tool" status --json removable
grep -qx '{"id":"removable","status":\[1,0,1,1\]}' "$work/out" || fail "status --json: $(cat "$work/out")"

expect 1 "$tool" status nope
grep -qx 'zel-storage: No storage "nope" (ZelSimError 2)' "$work/err" || fail "status nope: $(cat "$work/err")"

expect 2 "$tool" frob
expect 0 "$tool" watch --help

# waits_for FILE PATTERN: until a line of FILE matches (10 s at most).
waits_for () {
  i=0
  while ! grep -q "$2" "$1" 2>/dev/null; do
    i=$((i + 1))
    [ $i -le 200 ] || return 1
    sleep 0.05
  done
}

# run_until_signal SIGNAL FILE PATTERN COMMAND...: starts the command, waits
# for PATTERN in its FILE (out or err), sends SIGNAL and checks that it
# exits 0.
run_until_signal () {
  signal=$1 file=$2 pattern=$3; shift 3
  "$@" >"$work/out" 2>"$work/err" &
  pid=$!
  if waits_for "$work/$file" "$pattern"; then
    kill "-$signal" "$pid"
  else
    fail "$* printed no '$pattern'"
    kill -KILL "$pid"
  fi
  wait "$pid"
  got=$?
  [ "$got" -eq 0 ] || fail "$* exited $got after SIG$signal: $(cat "$work/err")"
}

run_until_signal TERM out '"event":"subscribed","id":"removable"' "$tool" watch --json internal removable
[ "$(wc -l <"$work/out")" -eq 2 ] || fail "watch printed: $(cat "$work/out")"

# The note for the person goes to stderr, apart from the results.
run_until_signal INT err 'held until interrupted' "$tool" setup --hold internal
grep -qx 'internal: released' "$work/out" || fail "setup --hold did not release: $(cat "$work/out")"
# The tool's own package.conf names the application.
grep -q '/internal/zel-storage (type 0)$' "$work/out" || fail "setup path: $(cat "$work/out")"

[ "$failures" -eq 0 ] && echo "all passed"
exit "$failures"
