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
. "$(dirname "${BASH_SOURCE[0]}")/memcheck_common.sh"
memcheck_prepare driver "${3:-}"
mkdir "$work/in" "$work/out"
memcheck() {
  memcheck_run "in $1" "$driver" "$1" "$work/out" "$work/in"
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
