#!/bin/sh
# Installs the Debian packages that a make target needs and that are missing.
# Usage: scripts/install-deps.sh GROUP...   (groups: build test bench
# sanitize fuzz valgrind docs browser abi cross package man).  As root it
# runs apt-get; otherwise it prints the apt-get line to run and fails.
set -eu

pkgs=""
for group in "$@"; do
  case "$group" in
    build)    pkgs="$pkgs cmake ninja-build pkg-config g++ libglib2.0-dev gobject-introspection libgirepository1.0-dev" ;;
    test)     pkgs="$pkgs libgtest-dev libgmock-dev python3 python3-gi python3-jsonschema dbus-daemon" ;;
    bench)    pkgs="$pkgs libbenchmark-dev" ;;
    sanitize) pkgs="$pkgs g++ libasan8 liblsan0 libubsan1 libtsan2" ;;
    fuzz)     pkgs="$pkgs clang libclang-rt-14-dev" ;;
    valgrind) pkgs="$pkgs valgrind" ;;
    docs)     pkgs="$pkgs doxygen gi-docgen graphviz" ;;
    browser)  pkgs="$pkgs chromium" ;;
    abi)      pkgs="$pkgs abigail-tools" ;;
    cross)    pkgs="$pkgs crossbuild-essential-arm64 libglib2.0-dev:arm64 libgtest-dev:arm64 libgmock-dev:arm64 libstdc++6:arm64 qemu-user-static" ;;
    package)  pkgs="$pkgs dpkg-dev debhelper lintian fakeroot" ;;
    man)      pkgs="$pkgs pandoc" ;;
    *) echo "install-deps: unknown group '$group'" >&2; exit 2 ;;
  esac
done

missing=""
for p in $pkgs; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  case "$status" in
    *" installed") ;;
    *) case " $missing " in *" $p "*) ;; *) missing="$missing $p" ;; esac ;;
  esac
done
[ -z "$missing" ] && exit 0

case " $missing " in
  *":arm64"*)
    if ! dpkg --print-foreign-architectures | grep -qx arm64; then
      if [ "$(id -u)" -ne 0 ]; then
        echo "install-deps: run as root: dpkg --add-architecture arm64 && apt-get update" >&2; exit 1
      fi
      dpkg --add-architecture arm64
      need_update=1
    fi ;;
esac

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing Debian packages; run as root:" >&2
  echo "  apt-get update && apt-get install -y --no-install-recommends$missing" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
echo "install-deps: installing$missing"
if [ "${need_update:-0}" = 1 ] || ! apt-get install -y -qq --no-install-recommends $missing >/dev/null 2>&1; then
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends $missing >/dev/null
fi
