#!/bin/sh
# Compares the ABI of a built libzelstorage.so.1 with the committed baseline
# abi/libzelstorage.so.1.abi: the ten functions and every type they reach,
# as the public header defines them.  Any change fails: abidiff calls only
# a removed function incompatible, yet a changed enumerator value or
# callback signature breaks applications as surely.  A deliberate change
# (a new enumerator at the end, a new version node) updates the baseline in
# the same commit.
# The library needs its debug information (a RelWithDebInfo or Debug build).
# libzelstorage-glib.so.1 is compared the same way with its own baseline,
# abi/libzelstorage-glib.so.1.abi, as its header and libzelstorage's define
# its interface: the baseline is the one named after the library's soname.
#
# Usage: scripts/abi-check.sh LIBRARY            check
#        scripts/abi-check.sh --update LIBRARY   write a new baseline
# Exit status: 0 unchanged, 1 changed or failed, 77 no debug information.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)

update=0
if [ "${1:-}" = "--update" ]; then update=1; shift; fi
[ $# -eq 1 ] || { echo "usage: $0 [--update] LIBRARY" >&2; exit 2; }
lib=$1

for tool in abidw abidiff; do
  command -v "$tool" >/dev/null || { echo "abi-check: $tool not found (scripts/install-deps.sh abi)" >&2; exit 1; }
done
soname=$(LC_ALL=C readelf -dW "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\].*/\1/p')
baseline=$top/abi/$soname.abi
headers="--headers-dir $top/include"
case "$soname" in
  libzelstorage-glib.so.*) headers="$headers --headers-dir $top/zelstorage-glib/include" ;;
esac
if ! LC_ALL=C readelf -SW "$lib" | grep -q '\.debug_info'; then
  echo "abi-check: $lib has no debug information; build it with -g (RelWithDebInfo)" >&2
  exit 77
fi

# Only what the public header declares, without source locations and paths
# of the machine that built it, so that the baseline changes only with the
# ABI.
dump() {
  # shellcheck disable=SC2086 # the options are words
  abidw $headers --drop-private-types --exported-interfaces-only \
    --no-show-locs --no-corpus-path --no-comp-dir-path --no-elf-needed \
    --no-architecture --type-id-style hash "$1" \
    | sed -e "s|path='[^']*/src/|path='src/|" -e "s|path='[^']*/zelstorage-glib/|path='zelstorage-glib/|"
}

if [ "$update" -eq 1 ]; then
  mkdir -p "$(dirname "$baseline")"
  dump "$lib" >"$baseline"
  echo "abi-check: wrote $baseline"
  exit 0
fi

current=$(mktemp)
trap 'rm -f "$current"' EXIT
dump "$lib" >"$current"
set +e
abidiff "$baseline" "$current"
status=$?
set -e
# abidiff's status is a bit set: 1 error, 2 usage error, 4 ABI change,
# 8 incompatible ABI change.
if [ "$status" -ne 0 ]; then
  echo "abi-check: the ABI of $lib differs from $baseline (abidiff status $status)." >&2
  echo "abi-check: if the change is deliberate and compatible: $0 --update $lib" >&2
  exit 1
fi
echo "abi-check: ABI of $lib matches $baseline"
