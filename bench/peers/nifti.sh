#!/usr/bin/env bash
# Loading and saving a 4-D .nii.gz of 20 volumes on the 2 mm grid, against the
# reference NIfTI-1 C library (Debian's libnifti2-dev) on the same files: a
# realistic image (a signal inside the brain, zeros outside) and one of noise
# in every voxel, which hardly compresses; and the size of the saved image.
# Usage: nifti.sh <benchmark build folder>; prints "operation|ours|peer[|unit]" lines.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$1
ours="$build/bench/bench_nifti"
[ -x "$ours" ] || { echo "missing $ours" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cc -O2 -o "$work/nifti_peer" "$here/nifti_peer.c" -I/usr/include/nifti -lniftiio -lznz -lz -lm

"$ours" make "$work/image.nii.gz"
"$ours" make-noise "$work/noise.nii.gz"
repeats=5
rounds=3
# The two programs alternate, round after round, so that neither gains from a
# quieter moment of a shared machine; each figure is the median of the
# rounds' medians.
for _ in $(seq "$rounds"); do
  "$ours" load "$work/image.nii.gz" $repeats >>"$work/our_load"
  "$work/nifti_peer" load "$work/image.nii.gz" $repeats >>"$work/peer_load"
  "$ours" load "$work/noise.nii.gz" $repeats >>"$work/our_noise"
  "$work/nifti_peer" load "$work/noise.nii.gz" $repeats >>"$work/peer_noise"
  "$ours" save "$work/image.nii.gz" "$work/ours.nii.gz" $repeats >>"$work/our_save"
  "$ours" save-threads "$work/image.nii.gz" "$work/ours_threads.nii.gz" $repeats >>"$work/our_save_threads"
  "$work/nifti_peer" save "$work/image.nii.gz" "$work/peer.nii.gz" $repeats >>"$work/peer_save"
done
median() { sort -g "$1" | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
megabytes() { awk -v b="$(stat -c %s "$1")" 'BEGIN { printf "%.3f", b / 1e6 }'; }
echo "load 4-D .nii.gz, 20 volumes 2 mm (nifti_image_read)|$(median "$work/our_load")|$(median "$work/peer_load")"
echo "load 4-D .nii.gz of noise, 20 volumes 2 mm (nifti_image_read)|$(median "$work/our_noise")|$(median "$work/peer_noise")"
echo "save 4-D .nii.gz, 20 volumes 2 mm (nifti_image_write)|$(median "$work/our_save")|$(median "$work/peer_save")"
echo "save 4-D .nii.gz on every core, 20 volumes 2 mm (nifti_image_write)|$(median "$work/our_save_threads")|$(median "$work/peer_save")"
echo "size of the saved 4-D .nii.gz (nifti_image_write's file)|$(megabytes "$work/ours.nii.gz")|$(megabytes "$work/peer.nii.gz")|MB"
