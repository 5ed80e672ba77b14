#!/bin/sh
# Runs examples/first_app.py against the build tree, in the delivery mode
# of the simulator that the environment names, and checks that it received
# the storage-changed signal, wrote its file and released the storage.
# Usage: python_example_test.sh PYTHON SCRIPT
set -eu
if ! out=$("$1" "$2"); then
  printf '%s\n' "$out"
  exit 1
fi
printf '%s\n' "$out"
for line in 'changed: word 0 is 1' 'wrote .*/hello.txt' 'released '; do
  if ! printf '%s\n' "$out" | grep -q "$line"; then
    echo "python_example_test: no line matching \"$line\"" >&2
    exit 1
  fi
done
