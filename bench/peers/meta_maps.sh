#!/usr/bin/env bash
# meta_maps on the whole brain at 2 mm (about 225,000 voxels), k = 50 studies
# and one moderator, end to end (reading 100 images, fitting, writing 11 maps),
# on all cores and on one, against two peers on the same studies: a vectorised
# NumPy REML (the fit alone) and metafor's rma(method = "REML") per voxel,
# extrapolated from 200 voxels to the brain. Prints "operation|ours|peer" rows
# with medians of 5 runs (NumPy: of 3 fits), and the tool's peak memory; the
# NumPy peer reports on standard error how far its tau2 lies from the tool's
# map. The study set is made once by data/make_study_set.py and kept in the
# build folder.
set -euo pipefail
build=$1
tool=$build/meta_maps
set_dir=$build/study_set_2mm_k50
peers=bench/peers/meta_maps_peers.py
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

if [ ! -f "$set_dir/studies.csv" ]; then
  /usr/bin/python3 data/make_study_set.py "$set_dir" --studies 50 --spacing 2 --seed 1 >/dev/null
fi

. "$(dirname "${BASH_SOURCE[0]}")/timing.bash"
run() { "$tool" "$set_dir/studies.csv" "$work/m" --moderators age --mask "$set_dir/mask.nii.gz" --threads "$1"; }

all=$(seconds 5 run 0)
one=$(seconds 5 run 1)
numpy=$(/usr/bin/python3 "$peers" numpy "$set_dir" "$work/m_tau2.nii.gz")
metafor=$(/usr/bin/python3 "$peers" metafor "$set_dir")
echo "meta_maps brain 2 mm k=50, all cores end to end vs NumPy REML fit|$all|$numpy"
echo "meta_maps brain 2 mm k=50, one core end to end vs NumPy REML fit|$one|$numpy"
echo "meta_maps brain 2 mm k=50, all cores end to end vs metafor extrapolated|$all|$metafor"
peak=$(/usr/bin/time -f %M "$tool" "$set_dir/studies.csv" "$work/m" --moderators age --mask "$set_dir/mask.nii.gz" \
  2>&1 >/dev/null | tail -1)
echo "meta_maps brain 2 mm k=50 peak memory|$(echo "$peak / 1024" | bc -l)|-| MB"
