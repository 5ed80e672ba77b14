#!/bin/sh
# Sums what ThreadSanitizer's print_suppressions=1 reported at the exit of
# each test process (in a CTest log): how many reports each suppression of
# tests/tsan.supp matched, and in how many processes.
# Usage: scripts/tsan-matched.sh BUILD/Testing/Temporary/LastTest.log
set -eu
awk '
  /^ThreadSanitizer: Matched [0-9]+ suppressions/ { processes++; inside = 1; next }
  inside && /^[0-9]+ [a-z_]+:/ { matched[$2] += $1; procs[$2]++; next }
  { inside = 0 }
  END {
    if (processes == 0) { print "tsan: no suppression matched"; exit 0 }
    for (s in matched)
      printf "tsan: %s matched %d report(s) in %d test process(es)\n", s, matched[s], procs[s]
  }
' "$1"
