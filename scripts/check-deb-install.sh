#!/bin/sh
# Checks the host packages built by scripts/build-deb.sh as their users meet
# them.
#
# First in a fresh directory tree they are unpacked into (dpkg -x: nothing
# changes on this machine), building and running applications as a
# developer would:
#  - tests/install/consumer through the CMake package (relocatable, so it
#    is found under the tree) and its target zelstorage::sim, which carries
#    the simulator's directory to the program: it runs with nothing set;
#  - the consumer through zelstorage.pc and examples/demo.c, which also
#    drives the simulator's control interface, through zelstorage-sim.pc;
#    these name the real installation's paths, so they run with
#    LD_LIBRARY_PATH at the tree's directories;
#  - the zel-storage tool, when its package was built;
#  - examples/first_app_glib.c through zelstorage-glib.pc, and
#    examples/first_app.py through the unpacked typelib.
#
# Then the packages installed on this machine, when they are (--install
# installs them first with apt-get, as root: for a machine that may be
# changed, such as CI's): the installed zel-storage lists, sets a storage up
# and releases it, holds one until interrupted and releases it, with no
# variable set, in the application name of the simulator's default
# package.conf.
# Usage: scripts/check-deb-install.sh [--install] DEB_DIR [WORK_DIR]
set -eu
install=no
if [ "${1:-}" = --install ]; then
  install=yes
  shift
fi
top=$(cd "$(dirname "$0")/.." && pwd)
debs=$(cd "$1" && pwd)
work=${2:-$debs/installed}
arch=$(dpkg-architecture -qDEB_HOST_ARCH)
triplet=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
version=$(cd "$top" && dpkg-parsechangelog -S Version)
root=$work/root
cc=${CC:-cc}
packages="libzelstorage1 libzelstorage-dev zel-storage-sim zel-storage-tools
          libzelstorage-glib1 libzelstorage-glib-dev gir1.2-zelstorage-1.0"

rm -rf "$work"
mkdir -p "$root"
for pkg in $packages; do
  deb=$debs/${pkg}_${version}_${arch}.deb
  if [ -e "$deb" ]; then
    dpkg -x "$deb" "$root"
    echo "check-deb-install: unpacked $(basename "$deb")"
  elif [ "$pkg" != zel-storage-tools ] && [ "$pkg" != gir1.2-zelstorage-1.0 ]; then
    echo "check-deb-install: $deb missing (scripts/build-deb.sh)" >&2; exit 1
  fi
done

libdir=$root/usr/lib/$triplet
ZEL_PACKAGE_DIR=$top/examples
ZEL_STORAGE_SIM_ROOT=$work/storage-root
G_DEBUG=fatal-warnings,fatal-criticals
# The simulator in each program's own process, whatever service runs here.
ZEL_STORAGE_SIM_SERVICE=none
export ZEL_PACKAGE_DIR ZEL_STORAGE_SIM_ROOT G_DEBUG ZEL_STORAGE_SIM_SERVICE
unset LD_LIBRARY_PATH

echo "--- consumer through the CMake package and zelstorage::sim"
cmake -S "$top/tests/install/consumer" -B "$work/consumer-cmake" -DCMAKE_PREFIX_PATH="$root/usr" >/dev/null
cmake --build "$work/consumer-cmake" >/dev/null
"$work/consumer-cmake/consumer"
"$work/consumer-cmake/consumer_cxx"

# The .pc files name the real installation paths (/usr/...); glib's would
# move too under PKG_CONFIG_SYSROOT_DIR, so the unpacked tree's include and
# library directories go first on the command line instead.
pc() {
  PKG_CONFIG_PATH=$libdir/pkgconfig pkg-config "$@"
}
tree_flags="-I$root/usr/include/zelstorage -I$root/usr/include/zelstorage-glib -L$libdir -L$libdir/zel-storage-sim -Wl,-rpath-link,$libdir/zel-storage-sim"
tree_path=$libdir/zel-storage-sim:$libdir

echo "--- consumer through pkg-config: $(pc --cflags --libs zelstorage)"
# shellcheck disable=SC2046,SC2086 # the flags are words
"$cc" -std=c99 -Wall -Wextra -Werror -o "$work/consumer-pc" "$top/tests/install/consumer/consumer.c" \
  $tree_flags $(pc --cflags --libs zelstorage)
LD_LIBRARY_PATH=$tree_path "$work/consumer-pc"

echo "--- demo through zelstorage-sim.pc: $(pc --cflags --libs zelstorage-sim)"
# shellcheck disable=SC2046,SC2086
"$cc" -std=c99 -Wall -Wextra -Werror -o "$work/demo" "$top/examples/demo.c" \
  $tree_flags $(pc --cflags --libs zelstorage-sim)
LD_LIBRARY_PATH=$tree_path "$work/demo" >"$work/demo.out"
tail -n 3 "$work/demo.out"

echo "--- first_app_glib through zelstorage-glib.pc: $(pc --cflags --libs zelstorage-glib)"
# shellcheck disable=SC2046,SC2086
"$cc" -std=c99 -Wall -Wextra -Werror -o "$work/first_app_glib" "$top/examples/first_app_glib.c" \
  $tree_flags $(pc --cflags --libs zelstorage-glib)
LD_LIBRARY_PATH=$tree_path "$work/first_app_glib"

if [ -e "$libdir/girepository-1.0/ZelStorage-1.0.typelib" ]; then
  echo "--- first_app.py through the unpacked typelib"
  LD_LIBRARY_PATH=$tree_path GI_TYPELIB_PATH=$libdir/girepository-1.0 ZEL_STORAGE_SIM_EVENT_ON_SUBSCRIBE=1 \
    /usr/bin/python3 "$top/examples/first_app.py"
fi

# A device has no simulator package: the library must lead its loader
# nowhere else, and only the tool looks beside itself for the simulator.
search_path() {
  readelf -d "$1" | sed -n 's/.*(\(RPATH\|RUNPATH\)).*\[\(.*\)\]$/\1 \2/p'
}
for lib in libzelstorage.so.1 libzelstorage-glib.so.1; do
  if [ -n "$(search_path "$libdir/$lib")" ]; then
    echo "check-deb-install: $lib has a search path: $(search_path "$libdir/$lib")" >&2
    exit 1
  fi
done
if [ -x "$root/usr/bin/zel-storage" ]; then
  want="RPATH \$ORIGIN/../lib/$triplet/zel-storage-sim"
  if [ "$(search_path "$root/usr/bin/zel-storage")" != "$want" ]; then
    echo "check-deb-install: zel-storage's search path is not $want: $(search_path "$root/usr/bin/zel-storage")" >&2
    exit 1
  fi
  # The tool finds the simulator beside it; libzelstorage is where a real
  # installation has it on the default library path.
  echo "--- zel-storage list, unpacked"
  LD_LIBRARY_PATH=$libdir "$root/usr/bin/zel-storage" list
fi
echo "check-deb-install: the unpacked packages build and run applications"

# --- The packages installed --------------------------------------------------
if [ "$install" = yes ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "check-deb-install: --install needs root" >&2; exit 1
  fi
  set --
  for pkg in $packages; do
    set -- "$@" "$debs/${pkg}_${version}_${arch}.deb"
  done
  echo "--- apt-get install $packages"
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$@" >/dev/null
fi
for pkg in $packages; do
  if [ "$(dpkg-query -W -f='${Status} ${Version}' "$pkg:$arch" 2>/dev/null)" != "install ok installed $version" ]; then
    echo "check-deb-install: $pkg $version is not installed here; the installed tool is not checked" \
         "(--install, as root on a machine that may be changed)"
    exit 0
  fi
done

# What a person gets who installed the packages: no variable of the
# project's, no path given; TMPDIR keeps the simulator's storages here.
installed() {
  env -i PATH=/usr/bin:/bin HOME="$work" TMPDIR="$work/tmp" "$@"
}
mkdir -p "$work/tmp"
out=$work/tool.out
err=$work/tool.err
fail() {
  echo "check-deb-install: installed: $*" >&2
  echo "stdout:" >&2; cat "$out" >&2
  echo "stderr:" >&2; cat "$err" >&2
  exit 1
}

echo "--- zel-storage list, installed"
installed zel-storage list >"$out" 2>"$err" || fail "list failed"
grep -qx internal "$out" || fail "list names no internal"
# No service runs here (its package is not installed, and there is no
# session bus): the tool says so in one line, and nothing else.
note='zel-storage: note: no storage manager service answered and ZEL_STORAGE_SIM_SERVICE is unset, '
[ ! -s "$err" ] || { [ "$(wc -l <"$err")" -eq 1 ] && grep -q "^$note" "$err"; } \
  || fail "list wrote to stderr what is not the note of its own simulator"
cat "$out"

echo "--- zel-storage setup internal, installed"
installed zel-storage setup internal >"$out" 2>"$err" || fail "setup failed"
grep -q "^internal: set up at $work/tmp/zel-storage-sim-$(id -u)/internal/zel-app " "$out" \
  || fail "setup did not set internal up for zel-app, the default package.conf's name"
grep -qx "internal: released" "$out" || fail "setup did not release"
cat "$out"

echo "--- zel-storage setup --hold internal, interrupted, installed"
# Not through installed(): a function in the background is a subshell, and
# the signal must reach the tool itself (env execs it, keeping the pid).
env -i PATH=/usr/bin:/bin HOME="$work" TMPDIR="$work/tmp" zel-storage setup --hold internal \
  >"$out" 2>"$err" &
pid=$!
# waits_until CONDITION...: polls for 20 s at most.
waits_until() {
  i=0
  until "$@"; do
    i=$((i + 1))
    [ $i -le 400 ] || return 1
    sleep 0.05
  done
}
set_up() { grep -q "^internal: set up at " "$out"; }
ended() { ! kill -0 "$pid" 2>/dev/null; }
if ! waits_until set_up; then
  kill -KILL "$pid" 2>/dev/null || true
  fail "setup --hold set nothing up within 20 s"
fi
kill -INT "$pid"
if ! waits_until ended; then
  kill -KILL "$pid" 2>/dev/null || true
  fail "setup --hold did not end within 20 s of SIGINT"
fi
status=0
wait "$pid" || status=$?
[ "$status" -eq 0 ] || fail "setup --hold exited $status after SIGINT"
grep -qx "internal: released" "$out" || fail "setup --hold did not release"
cat "$out"
echo "check-deb-install: the installed tool works with nothing set"
