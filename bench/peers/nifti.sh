#!/usr/bin/env bash
# Loading and saving a 4-D .nii.gz of 20 volumes on the 2 mm grid, against the
# reference NIfTI-1 C library (Debian's libnifti2-dev) on the same file.
# Usage: nifti.sh <benchmark build folder>; prints "operation|ours|peer" lines.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$1
ours="$build/bench/bench_nifti"
[ -x "$ours" ] || { echo "missing $ours" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cc -O2 -o "$work/nifti_peer" "$here/nifti_peer.c" -I/usr/include/nifti -lniftiio -lznz -lz -lm

"$ours" make "$work/image.nii.gz"
repeats=7
# Alternate the two programs so that neither gains from a warmer machine.
our_load=$("$ours" load "$work/image.nii.gz" $repeats)
peer_load=$("$work/nifti_peer" load "$work/image.nii.gz" $repeats)
our_save=$("$ours" save "$work/image.nii.gz" "$work/ours.nii.gz" $repeats)
peer_save=$("$work/nifti_peer" save "$work/image.nii.gz" "$work/peer.nii.gz" $repeats)
echo "load 4-D .nii.gz, 20 volumes 2 mm (nifti_image_read)|$our_load|$peer_load"
echo "save 4-D .nii.gz, 20 volumes 2 mm (nifti_image_write)|$our_save|$peer_save"
