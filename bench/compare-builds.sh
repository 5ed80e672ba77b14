#!/usr/bin/env bash
# Compares two builds of the benchmarks on this machine: runs OLD and NEW
# (each a zel-storage-bench executable) one pass at a time, alternating,
# RUNS times each, and prints for every row of the summary the median over
# the runs of each build's figure and of its ratio to the lock floor of the
# same pass.  Alternating puts the machine's drift into both builds alike.
#
#   bench/compare-builds.sh OLD NEW [RUNS] [-- BENCH_ARGS...]
#
# RUNS defaults to 5.  Each run's summary is kept in $COMPARE_DIR (default
# a temporary directory), named old-K.txt and new-K.txt.
set -euo pipefail

if [ $# -lt 2 ]; then
  echo "usage: $0 OLD NEW [RUNS] [-- BENCH_ARGS...]" >&2
  exit 2
fi
old=$1 new=$2
shift 2
runs=5
if [ $# -gt 0 ] && [ "$1" != "--" ]; then
  runs=$1
  shift
fi
[ $# -gt 0 ] && [ "$1" = "--" ] && shift
dir=${COMPARE_DIR:-$(mktemp -d)}
mkdir -p "$dir"

for k in $(seq "$runs"); do
  for which in old new; do
    bin=$old
    [ "$which" = new ] && bin=$new
    echo "run $k of $runs: $which" >&2
    "$bin" --passes=1 "$@" | sed -n '/^Summary/,$p' > "$dir/$which-$k.txt"
  done
done

# A table row is the case, N, median ns, x lock, allocs and the verdict;
# the case may be wider than its column, so the row is read from its
# numbers.  The heap line gives the library's share.
extract () {
  awk -v build="$1" '
    /^case / { table = 1; next }
    /^Heap held/ { table = 0 }
    table && match ($0, / +(-|[0-9]+) +-?[0-9]+[.][0-9] +-?[0-9]+[.][0-9][0-9] +(-|-?[0-9]+[.][0-9][0-9])( |$)/) {
      label = substr ($0, 1, RSTART - 1)
      split (substr ($0, RSTART, RLENGTH), f, " ")
      printf "%s\t%s\t%s\tns\t%s\n", build, label, f[1], f[2]
      printf "%s\t%s\t%s\tx\t%s\n", build, label, f[1], f[3]
    }
    /library.s share +[0-9.]+ B/ {
      for (i = 1; i <= NF; i++) if ($i == "B") { printf "%s\theap per storage, library\x27s share (B)\t-\tns\t%s\n", build, $(i - 1); break }
    }
  ' "$2"
}

# Rows in the order the new build prints them, then any only the old has.
{
  extract new "$dir/new-1.txt"
  extract old "$dir/old-1.txt"
} | awk -F'\t' '$4 == "ns" && !seen[$2 "\t" $3]++ { print $2 "\t" $3 }' > "$dir/rows.txt"

{
  for k in $(seq "$runs"); do
    extract old "$dir/old-$k.txt"
    extract new "$dir/new-$k.txt"
  done
} | sort -t$'\t' -k1,1 -k2,2 -k3,3 -k4,4 -k5,5g > "$dir/values.txt"

awk -F'\t' '
  FNR == NR { order[++rows] = $1 "\t" $2; next }
  function flush () {
    if (key == "") return
    median[key] = (count % 2) ? values[(count + 1) / 2] : (values[count / 2] + values[count / 2 + 1]) / 2
    count = 0
  }
  {
    k = $1 "\t" $2 "\t" $3 "\t" $4
    if (k != key) { flush (); key = k }
    values[++count] = $5
  }
  function cell (k, fmt) { return (k in median) ? sprintf (fmt, median[k]) : sprintf ("%" (fmt ~ /11/ ? 11 : 8) "s", "-") }
  END {
    flush ()
    printf "%-56s %6s %11s %8s %11s %8s %9s\n", "case", "N", "old ns", "old x", "new ns", "new x", "new/old"
    for (r = 1; r <= rows; r++) {
      split (order[r], part, "\t")
      o = "old\t" order[r]; w = "new\t" order[r]
      ratio = ((o "\tns") in median && (w "\tns") in median && median[o "\tns"] != 0) \
              ? sprintf ("%9.2f", median[w "\tns"] / median[o "\tns"]) : sprintf ("%9s", "-")
      printf "%-56s %6s %s %s %s %s %s\n", part[1], part[2], cell(o "\tns", "%11.1f"), cell(o "\tx", "%8.2f"),
             cell(w "\tns", "%11.1f"), cell(w "\tx", "%8.2f"), ratio
    }
  }' "$dir/rows.txt" "$dir/values.txt"
echo "(medians over $runs alternated runs of one pass each; x: over the lock floor of the same pass; summaries in $dir)"
