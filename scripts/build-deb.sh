#!/bin/sh
# Builds the Debian packages from this tree, for the build machine (running
# the test suite) or across for another Debian architecture (tests neither
# built nor run), moves them and their .changes and .buildinfo from the
# parent directory, where dpkg-buildpackage leaves them, into OUT_DIR, and
# runs lintian on them: an error fails, warnings are printed.
# Usage: scripts/build-deb.sh OUT_DIR [ARCH]     (ARCH e.g. arm64)
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
out=$1
arch=${2:-}
cd "$top"

version=$(dpkg-parsechangelog -S Version)
source=$(dpkg-parsechangelog -S Source)
if [ -n "$arch" ]; then
  host_arch=$(dpkg-architecture -a "$arch" -qDEB_HOST_ARCH 2>/dev/null)
  # The usual cross build: the test suite's programs cannot run here.
  DEB_BUILD_OPTIONS="${DEB_BUILD_OPTIONS:+$DEB_BUILD_OPTIONS }nocheck"
  export DEB_BUILD_OPTIONS
  # Nor can it run the introspection scanner: no gir1.2 package there.
  set -- -a "$arch" -Pcross,nocheck,nogir
else
  host_arch=$(dpkg-architecture -qDEB_HOST_ARCH)
  set --
fi
changes=../${source}_${version}_${host_arch}.changes

# --post-clean leaves the tree as it was, so that host and cross builds do
# not meet in obj-*/ or debian/tmp/.
dpkg-buildpackage -us -uc -b --post-clean "$@"

mkdir -p "$out"
files=$(sed -n '/^Files:/,/^[^ ]/s/^ [0-9a-f]* [0-9]* [^ ]* [^ ]* //p' "$changes")
# The .changes lists the .buildinfo with the packages.
for f in $files "$(basename "$changes")"; do
  mv -f "../$f" "$out/"
done
echo "build-deb: in $out:"
(cd "$out" && ls -1 $files)

# lintian warns about running as root, which CI does; that is no tag.
echo "build-deb: lintian"
set +e
report=$(lintian --fail-on error --display-info "$out/$(basename "$changes")" 2>&1)
status=$?
set -e
printf '%s\n' "$report" | grep -v '^running with root privileges' || true
if [ "$status" -ne 0 ]; then
  echo "build-deb: lintian reports errors" >&2
  exit 1
fi
echo "build-deb: lintian reports no errors"
