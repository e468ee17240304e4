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
. "$(dirname "${BASH_SOURCE[0]}")/memcheck_common.sh"
memcheck_prepare tool "${3:-}"
for connectivity in 3 6; do
  out=$work/n$connectivity.bin
  memcheck_run "for connectivity $connectivity" "$tool" "$template" "$out" "$connectivity"
  size=$(stat -c %s "$out")
  if [ "$size" -ne $((24 * 902629)) ]; then
    echo "connectivity $connectivity wrote $size bytes, expected $((24 * 902629))"
    exit 1
  fi
  echo "connectivity $connectivity: no memcheck error, $size bytes"
done
