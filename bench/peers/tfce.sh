#!/usr/bin/env bash
# TFCE of the benchmarks' 2 mm z map of the brain (E 0.5, H 2, face
# connectivity) against the stepped TFCE that SciPy users write: at 100
# thresholds h = k dh (dh = max |z| / 100) on each sign, scipy.ndimage.label
# of {z >= h} (and of {-z >= h}) with the face structure, each voxel adding
# e^E h^H dh; and the cluster extents at |z| >= 3.1 against scipy.ndimage.label
# of both signs with a 3 x 3 x 3 structure and each voxel's cluster size. Ours
# is the median of 5 Google Benchmark repetitions of the packed form (the
# maps packed under the brain mask); SciPy's the median of 5 calls on the
# volume, the call alone timed. Prints "operation|ours|peer" rows in seconds.
set -euo pipefail
build=$1
program=$build/bench/bench_tfce
[ -x "$program" ] || exit 0
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

VOVID_BENCH_DUMP=$work "$program"
ours() {  # median real time in seconds of one Google Benchmark case
  "$program" --benchmark_filter="^$1\$" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
    --benchmark_format=csv 2>/dev/null |
    awk -F, '/_median"?,/ { unit=$5; gsub(/"/, "", unit); t=$3;
                            if (unit=="ns") t/=1e9; else if (unit=="us") t/=1e6; else if (unit=="ms") t/=1e3;
                            printf "%.6g\n", t }'
}

/usr/bin/python3 - "$work/brain_z.f32" <<'PY' >"$work/peer.txt"
import sys, time
import numpy as np
from scipy import ndimage

z = np.fromfile(sys.argv[1], dtype=np.float32).reshape(91, 109, 91)
faces = ndimage.generate_binary_structure(3, 1)
cube = np.ones((3, 3, 3), dtype=bool)

def stepped_tfce(z, E=0.5, H=2.0, steps=100):
    out = np.zeros(z.shape)
    dh = float(np.nanmax(np.abs(z))) / steps
    for sign in (1.0, -1.0):
        s = sign * z
        for k in range(1, steps + 1):
            h = k * dh
            above = s >= h
            labels, n = ndimage.label(above, faces)
            if n == 0:
                break
            inside = labels[above]
            extent = np.bincount(inside).astype(np.float64)
            out[above] += sign * extent[inside] ** E * (h ** H * dh)
    return out

def extents(z, threshold=3.1):
    sizes = np.zeros(z.shape, dtype=np.int32)
    for part in (z >= threshold, z <= -threshold):
        labels, n = ndimage.label(part, cube)
        counts = np.bincount(labels.ravel())
        sizes[part] = counts[labels[part]]
    return sizes

for name, f in (("tfce", stepped_tfce), ("extents", extents)):
    times = []
    for _ in range(5):
        start = time.perf_counter()
        f(z)
        times.append(time.perf_counter() - start)
    print(name, sorted(times)[2])
PY

peer() { awk -v n="$1" '$1 == n { print $2 }' "$work/peer.txt"; }
echo "TFCE of a 2 mm z map (E 0.5, H 2, C 6), vs SciPy stepped at 100 thresholds a sign|$(ours BM_TfcePacked/6)|$(peer tfce)"
echo "cluster extents at |z| >= 3.1, each voxel's size, vs scipy.ndimage.label 3x3x3|$(ours BM_ClusterExtentsPacked/1)|$(peer extents)"
