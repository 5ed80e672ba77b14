#!/bin/sh
# The simulator's service under load, on a private bus (dbus-run-session):
#
# - many applications listing many storages at once: how long each
#   `zel-storage list` took (fastest, median, slowest) and how many failed,
#   beside one listing alone, and the service's own CPU time for them;
# - fan-out: many clients with many subscriptions of one storage, and a few
#   emits of it: each Emit call, a listing by another client right after
#   it, and the time until every event has arrived (scripts/service-load.c,
#   compiled here against GIO);
# - 20 clients each sending 1000 Init calls held back by Delay, and one
#   sending 5000: the service's CPU time for them, how many were held and
#   how many refused (the same program).
#
# Figures, not a verdict: it passes or fails on nothing.
#
#   scripts/bench-service-load.sh [BUILD_DIR] [STORAGES] [CLIENTS] [FANOUT]
#
# BUILD_DIR defaults to build, STORAGES to 10000, CLIENTS to 100, FANOUT to
# "20 10000 5" (connections, subscriptions of each, emits).  The service
# serves STORAGES storages from a key file in a temporary directory.
set -eu

build=${1:-build}
storages=${2:-10000}
clients=${3:-100}
fanout=${4:-20 10000 5}
simd=$build/sim/zel-storage-simd
tool=$build/tools/zel-storage/zel-storage
for program in "$simd" "$tool"; do
  if [ ! -x "$program" ]; then
    echo "bench-service-load: no $program; build first (cmake --build $build)" >&2
    exit 2
  fi
done
simd=$(cd "$(dirname "$simd")" && pwd)/$(basename "$simd")
tool=$(cd "$(dirname "$tool")" && pwd)/$(basename "$tool")

dir=$(mktemp -d "${TMPDIR:-/tmp}/zel-bench-listing-XXXXXX")
trap 'rm -rf "$dir"' EXIT
cc -O2 -o "$dir/service-load" "$(dirname "$0")/service-load.c" $(pkg-config --cflags --libs gio-2.0)
awk -v n="$storages" 'BEGIN { for (i = 0; i < n; i++) printf "[storage s%05d]\nkind=0\nflag_a=1\n", i }' \
  > "$dir/storages.conf"

cat > "$dir/run.sh" <<'EOF'
set -eu
dir=$1 simd=$2 tool=$3 clients=$4 fanout=$5
export ZEL_STORAGE_SIM_SERVICE=session ZEL_STORAGE_SIM_ROOT="$dir/root"
"$simd" --config "$dir/storages.conf" > "$dir/simd.out" 2> "$dir/simd.err" &
service=$!
i=0
while ! grep -q serving "$dir/simd.out" 2>/dev/null; do
  i=$((i + 1))
  if [ $i -gt 300 ] || ! kill -0 $service 2>/dev/null; then
    echo "bench-service-load: the service did not start:" >&2
    cat "$dir/simd.err" >&2
    exit 1
  fi
  sleep 0.1
done

# One listing: ms, then whether it failed.
list () {
  start=$(date +%s%N)
  if "$tool" list > /dev/null 2> "$dir/err.$1"; then status=0; else status=1; fi
  end=$(date +%s%N)
  echo "$(( (end - start) / 1000000 )) $status" > "$dir/time.$1"
}

list alone-1
list alone-2
listings=
for n in $(seq 1 "$clients"); do
  list "$n" &
  listings="$listings $!"
done
wait $listings
# The service's own CPU time (user and system), in clock ticks.
awk '{ print $14 + $15 }' /proc/$service/stat > "$dir/service-ticks"
"$dir/service-load" fanout s00000 $fanout > "$dir/fanout.out" 2>&1 || echo "service-load fanout failed" >> "$dir/fanout.out"
for load in "20 1000" "1 5000"; do
  "$dir/service-load" delayed $service $load >> "$dir/fanout.out" 2>&1 || echo "service-load delayed failed" >> "$dir/fanout.out"
done
kill $service
wait $service 2>/dev/null || true
EOF
dbus-run-session -- sh "$dir/run.sh" "$dir" "$simd" "$tool" "$clients" "$fanout"

alone=$(cut -d' ' -f1 "$dir/time.alone-2")
service_ms=$(( $(cat "$dir/service-ticks") * 1000 / $(getconf CLK_TCK) ))
cat "$dir"/time.[0-9]* | sort -n | awk -v storages="$storages" -v clients="$clients" -v alone="$alone" -v service_ms="$service_ms" '
  { ms[NR] = $1; failed += $2 }
  END {
    printf "%d storages, one listing alone: %d ms\n", storages, alone
    printf "%d listings at once: fastest %d ms, median %d ms, slowest %d ms, %d failed\n",
           clients, ms[1], ms[int((NR + 1) / 2)], ms[NR], failed
    printf "the service'"'"'s CPU time for all %d listings and its start: %d ms\n", clients + 2, service_ms
  }'
first_error=$(cat "$dir"/err.[0-9]* 2>/dev/null | head -1)
if [ -n "$first_error" ]; then
  echo "first error: $first_error"
fi
cat "$dir/fanout.out"
