#!/usr/bin/env bash
# The permutation test of meta_maps on the whole brain at 2 mm: the study set
# of bench/peers/meta_maps.sh (k = 50 studies, made once by
# data/make_study_set.py), fitted and tested under the bundled brain mask
# (196,751 voxels), without a moderator, with 1,000 (and 100) sign flips and the voxel,
# TFCE and cluster outputs, end to end (reading 100 images, the fit, the test,
# writing 14 maps and the null distribution) on all cores; beside it the time
# a vectorised NumPy REML (bench/peers/meta_maps_peers.py, intercept only)
# takes to fit the unpermuted data once on the same voxels. Prints
# "operation|ours|peer" rows (medians of 3 runs; NumPy: of 3 fits) and the
# tool's peak memory beside the memory its inputs take packed under the mask.
set -euo pipefail
build=$1
tool=$build/meta_maps
set_dir=$build/study_set_2mm_k50
mask=data/brain_mask_2mm.nii.gz
peers=bench/peers/meta_maps_peers.py
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

if [ ! -f "$set_dir/studies.csv" ]; then
  /usr/bin/python3 data/make_study_set.py "$set_dir" --studies 50 --spacing 2 --seed 1 >/dev/null
fi

. "$(dirname "${BASH_SOURCE[0]}")/timing.bash"
run() { "$tool" "$set_dir/studies.csv" "$work/m" --mask "$mask" --permutations "$1" --threads 0; }

ours=$(seconds 3 run 1000)
hundred=$(seconds 3 run 100)
numpy=$(/usr/bin/python3 "$peers" numpy "$set_dir" "$work/m_tau2.nii.gz" --intercept --mask "$mask")
echo "meta_maps brain 2 mm k=50, 1000 sign flips with TFCE and clusters, all cores end to end vs NumPy REML fit once|$ours|$numpy"
echo "meta_maps brain 2 mm k=50, 100 sign flips with TFCE and clusters, all cores end to end vs NumPy REML fit once|$hundred|$numpy"
peak=$(/usr/bin/time -f %M "$tool" "$set_dir/studies.csv" "$work/m" --mask "$mask" --permutations 1000 \
  2>&1 >/dev/null | tail -1)
voxels=$(/usr/bin/python3 -c "import nibabel, numpy; print(int((numpy.asanyarray(nibabel.load('$mask').dataobj) != 0).sum()))")
echo "meta_maps brain 2 mm k=50, 1000 sign flips, peak memory vs inputs packed under the mask|$(echo "$peak / 1024" | bc -l)|$(echo "$voxels * 100 * 4 / 1048576" | bc -l)| MB"
