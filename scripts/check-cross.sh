#!/bin/sh
# Checks the AArch64 build.  Inspection: the library is an AArch64 ELF
# shared object with soname libzelstorage.so.1, needs the two platform
# libraries by their device names, exports exactly the ten functions in
# ZELSTORAGE_1.0, is hardened, and has the ABI of the committed baseline.
# (The StorageInfo layout is checked by static assertions, so the build
# itself proved it for this ABI.)  Then, when the build was configured with
# an emulator (qemu-user-static installed), the test suite runs under it.
# Usage: scripts/check-cross.sh [BUILD_DIR]   (default build-cross)
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build-cross}
lib=$build/src/libzelstorage.so.1
tool=aarch64-linux-gnu
fail=0

[ -e "$lib" ] || { echo "check-cross: $lib not built (make cross)" >&2; exit 1; }
command -v file >/dev/null && file -L "$lib"

header=$(LC_ALL=C "$tool-readelf" -hW "$lib")
dynamic=$(LC_ALL=C "$tool-readelf" -dW "$lib")
expect() {  # description, text, extended regular expression
  if printf '%s\n' "$2" | grep -Eq "$3"; then
    echo "check-cross: $1"
  else
    echo "check-cross: FAILED: $1" >&2; fail=1
  fi
}
expect "ELF64 shared object" "$header" 'Class: +ELF64'
expect "for AArch64" "$header" 'Machine: +AArch64'
expect "type DYN" "$header" 'Type: +DYN'
expect "SONAME libzelstorage.so.1" "$dynamic" '\(SONAME\) +Library soname: \[libzelstorage\.so\.1\]'
expect "NEEDED libstorage_manager.so" "$dynamic" '\(NEEDED\) +Shared library: \[libstorage_manager\.so\]'
expect "NEEDED libzelpackage.so.1" "$dynamic" '\(NEEDED\) +Shared library: \[libzelpackage\.so\.1\]'

sh "$top/tests/interface/check-exports.sh" "$tool-nm" "$lib" "$top/src/libzelstorage.map" || fail=1
sh "$top/tests/interface/check-hardening.sh" "$tool-readelf" "$lib" || fail=1
if command -v abidiff >/dev/null; then
  "$top/scripts/abi-check.sh" "$lib" || fail=1
fi

# libzelstorage-glib the same way, built without introspection data (the
# scanner cannot run an AArch64 library here).
glib=$build/zelstorage-glib/libzelstorage-glib.so.1
if [ -e "$glib" ]; then
  expect "SONAME libzelstorage-glib.so.1" "$(LC_ALL=C "$tool-readelf" -dW "$glib")" \
    '\(SONAME\) +Library soname: \[libzelstorage-glib\.so\.1\]'
  sh "$top/tests/interface/check-hardening.sh" "$tool-readelf" "$glib" || fail=1
  if command -v abidiff >/dev/null; then
    "$top/scripts/abi-check.sh" "$glib" || fail=1
  fi
fi

# Everything else that was built is for AArch64 too.
for bin in "$build"/sim/libstorage_manager.so "$build"/sim/libzelpackage.so.1 "$build"/tests/sim_storage_manager_test; do
  if [ -e "$bin" ]; then
    expect "$(basename "$bin") for AArch64" "$(LC_ALL=C "$tool-readelf" -hW "$bin")" 'Machine: +AArch64'
  fi
done

[ "$fail" -eq 0 ] || exit 1
echo "check-cross: the AArch64 build is as it should be"

# The toolchain file sets the emulator when it finds one.
emulator=$(sed -n 's/^ZEL_QEMU_AARCH64:FILEPATH=//p' "$build/CMakeCache.txt" 2>/dev/null)
if [ -z "$emulator" ] || [ "${emulator%-NOTFOUND}" != "$emulator" ]; then
  echo "check-cross: no emulator configured; the suite was built, not run"
  exit 0
fi

# Tests that start an AArch64 program themselves (death tests re-executing
# their binary, scripts running a tool) get "Exec format error" from the
# kernel, which cannot start one without a binfmt_misc registration; they
# are reported as not runnable here.  Any other failure fails.
echo "check-cross: the test suite under $emulator"
# Emulated or not, most tests wait more than they compute: three per core
# unless TEST_JOBS says otherwise.
jobs=${TEST_JOBS:-$(( $(nproc 2>/dev/null || echo 2) * 3 ))}
if ctest --test-dir "$build" --timeout 120 -j "$jobs" --output-on-failure >"$build/emulated-ctest.log" 2>&1; then
  tail -n 3 "$build/emulated-ctest.log"
  exit 0
fi
not_runnable=0
failed=0
while IFS=: read -r number name; do
  if ctest --test-dir "$build" --timeout 120 -I "$number,$number" --output-on-failure 2>&1 \
      | grep -q 'Exec format error'; then
    echo "check-cross: not runnable under emulation: $name"
    not_runnable=$((not_runnable + 1))
  else
    echo "check-cross: FAILED under emulation: $name" >&2
    ctest --test-dir "$build" --timeout 120 -I "$number,$number" --output-on-failure >&2 || true
    failed=$((failed + 1))
  fi
done <"$build/Testing/Temporary/LastTestsFailed.log"
# ctest's own summary counts the tests that could not run as failed; the
# line below says what they were instead.
total=$(sed -n 's/^[0-9]*% tests passed, [0-9]* tests failed out of \([0-9]*\)$/\1/p' "$build/emulated-ctest.log")
echo "check-cross: $((${total:-0} - not_runnable - failed)) of ${total:-0} tests passed under emulation," \
  "$not_runnable not runnable there, $failed failed"
[ "$failed" -eq 0 ]
