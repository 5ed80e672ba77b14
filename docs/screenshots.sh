#!/bin/sh
# Renders pages of the built reference to PNG with headless Chromium, to see
# them as a reader's browser shows them (make docs-screenshots): the main
# page and the C++ Subscription page, each the top WIDTHxHEIGHT pixels.
# Usage: docs/screenshots.sh HTML_DIR OUT_DIR [WIDTH HEIGHT]
set -eu
html=$(cd "$1" && pwd)
out=$2
width=${3:-1280}
height=${4:-1024}
mkdir -p "$out"
browser=$(command -v chromium || command -v chromium-browser || true)
if [ -z "$browser" ]; then
  echo "screenshots: no chromium (scripts/install-deps.sh browser)" >&2; exit 1
fi
# Chromium's sandbox cannot start as root; it is left on otherwise.
sandbox=
if [ "$(id -u)" -eq 0 ]; then
  sandbox=--no-sandbox
fi

# shot NAME PAGE: $out/NAME.png of $html/PAGE, in a new empty profile.
shot () {
  profile=$(mktemp -d)
  # shellcheck disable=SC2086 # $sandbox is empty or one flag
  "$browser" --headless --disable-gpu --disable-quic --no-first-run \
    --disable-background-networking --disable-component-update --disable-sync \
    $sandbox --user-data-dir="$profile" --hide-scrollbars \
    --window-size="$width,$height" --screenshot="$out/$1.png" "file://$html/$2" \
    >"$profile.log" 2>&1 || { cat "$profile.log" >&2; rm -rf "$profile" "$profile.log"; exit 1; }
  rm -rf "$profile" "$profile.log"
  echo "screenshots: $out/$1.png"
}
shot main index.html
shot subscription classzel_1_1storage_1_1Subscription.html
