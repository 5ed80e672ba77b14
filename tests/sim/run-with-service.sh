#!/bin/sh
# Runs COMMAND on a private session bus (dbus-run-session) on which the
# first call to the storage manager's service starts zel-storage-simd by
# D-Bus activation, with the simulator's client library set to use it.
# Usage: run-with-service.sh BUS_CONFIG COMMAND...
set -eu
config=$1
shift
ZEL_STORAGE_SIM_SERVICE=session
export ZEL_STORAGE_SIM_SERVICE
# Through the shell's exec: a program that cannot be executed (under
# emulation, an AArch64 one) is reported as such, "Exec format error",
# where dbus-run-session would hand it to the shell as a script.
exec dbus-run-session --config-file="$config" -- sh -c 'exec "$0" "$@"' "$@"
