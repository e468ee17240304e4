#!/usr/bin/env bash
# The cluster report as a user meets it. cluster_report end to end (mode 2,
# with probability, atlas and background, so with its figure) on 2,430 lines
# along z that each span the volume, less the same run on a map of one
# cluster, in CPU time (user + system, median of 11 runs), against
# scipy.ndimage.label (3 x 3 x 3 structure) labelling the lines, the call
# alone: the extra cost of many long clusters, which should stay within ten
# times the labelling. Then the time a page of 3,000 one-voxel clusters takes
# to show its figure and its first rows in headless Chromium (median of 5
# loads, tests/browser/report_page.py --first-rows), with no peer.
set -euo pipefail
build=$1
tool=$build/cluster_report
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
. "$(dirname "${BASH_SOURCE[0]}")/timing.bash"

VOVID_BENCH_DUMP=$work "$build/bench/bench_clusters"
/usr/bin/python3 - "$work" <<'PY' >"$work/peer.txt"
import sys, time
import nibabel as nib
import numpy as np
from scipy import ndimage
work = sys.argv[1]
affine = np.array([[-2.0, 0, 0, 90], [0, 2, 0, -126], [0, 0, 2, -72], [0, 0, 0, 1]])
lines = np.fromfile(work + "/lines.f32", dtype=np.float32).reshape(91, 109, 91).transpose(2, 1, 0)
one = np.zeros_like(lines)
one[40:43, 50:53, 40:43] = 3.0
for name, volume in (("lines", lines), ("one", one)):
    image = nib.Nifti1Image(np.ascontiguousarray(volume), affine)
    image.set_sform(affine, code=4)
    nib.save(image, "%s/%s.nii.gz" % (work, name))
    probability = nib.Nifti1Image(np.where(volume > 0, 0.999, 0.0).astype(np.float32), affine)
    probability.set_sform(affine, code=4)
    nib.save(probability, "%s/%s_q.nii.gz" % (work, name))
inside, structure, times = lines > 0, np.ones((3, 3, 3), dtype=bool), []
for _ in range(11):
    start = time.perf_counter()
    ndimage.label(inside, structure)
    times.append(time.perf_counter() - start)
print(sorted(times)[5])
PY

cpu() {
  for _ in $(seq 11); do
    /usr/bin/time -f "%U %S" "$tool" "$work/$1.nii.gz" 2 "$work/$1.html" --probability "$work/$1_q.nii.gz" \
      --atlas data/report_atlas_2mm.nii.gz --background data/brain_mask_2mm.nii.gz 2>&1 >/dev/null |
      tail -1 | awk '{ print $1 + $2 }'
  done | median
}
lines=$(cpu lines)
one=$(cpu one)
extra=$(echo "$lines - $one" | bc -l)
echo "cluster_report CPU, 2,430 lines less one cluster, vs scipy.ndimage.label of the lines|$extra|$(cat "$work/peer.txt")"
echo "cluster_report CPU, 2,430 long clusters|$lines|-"
echo "cluster_report CPU, one cluster|$one|-"

if [ -x /usr/bin/chromium ] && [ -x /usr/bin/chromedriver ]; then
  shown=$(/usr/bin/python3 tests/browser/report_page.py "$tool" data "$work/browser" --first-rows 3000 |
    sed -nE 's/.*median ([0-9.]+) s.*/\1/p')
  echo "report page of 3,000 clusters: figure and first rows shown in Chromium|$shown|-"
fi
