#!/bin/sh
# docs/lifecycle.svg, the picture of docs/lifecycle.dot that README.md shows
# (on the forge as in the reference), made by Graphviz's dot.  The SVG
# records the SHA-256 of the source it was made from, so that the check
# needs neither dot nor the same Graphviz version and fonts.
# Usage: docs/lifecycle-svg.sh           makes docs/lifecycle.svg (make docs-diagram)
#        docs/lifecycle-svg.sh --check   fails unless it was made from docs/lifecycle.dot
set -eu
cd "$(dirname "$0")"
sum=$(sha256sum lifecycle.dot | cut -d ' ' -f 1)
stamp="<!-- Made by make docs-diagram from docs/lifecycle.dot, sha256 $sum -->"
if [ "${1:-}" = --check ]; then
  if sed -n 2p lifecycle.svg | grep -qxF -- "$stamp"; then
    exit 0
  fi
  echo "docs/lifecycle.svg was not made from the current docs/lifecycle.dot: run make docs-diagram" >&2
  exit 1
fi
dot -Tsvg lifecycle.dot | sed "1a $stamp" >lifecycle.svg.new
mv lifecycle.svg.new lifecycle.svg
