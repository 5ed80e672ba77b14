#!/bin/sh
# Doxygen's input filter (INPUT_FILTER in docs/Doxyfile): writes what
# Doxygen is to read of the file named by $1.
#  - Markdown pages: links into the source tree become links to the
#    reference's own pages (markdown-to-doxygen.sed).
#  - The reference's own pages (*.dox): as they are.
#  - The public headers: gi-docgen comments become Doxygen's, enumeration
#    values included (gi-docgen-to-doxygen.sed, enum-values.awk).
#  - The simulator's control header, whose comments are plain C comments:
#    those that describe a declaration become doc comments first
#    (plain-comments-to-doxygen.awk).
set -eu
here=$(dirname "$0")
case "$1" in
  *.dox)
    cat "$1" ;;
  *.md)
    sed -f "$here/markdown-to-doxygen.sed" "$1" ;;
  */zel_storage_sim.h)
    awk -f "$here/plain-comments-to-doxygen.awk" "$1" | sed -f "$here/gi-docgen-to-doxygen.sed" ;;
  *)
    sed -f "$here/gi-docgen-to-doxygen.sed" "$1" | awk -f "$here/enum-values.awk" ;;
esac
