#!/usr/bin/env bash
# Smoothing and resampling against scipy.ndimage on the same volumes, both
# timed in this run: ours as the median of Google Benchmark repetitions, the
# peer as the median of 11 timed calls (the call only, not Python start-up or
# loading). Prints "operation|ours|peer" rows in seconds.
set -euo pipefail
build=$1
bench=$build/bench/bench_grid

ours() {  # median seconds of one benchmark
  "$bench" --benchmark_filter="^$1\$" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
    --benchmark_format=csv 2>/dev/null |
    awk -F, '/_median"?,/ { unit=$5; gsub(/"/, "", unit); t=$3;
                            if (unit=="ns") t/=1e9; else if (unit=="us") t/=1e6; else if (unit=="ms") t/=1e3;
                            printf "%.6g\n", t }'
}

peer() {  # median seconds of the scipy call named by $1
  /usr/bin/python3 - "$1" <<'PY'
import sys, time, statistics
import numpy as np, nibabel as nib
from scipy import ndimage

def median_time(call, runs=11):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        call()
        times.append(time.perf_counter() - start)
    return statistics.median(times)

if sys.argv[1] == "smooth":
    v = np.asarray(nib.load("data/brain_mask_2mm.nii.gz").dataobj, dtype=np.float32)
    # sigma 4 mm on 2 mm voxels, cut at four standard deviations
    print("%.6g" % median_time(lambda: ndimage.gaussian_filter(v, sigma=2, truncate=4)))
elif sys.argv[1] == "resample":
    # 182 x 218 x 182 image on the 1 mm grid (x = 90 - i, y = j - 126,
    # z = k - 72), x fastest in storage, the same values as the benchmark.
    n = 182 * 218 * 182
    v = ((np.arange(n) % 997).astype(np.float32) * np.float32(0.001)).reshape(182, 218, 182, order="F")
    i, j, k = np.meshgrid(np.arange(91), np.arange(109), np.arange(91), indexing="ij")
    x, y, z = 90 - 2 * i, 2 * j - 126, 2 * k - 72
    coords = np.array([90 - x, y + 126, z + 72], dtype=np.float64)
    print("%.6g" % median_time(lambda: ndimage.map_coordinates(v, coords, order=1)))
PY
}

echo "smooth 91x109x91 sigma 4 mm vs scipy gaussian_filter|$(ours BM_Smooth2mmSigma4)|$(peer smooth)"
if "$bench" --benchmark_list_tests | grep -q '^BM_Resample1mmTo2mm$'; then
  echo "resample 182x218x182 onto 2 mm vs scipy map_coordinates|$(ours BM_Resample1mmTo2mm)|$(peer resample)"
fi
