#!/bin/sh
# zel-storage-sim run as a test suite runs it: each program against a
# private service of its own, ending by itself with the program's status,
# its environment pointing at that service alone; a scenario played beside
# a watching application; and run's own refusals, before any program runs.
# Usage: sim_run_test.sh SIM_TOOL TOOL
set -u
sim=$1 tool=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/zel-sim-run-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
# run makes its service's directory here, where the end checks it is gone.
TMPDIR=$work/tmp
export TMPDIR
mkdir "$TMPDIR"
unset ZEL_STORAGE_SIM_CONFIG

printf '[storage card]\nkind=1\nflag_a=1\nflag_c=1\n' >"$work/storages.conf"
printf 'at 0 eject removable\n' >"$work/eject.scenario"
printf 'at 0 eject removable\nat 1s explode removable\n' >"$work/bad.scenario"
# Watches removable until a line shows its medium gone (the subscription's
# own, if the eject came first, else the event), then interrupts the watch
# and ends with its status: no wait depends on when the eject comes.
cat >"$work/watch.sh" <<'SCRIPT'
mkfifo "$1/watch.fifo"
"$2" watch --json removable >"$1/watch.fifo" & pid=$!
while read -r line; do
  echo "$line"
  case $line in *'"status":[0,'*) kill -INT "$pid" ;; esac
done <"$1/watch.fifo"
wait "$pid"
SCRIPT

failures=0
# row WHAT STATUS OUT NOT_OUT ERR -- ARGS...: runs zel-storage-sim ARGS;
# stdout must hold OUT and not NOT_OUT, stderr ERR (each '' for no check).
row() {
  what=$1 status=$2 want_out=$3 not_out=$4 want_err=$5
  shift 6
  out=$("$sim" "$@" 2>"$work/err")
  got=$?
  err=$(cat "$work/err")
  problem=
  [ "$got" -eq "$status" ] || problem="status $got, not $status"
  case $out in *"$want_out"*) ;; *) problem="$problem; stdout lacks '$want_out'" ;; esac
  if [ -n "$not_out" ]; then
    case $out in *"$not_out"*) problem="$problem; stdout has '$not_out'" ;; esac
  fi
  case $err in *"$want_err"*) ;; *) problem="$problem; stderr lacks '$want_err'" ;; esac
  if [ -n "$problem" ]; then
    printf 'FAIL: %s: %s\n--- stdout\n%s\n--- stderr\n%s\n' "$what" "$problem" "$out" "$err"
    failures=$((failures + 1))
  else
    echo "ok: $what"
  fi
}

row "the program lists the private service's storages" 0 card '' '' -- \
  run --config "$work/storages.conf" -- "$tool" list
row "the program's environment names the private service" 0 "unix:path=$TMPDIR/" '' '' -- \
  run -- sh -c 'echo "$ZEL_STORAGE_SIM_SERVICE"'
row "control commands in the program drive the private service" 0 "storage card" '' '' -- \
  run --config "$work/storages.conf" -- "$sim" show
row "the program's failure" 3 '' '' '' -- run -- sh -c 'exit 3'
row "the program's death by a signal" 143 '' '' '' -- run -- sh -c 'kill -TERM $$'
row "SIGTERM sent to run reaches the program" 7 '' '' '' -- \
  run -- sh -c 'trap "exit 7" TERM; kill -TERM "$PPID"; while :; do sleep 1; done'
row "a program that does not exist" 127 '' '' "cannot run $work/none" -- run -- "$work/none"
row "no program" 2 '' '' "run takes a program" -- run
row "a scenario beside a watching program" 0 '"event":"subscribed","id":"removable"' \
  "flags" "line 1: at 0 eject removable" -- \
  run --play "$work/eject.scenario" -- sh "$work/watch.sh" "$work" "$tool"
row "a bad scenario: refused before the program runs" 1 '' ran "bad.scenario:2:" -- \
  run --play "$work/bad.scenario" -- sh -c 'echo ran'
row "a service that cannot start: the program does not run" 1 '' ran "not running the program" -- \
  run --config "$work/none.conf" -- sh -c 'echo ran'

# Each run ended its service and removed its directory.
left=$(ls "$TMPDIR")
if [ -n "$left" ]; then
  echo "FAIL: left in the temporary directory: $left"
  failures=$((failures + 1))
fi
[ "$failures" -eq 0 ]
