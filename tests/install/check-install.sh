#!/bin/sh
# Installs the build tree into a fresh prefix, with the simulator, and builds
# and runs the consumers against it twice, as the README tells a developer
# to: through pkg-config (zelstorage-sim) and through the CMake package
# (zelstorage::sim), from C and from C++.  The builds see only the installed
# files, and no program is told where the simulator is: its directory,
# outside the library path, reaches them through the link line alone.
# Usage: check-install.sh BUILD_DIR LIBDIR WORK_DIR CC GENERATOR CXX
set -eu
build=$1 libdir=$2 work=$3 cc=$4 generator=$5 cxx=$6
src=$(cd "$(dirname "$0")/consumer" && pwd)
prefix=$work/prefix

rm -rf "$work"
mkdir -p "$work"
cmake --install "$build" --prefix "$prefix" >/dev/null
cmake --install "$build" --prefix "$prefix" --component sim >/dev/null
unset LD_LIBRARY_PATH

echo "--- pkg-config"
flags=$(PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig pkg-config --cflags --libs zelstorage-sim)
echo "$flags"
# shellcheck disable=SC2086 # the flags are words
"$cc" -std=c99 -Wall -Wextra -Werror -o "$work/consumer-pc" "$src/consumer.c" $flags
# The prefix's library directory stands in for the default library path of
# a real installation; the simulator's is not named.
LD_LIBRARY_PATH=$prefix/$libdir "$work/consumer-pc"
# shellcheck disable=SC2086 # the flags are words
"$cxx" -std=c++17 -Wall -Wextra -Werror -o "$work/consumer-cxx-pc" "$src/consumer_cxx.cpp" $flags
LD_LIBRARY_PATH=$prefix/$libdir "$work/consumer-cxx-pc"

echo "--- CMake package"
cmake -S "$src" -B "$work/cmake" -G "$generator" -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF >/dev/null
cmake --build "$work/cmake" >/dev/null
"$work/cmake/consumer"
"$work/cmake/consumer_cxx"
