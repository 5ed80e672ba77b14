#!/bin/sh
# The library's dynamic symbol table is its interface: exactly the ten
# functions, each in the version node ZELSTORAGE_1.0, and the version
# script names the same ten in that node and nothing else.  Works on a
# library of any architecture, given that architecture's nm.  Another
# library (libzelstorage-glib) is checked the same way against its own
# nodes, each given after the version script with its functions.
# Usage: check-exports.sh NM LIBRARY VERSION_SCRIPT [NODE FUNCTION... [NODE FUNCTION...]...]
set -eu
nm=$1 lib=$2 map=$3
shift 3
if [ $# -eq 0 ]; then
  set -- ZELSTORAGE_1.0 \
    zel_storage_error_quark zel_storage_list zel_storage_subscribe \
    zel_storage_unsubscribe zel_storage_get_status zel_storage_setup_async \
    zel_storage_release_async zel_storage_get_path zel_storage_get_storage_id \
    zel_storage_get_type
fi
# FUNCTION@@NODE for each function; a version node is written in capitals.
nodes=
expected=$(
  for arg in "$@"; do
    case $arg in
      *[a-z]*) printf '%s@@%s\n' "$arg" "$node" ;;
      *) node=$arg ;;
    esac
  done | LC_ALL=C sort)
for arg in "$@"; do
  case $arg in *[a-z]*) ;; *) nodes="$nodes $arg" ;; esac
done
nodes=$(printf '%s\n' $nodes | LC_ALL=C sort)
count=$(printf '%s\n' "$expected" | wc -l)

fail=0
compare() {  # what, expected, actual
  if [ "$2" != "$3" ]; then
    echo "check-exports: $1 differ from the $count functions:" >&2
    printf '%s\n' "$2" >"${TMPDIR:-/tmp}/zel-exports-expected.$$"
    printf '%s\n' "$3" | diff -u "${TMPDIR:-/tmp}/zel-exports-expected.$$" - >&2 || true
    rm -f "${TMPDIR:-/tmp}/zel-exports-expected.$$"
    fail=1
  fi
}

# Defined dynamic symbols as NAME@@NODE (each node's own definition is an
# absolute symbol named after it).
defined=$("$nm" -D --defined-only "$lib" | awk '{ print $NF }' | LC_ALL=C sort)
functions=$(printf '%s\n' "$defined" | grep -vxF "$nodes" || true)
compare "exported symbols" "$expected" "$functions"
for node in $nodes; do
  if ! printf '%s\n' "$defined" | grep -qx "$node"; then
    echo "check-exports: no version node $node in $lib" >&2
    fail=1
  fi
done

# The version script: these nodes, their functions global, everything
# else local.
script_nodes=$(sed -e 's,/\*.*\*/,,' "$map" | grep -o '^[A-Z0-9_.]* *{' | tr -d ' {' | LC_ALL=C sort)
compare "version nodes" "$nodes" "$script_nodes"
globals=$(sed -e 's,/\*.*\*/,,' "$map" | awk '
  /^[A-Z0-9_.]+ *\{/ { node = $1; sub(/\{.*/, "", node); next }
  /global:/ { g = 1; next }
  /local:/ || /^}/ { g = 0 }
  g { gsub(/[ \t;]/, ""); if ($0 != "") print $0 "@@" node }' | LC_ALL=C sort)
compare "the version script's global names" "$expected" "$globals"
if ! sed -n '/local:/,/}/p' "$map" | grep -q '\*;'; then
  echo "check-exports: the version script does not make everything else local" >&2
  fail=1
fi

[ "$fail" -eq 0 ] && echo "check-exports: $(printf '%s\n' "$functions" | wc -l) functions in" $nodes
exit "$fail"
