#!/bin/sh
# Unpacks the host packages built by scripts/build-deb.sh into a fresh
# directory tree (dpkg -x: nothing changes on this machine) and builds and
# runs applications against what they installed, as a developer would:
#  - tests/install/consumer through the CMake package (relocatable, so it
#    is found under the tree) and through pkg-config;
#  - examples/demo.c, which also drives the simulator's control interface,
#    through zelstorage-sim.pc;
#  - the zel-storage tool, when its package was built;
#  - examples/first_app_glib.c through zelstorage-glib.pc, and
#    examples/first_app.py through the unpacked typelib.
# Programs run with LD_LIBRARY_PATH at the simulator's directory (and the
# tree's library directory, which on a real installation is the default).
# Usage: scripts/check-deb-install.sh DEB_DIR [WORK_DIR]
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
debs=$(cd "$1" && pwd)
work=${2:-$debs/installed}
arch=$(dpkg-architecture -qDEB_HOST_ARCH)
triplet=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
version=$(cd "$top" && dpkg-parsechangelog -S Version)
root=$work/root
cc=${CC:-cc}

rm -rf "$work"
mkdir -p "$root"
for pkg in libzelstorage1 libzelstorage-dev zel-storage-sim zel-storage-tools \
           libzelstorage-glib1 libzelstorage-glib-dev gir1.2-zelstorage-1.0; do
  deb=$debs/${pkg}_${version}_${arch}.deb
  if [ -e "$deb" ]; then
    dpkg -x "$deb" "$root"
    echo "check-deb-install: unpacked $(basename "$deb")"
  elif [ "$pkg" != zel-storage-tools ] && [ "$pkg" != gir1.2-zelstorage-1.0 ]; then
    echo "check-deb-install: $deb missing (scripts/build-deb.sh)" >&2; exit 1
  fi
done

libdir=$root/usr/lib/$triplet
LD_LIBRARY_PATH=$libdir/zel-storage-sim:$libdir
ZEL_PACKAGE_DIR=$top/examples
ZEL_STORAGE_SIM_ROOT=$work/storage-root
G_DEBUG=fatal-warnings,fatal-criticals
export LD_LIBRARY_PATH ZEL_PACKAGE_DIR ZEL_STORAGE_SIM_ROOT G_DEBUG

echo "--- consumer through the CMake package"
cmake -S "$top/tests/install/consumer" -B "$work/consumer-cmake" -DCMAKE_PREFIX_PATH="$root/usr" >/dev/null
cmake --build "$work/consumer-cmake" >/dev/null
"$work/consumer-cmake/consumer"

# The .pc files name the real installation paths (/usr/...); glib's would
# move too under PKG_CONFIG_SYSROOT_DIR, so the unpacked tree's include and
# library directories go first on the command line instead.
pc() {
  PKG_CONFIG_PATH=$libdir/pkgconfig pkg-config "$@"
}
tree_flags="-I$root/usr/include/zelstorage -I$root/usr/include/zelstorage-glib -L$libdir -L$libdir/zel-storage-sim"

echo "--- consumer through pkg-config: $(pc --cflags --libs zelstorage)"
# shellcheck disable=SC2046,SC2086 # the flags are words
"$cc" -std=c99 -Wall -Wextra -Werror -o "$work/consumer-pc" "$top/tests/install/consumer/consumer.c" \
  $tree_flags $(pc --cflags --libs zelstorage)
"$work/consumer-pc"

echo "--- demo through zelstorage-sim.pc: $(pc --cflags --libs zelstorage-sim)"
# shellcheck disable=SC2046,SC2086
"$cc" -std=c99 -Wall -Wextra -Werror -o "$work/demo" "$top/examples/demo.c" \
  $tree_flags $(pc --cflags --libs zelstorage-sim)
"$work/demo" >"$work/demo.out"
tail -n 3 "$work/demo.out"

echo "--- first_app_glib through zelstorage-glib.pc: $(pc --cflags --libs zelstorage-glib)"
# shellcheck disable=SC2046,SC2086
"$cc" -std=c99 -Wall -Wextra -Werror -o "$work/first_app_glib" "$top/examples/first_app_glib.c" \
  $tree_flags $(pc --cflags --libs zelstorage-glib)
"$work/first_app_glib"

if [ -e "$libdir/girepository-1.0/ZelStorage-1.0.typelib" ]; then
  echo "--- first_app.py through the unpacked typelib"
  GI_TYPELIB_PATH=$libdir/girepository-1.0 ZEL_STORAGE_SIM_EVENT_ON_SUBSCRIBE=1 \
    /usr/bin/python3 "$top/examples/first_app.py"
fi

if [ -x "$root/usr/bin/zel-storage" ]; then
  echo "--- zel-storage list"
  "$root/usr/bin/zel-storage" list
fi
echo "check-deb-install: the installed packages build and run applications"
