#!/bin/sh
# Installs the build tree, configured for its own prefix, under another one
# given only at install time (cmake --install --prefix), with the
# simulator, and runs what was installed there with nothing set: the tool
# must find the library and the simulator, the simulator its default
# package.conf, and the session bus the service its activation file names.
# Usage: check-prefix.sh BUILD_DIR WORK_DIR
set -eu
build=$1 work=$2
prefix=$work/prefix

rm -rf "$work"
mkdir -p "$work/tmp"
cmake --install "$build" --prefix "$prefix" >/dev/null
cmake --install "$build" --prefix "$prefix" --component sim >/dev/null

# The simulator's root follows TMPDIR, which keeps the setups in the work
# directory; the application's name is the default package.conf's.
expected="internal: set up at $work/tmp/zel-storage-sim-$(id -u)/internal/zel-app (type 0)"
check() {
  what=$1 out=$2
  case $out in
    *"$expected"*) echo "ok: $what" ;;
    *) echo "$what: expected '$expected' in:"; echo "$out"; exit 1 ;;
  esac
}

echo "--- in process"
out=$(env -i TMPDIR="$work/tmp" "$prefix/bin/zel-storage" setup internal)
check "bin/zel-storage setup internal" "$out"

echo "--- the installed service, activated by a private session bus"
cat >"$work/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=$work/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
  <servicedir>$prefix/share/dbus-1/services</servicedir>
</busconfig>
CONF
# Only the prefix's activation file is on this bus, and "session" never
# falls back to an in-process simulator: the setup is the installed
# service's, or fails.
out=$(env -i PATH="$PATH" TMPDIR="$work/tmp" dbus-run-session --config-file="$work/bus.conf" -- \
  sh -c 'exec env -i DBUS_SESSION_BUS_ADDRESS="$DBUS_SESSION_BUS_ADDRESS" ZEL_STORAGE_SIM_SERVICE=session "$0" setup internal' \
  "$prefix/bin/zel-storage")
check "bin/zel-storage setup internal through the activated service" "$out"
