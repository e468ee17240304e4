#!/usr/bin/env bash
# Runs the neighbour-index tool under valgrind's memcheck on the bundled
# template for both connectivities: any memory error or definite leak fails,
# and each run must write its full file.
#   memcheck_tool.sh TOOL TEMPLATE [sanitized]
# Exit status 77 marks the test skipped (no valgrind, or a sanitized build,
# whose runtime cannot run under valgrind).
set -euo pipefail
tool=$1
template=$2
if ! command -v valgrind >/dev/null; then
  echo "valgrind is not installed (Debian package valgrind): skipped"
  exit 77
fi
if [ "${3:-}" = sanitized ]; then
  echo "the tool is built with sanitizers, which cannot run under valgrind: skipped"
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for connectivity in 3 6; do
  out=$work/n$connectivity.bin
  if ! valgrind --error-exitcode=1 --leak-check=full --errors-for-leak-kinds=definite --quiet \
       "$tool" "$template" "$out" "$connectivity" >"$work/stdout" 2>"$work/stderr"; then
    echo "memcheck found errors for connectivity $connectivity:"
    cat "$work/stderr"
    exit 1
  fi
  size=$(stat -c %s "$out")
  if [ "$size" -ne $((24 * 902629)) ]; then
    echo "connectivity $connectivity wrote $size bytes, expected $((24 * 902629))"
    exit 1
  fi
  echo "connectivity $connectivity: no memcheck error, $size bytes"
done
