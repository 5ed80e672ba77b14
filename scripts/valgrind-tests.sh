#!/bin/sh
# Runs test programs of a build under valgrind's memcheck, each once and
# whole (all its cases in one process, the death tests left out as they
# abort on purpose), with the environment the suite gives them.  A memory
# error or a definite leak fails the program; its log is shown.  As many
# run at once as there are processors (VALGRIND_JOBS): valgrind runs each
# program's threads one at a time, on one of them.
# Usage: scripts/valgrind-tests.sh BUILD_DIR TEST_PROGRAM...
set -eu
build=$(cd "$1" && pwd)
shift

if [ "${ZEL_VALGRIND_ONE:-}" = yes ]; then
  # One program: its log, and beside it the status it ended with.  Its
  # root is its own, as each test's is in the suite: a medium that leaves
  # moves its storage's tree aside, which must not happen under another.
  t=$1
  log="$build/tests/$t.valgrind.log"
  status=0
  env G_SLICE=always-malloc G_DEBUG=fatal-warnings,fatal-criticals ZEL_STORAGE_SIM_SERVICE=none \
    ZEL_PACKAGE_DIR="$build/tests/package" \
    ZEL_STORAGE_SIM_ROOT="$build/tests/storage-root/valgrind-$(echo "$t" | tr / -)" \
    ZEL_STRESS_OPS="${ZEL_STRESS_OPS:-20000}" \
    valgrind --error-exitcode=1 --leak-check=full --show-leak-kinds=definite \
      --errors-for-leak-kinds=definite --suppressions=/usr/share/glib-2.0/valgrind/glib.supp \
      "$build/tests/$t" --gtest_filter='-*DeathTest*' >"$log" 2>&1 || status=$?
  echo "$status" >"$log.status"
  exit 0
fi

jobs=${VALGRIND_JOBS:-$(nproc 2>/dev/null || echo 1)}
for t in "$@"; do rm -f "$build/tests/$t.valgrind.log.status"; done
printf '%s\n' "$@" | ZEL_VALGRIND_ONE=yes xargs -P "$jobs" -I '{}' sh "$0" "$build" '{}'

# The results in the order given.
failed=0
for t in "$@"; do
  log="$build/tests/$t.valgrind.log"
  if [ "$(cat "$log.status" 2>/dev/null)" = 0 ]; then
    printf 'valgrind: %-20s clean: %s; %s\n' "$t" \
      "$(grep -o 'ERROR SUMMARY: [0-9]* errors' "$log" | tail -n 1)" \
      "$(grep -o 'definitely lost: .*' "$log" | tail -n 1 || echo 'no leak')"
  else
    printf 'valgrind: %s FAILED (%s):\n' "$t" "$log"
    tail -n 60 "$log"
    failed=1
  fi
done
exit $failed
