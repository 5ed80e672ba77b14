#!/bin/sh
# Fails if a page of the built reference links to a file of its own that is
# not there: a link into the source tree that the reference does not hold
# (docs/markdown-to-doxygen.sed maps those it knows).
# Usage: docs/check-links.sh HTML_DIR
set -eu
cd "$1"
broken=$(for page in *.html; do
  grep -o -e 'href="[^"]*"' -e 'src="[^"]*"' -e 'data="[^"]*"' "$page" \
    | sed -e 's/^[a-z]*="//' -e 's/"$//' -e 's/#.*//' \
    | grep -v -e '^$' -e '^[a-z][a-z]*:' -e '^javascript' \
    | sort -u | while read -r target; do
        [ -e "$target" ] || echo "$page: $target"
      done
done)
if [ -n "$broken" ]; then
  echo "docs: broken links in the reference:" >&2
  echo "$broken" >&2
  exit 1
fi
