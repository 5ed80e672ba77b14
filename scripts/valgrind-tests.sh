#!/bin/sh
# Runs test programs of a build under valgrind's memcheck, each once and
# whole (all its cases in one process, the death tests left out as they
# abort on purpose), with the environment the suite gives them.  A memory
# error or a definite leak fails the program; its log is shown.
# Usage: scripts/valgrind-tests.sh BUILD_DIR TEST_PROGRAM...
set -eu
build=$(cd "$1" && pwd)
shift
failed=0
for t in "$@"; do
  log="$build/tests/$t.valgrind.log"
  if env G_SLICE=always-malloc G_DEBUG=fatal-warnings,fatal-criticals ZEL_STORAGE_SIM_SERVICE=none \
       ZEL_PACKAGE_DIR="$build/tests/package" ZEL_STORAGE_SIM_ROOT="$build/tests/storage-root" \
       ZEL_STRESS_OPS="${ZEL_STRESS_OPS:-20000}" \
       valgrind --error-exitcode=1 --leak-check=full --show-leak-kinds=definite \
         --errors-for-leak-kinds=definite --suppressions=/usr/share/glib-2.0/valgrind/glib.supp \
         "$build/tests/$t" --gtest_filter='-*DeathTest*' >"$log" 2>&1; then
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
