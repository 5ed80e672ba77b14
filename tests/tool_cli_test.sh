#!/bin/sh
# The zel-storage executable as a user runs it: exit statuses, output (JSON
# that a JSON parser reads, ids that read back), results that cannot be
# written, its bash completion, and its end on signals sent from outside,
# also while it is stuck.
# Usage: tool_cli_test.sh PATH-TO-zel-storage PATH-TO-COMPLETION
set -u
unset ZEL_PACKAGE_DIR ZEL_STORAGE_SIM_CONFIG
tool=$1
completion=$2
work=$(mktemp -d)
trap 'exec 3>&-; rm -rf "$work"' EXIT
failures=0
python=/usr/bin/python3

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

# json_lines FILE: every line of FILE is a JSON object (and there is one).
json_lines () {
  [ -x "$python" ] || { fail "$python, which reads the JSON, is missing (scripts/install-deps.sh test)"; return; }
  [ -s "$1" ] || { fail "no JSON in $1"; return; }
  "$python" -c 'import json, sys; [json.loads(l) for l in sys.stdin]' <"$1" \
    || fail "not JSON: $(cat "$1")"
}

expect 0 "$tool" list
grep -qx internal "$work/out" || fail "list does not name internal"

expect 0 "$tool" status --json removable
grep -qx '{"id":"removable","status":\[1,0,1,1\]}' "$work/out" || fail "status --json: $(cat "$work/out")"

expect 1 "$tool" status nope
grep -qx 'zel-storage: No storage "nope" (ZelSimError 2)' "$work/err" || fail "status nope: $(cat "$work/err")"

expect 2 "$tool" frob
expect 2 "$tool" monitor internal
expect 2 "$tool" monitor --interval 0
expect 0 "$tool" watch --help
expect 0 "$tool" help setup
grep -q '^  zel-storage \[OPTION…\] setup ID$' "$work/out" || fail "help setup: $(cat "$work/out")"
expect 0 "$tool" --version
grep -qx 'zel-storage [0-9][0-9.]*' "$work/out" || fail "--version: $(cat "$work/out")"

# --- Ids that are not UTF-8 ---------------------------------------------
# A key file whose storage ids are Latin-1 and hold the escape character:
# every line is still UTF-8 (Python's json reads it), and the escaped id
# that the tool prints finds the storage.  The key file shapes the
# simulator inside each command's process; against the simulator's service
# (ZEL_STORAGE_SIM_SERVICE), the storages are those it started with.
if [ "${ZEL_STORAGE_SIM_SERVICE:-none}" = none ]; then
printf '[storage internal]\nkind=0\nflag_a=1\n[storage lat\351]\nkind=1\nflag_a=1\n[storage 5%%]\nkind=0\n' \
  >"$work/storages.conf"
export ZEL_STORAGE_SIM_CONFIG="$work/storages.conf"
export ZEL_STORAGE_SIM_ROOT="$work/root"
expect 0 "$tool" list --json
json_lines "$work/out"
grep -qx '{"storages":\["internal","lat%E9","5%25"\]}' "$work/out" || fail "list --json: $(cat "$work/out")"
expect 0 "$tool" list
[ "$(sed -n 2p "$work/out")" = "lat%E9" ] || fail "list: $(cat "$work/out")"
expect 0 "$tool" status lat%E9
grep -qx 'lat%E9: status 1 0 1 0' "$work/out" || fail "status lat%E9: $(cat "$work/out")"
expect 0 "$tool" setup --json 5%25
json_lines "$work/out"
grep -qx '{"event":"released","id":"5%25"}' "$work/out" || fail "setup 5%25: $(cat "$work/out")"
expect 0 "$tool" setup lat%e9
# The storage manager was given the raw id: its directory has that name.
[ -d "$work/root/$(printf 'lat\351')" ] || fail "setup lat%e9 made no directory lat\\351"
expect 2 "$tool" status 5%
unset ZEL_STORAGE_SIM_CONFIG
fi

# --- Results that cannot be written -------------------------------------
for command in "list" "--json list" "status internal" "setup internal" "--version"; do
  # shellcheck disable=SC2086 # the command's words
  "$tool" $command >/dev/full 2>"$work/err"
  got=$?
  [ "$got" -eq 1 ] || fail "$command >/dev/full exited $got, not 1"
  grep -qx 'zel-storage: Could not write to standard output: No space left on device (g-io-error-quark 12)' \
    "$work/err" || fail "$command >/dev/full: $(cat "$work/err")"
done

# messages FILE: the tool's messages in FILE, without the summary that
# ThreadSanitizer adds at the exit of a process whose reports matched its
# suppressions (print_suppressions=1, as make sanitize-thread runs it).
messages () {
  awk '/^ThreadSanitizer: Matched [0-9]+ suppressions/ { inside = 1; next }
       inside && /^[0-9]+ [a-z_]+:/ { next }
       { inside = 0; print }' "$1"
}

# Into a pipe whose reader has gone (as after "| head -1"): status 1 and no
# message, never the end by SIGPIPE.
if [ -x "$python" ]; then
  for command in "list" "--json list" "setup internal" "watch --json internal"; do
    # shellcheck disable=SC2086 # the command's words
    "$python" -c 'import os, subprocess, sys
r, w = os.pipe(); os.close(r)
sys.exit(subprocess.run(sys.argv[1:], stdout=w).returncode)' "$tool" $command 2>"$work/err"
    got=$?
    [ "$got" -eq 1 ] || fail "$command into a closed pipe exited $got, not 1"
    [ -z "$(messages "$work/err")" ] || fail "$command into a closed pipe: $(cat "$work/err")"
  done
fi

# --- Completion ----------------------------------------------------------
# complete WORD...: what bash offers for the last word (the first word is
# the tool, which the completion asks for the ids).
complete_words () {
  bash -c '. "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _zel_storage
           printf "%s\n" "${COMPREPLY[@]}"' sh "$completion" "$tool" "$@" 2>&1 | tr '\n' ' '
}
[ "$(complete_words s)" = "status setup " ] || fail "completion of 's': $(complete_words s)"
[ "$(complete_words setup --h)" = "--help --hold " ] || fail "completion of 'setup --h': $(complete_words setup --h)"
[ "$(complete_words status "")" = "internal removable " ] || fail "completion of ids: $(complete_words status "")"
[ "$(complete_words watch internal r)" = "removable " ] || fail "completion of 'watch internal r': $(complete_words watch internal r)"
[ "$(complete_words status internal "")" = " " ] || fail "completion after the id: $(complete_words status internal "")"
[ "$(complete_words monitor --i)" = "--interval " ] || fail "completion of 'monitor --i': $(complete_words monitor --i)"
[ "$(complete_words monitor "")" = " " ] || fail "completion after monitor: $(complete_words monitor "")"

# --- Signals -------------------------------------------------------------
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
json_lines "$work/out"

# The note for the person goes to stderr, apart from the results.
run_until_signal INT err 'held until interrupted' "$tool" setup --hold internal
grep -qx 'internal: released' "$work/out" || fail "setup --hold did not release: $(cat "$work/out")"
# The tool's own package.conf names the application.
grep -q '/internal/zel-storage (type 0)$' "$work/out" || fail "setup path: $(cat "$work/out")"

# ends_when_stuck WHAT COMMAND...: the command, stuck in a call that does
# not return, still ends on two interruptions, with status 1.  Each is
# sent when the tool will count it: the tool says on fd 4 when its
# handlers are in place ("ready") and when it has counted the first
# ("signal 1"); a second that came sooner could be folded into the first.
# The end of its lines is the end of the tool.  (A command that is not
# stuck after all may end on the first as it likes, but must end: also by
# the signal's default action, 130, when the second comes as it is
# exiting, after it gave its handlers up.)  timeout passes each signal on
# once (--foreground: to the tool alone) and ends a tool that is still
# there after a minute.
ends_when_stuck () {
  what=$1; shift
  rm -f "$work/signals"
  mkfifo "$work/signals"
  ZEL_STORAGE_TEST_SIGNALS_FD=4 timeout --foreground -s KILL 60 "$@" >/dev/null 2>"$work/err" 4>"$work/signals" &
  pid=$!
  exec 5<"$work/signals"
  if read -r line <&5 && [ "$line" = ready ]; then
    kill -INT "$pid"
    if read -r line <&5 && [ "$line" = "signal 1" ]; then
      kill -INT "$pid" 2>/dev/null
    fi
  fi
  while read -r line <&5; do :; done
  exec 5<&-
  wait "$pid"
  got=$?
  case $got in
    0 | 1 | 130) ;;
    124 | 137) fail "$what: still running a minute after it started: $(cat "$work/err")" ;;
    *) fail "$what: exited $got: $(cat "$work/err")" ;;
  esac
  echo "$what: exit $got: $(cat "$work/err")"
}

# Stuck writing its first result: stdout is a pipe that is full and that
# nobody reads (fd 3 keeps a reader open, so that the tool's open does not
# wait for one).
mkfifo "$work/pipe"
exec 3<>"$work/pipe"
dd if=/dev/zero of="$work/pipe" bs=4096 count=4096 oflag=nonblock 2>/dev/null
ends_when_stuck "watch into a full pipe" sh -c 'exec "$1" watch internal >"$2"' sh "$tool" "$work/pipe"
[ "$got" -eq 1 ] || fail "watch into a full pipe exited $got, not 1"
grep -qx 'zel-storage: no answer after a second interruption; exiting without ending the subscriptions' \
  "$work/err" || fail "watch into a full pipe: $(cat "$work/err")"
exec 3>&-

# Stuck in the library: a package.conf that is a FIFO, which the package
# lookup of the listing may wait on for good (or refuse to read).
mkdir "$work/fifo-package"
mkfifo "$work/fifo-package/package.conf"
ends_when_stuck "setup with a FIFO package.conf" \
  env ZEL_PACKAGE_DIR="$work/fifo-package" "$tool" setup internal

[ "$failures" -eq 0 ] && echo "all passed"
exit "$failures"
