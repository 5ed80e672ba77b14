#!/bin/sh
# Installs the build tree into a fresh prefix, with the simulator, and
# builds and runs examples/first_app_glib.c against it through pkg-config
# and through the CMake package, then examples/first_app.py through the
# installed typelib.  Each sees only the installed files.
# Usage: check-install.sh BUILD_DIR LIBDIR WORK_DIR CC GENERATOR PYTHON
set -eu
build=$1 libdir=$2 work=$3 cc=$4 generator=$5 python=$6
top=$(cd "$(dirname "$0")/../.." && pwd)
prefix=$work/prefix

rm -rf "$work"
mkdir -p "$work"
cmake --install "$build" --prefix "$prefix" >/dev/null
cmake --install "$build" --prefix "$prefix" --component sim >/dev/null
LD_LIBRARY_PATH=$prefix/$libdir/zel-storage-sim:$prefix/$libdir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}
ZEL_PACKAGE_DIR=$top/examples
export LD_LIBRARY_PATH ZEL_PACKAGE_DIR

echo "--- pkg-config"
flags=$(PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig pkg-config --cflags --libs zelstorage-glib)
echo "$flags"
# shellcheck disable=SC2086 # the flags are words
"$cc" -std=c99 -Wall -Wextra -Werror -o "$work/first_app_glib-pc" "$top/examples/first_app_glib.c" $flags
"$work/first_app_glib-pc"

echo "--- CMake package"
cmake -S "$top/tests/glib/consumer" -B "$work/cmake" -G "$generator" -DCMAKE_C_COMPILER="$cc" \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF \
  -DFIRST_APP_GLIB="$top/examples/first_app_glib.c" >/dev/null
cmake --build "$work/cmake" >/dev/null
"$work/cmake/first_app_glib"

if [ -e "$prefix/$libdir/girepository-1.0/ZelStorage-1.0.typelib" ]; then
  echo "--- Python, through the installed typelib"
  GI_TYPELIB_PATH=$prefix/$libdir/girepository-1.0 ZEL_STORAGE_SIM_EVENT_ON_SUBSCRIBE=1 \
    "$python" "$top/examples/first_app.py"
fi
