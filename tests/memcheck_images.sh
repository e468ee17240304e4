#!/usr/bin/env bash
# Runs the image writers and the reader under valgrind's memcheck, through
# the fault-injection suite's driver: any memory error (a value read before it
# was written, in ISA-L included) or definite leak fails.
#   memcheck_images.sh DRIVER DATA_FOLDER [sanitized]
# Exit status 77 marks the test skipped (no valgrind, or a sanitized build,
# whose runtime cannot run under valgrind).
set -euo pipefail
driver=$1
data=$2
if ! command -v valgrind >/dev/null; then
  echo "valgrind is not installed (Debian package valgrind): skipped"
  exit 77
fi
if [ "${3:-}" = sanitized ]; then
  echo "the driver is built with sanitizers, which cannot run under valgrind: skipped"
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/in" "$work/out"
memcheck() {
  if ! valgrind --error-exitcode=1 --leak-check=full --errors-for-leak-kinds=definite --quiet \
       "$driver" "$1" "$work/out" "$work/in" >"$work/stdout" 2>"$work/stderr"; then
    echo "memcheck found errors in $1:"
    cat "$work/stderr"
    exit 1
  fi
  echo "$1: no memcheck error"
}
memcheck save_nifti
memcheck save_nifti_threads
memcheck pvalue_maps
# A single-member stream written by another program, and the library's own
# stream of many members.
cp "$data/report_zmap_2mm.nii.gz" "$work/in/map.nii.gz"
memcheck load_nifti
cp "$work/out/image.nii.gz" "$work/in/map.nii.gz"
"$driver" load_nifti "$work/out" "$work/in" >/dev/null 2>&1 && { echo "a two-volume image loaded as one"; exit 1; }
cp "$work/out/p.nii.gz" "$work/in/map.nii.gz"
memcheck load_nifti
