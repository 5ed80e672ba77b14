#!/bin/sh
# The library is loaded into other people's processes, so it is built with
# full RELRO (a GNU_RELRO segment and BIND_NOW: the GOT is resolved at load
# and then read-only) and with the stack protector, whose failure handler it
# imports.  Works on a library of any architecture, given its readelf.
# Usage: check-hardening.sh READELF LIBRARY
set -eu
readelf=$1 lib=$2
fail=0

if ! "$readelf" -lW "$lib" | grep -q 'GNU_RELRO'; then
  echo "check-hardening: no GNU_RELRO segment" >&2; fail=1
fi
if ! "$readelf" -dW "$lib" | grep -Eq '\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*NOW|\(BIND_NOW\)'; then
  echo "check-hardening: not linked with BIND_NOW (-z now)" >&2; fail=1
fi
if ! "$readelf" --dyn-syms -W "$lib" | awk '$7 == "UND" { print $8 }' | grep -q '^__stack_chk_fail@'; then
  echo "check-hardening: __stack_chk_fail not imported (no stack protector)" >&2; fail=1
fi

[ "$fail" -eq 0 ] && echo "check-hardening: RELRO, BIND_NOW and the stack protector present"
exit "$fail"
