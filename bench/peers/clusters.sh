#!/usr/bin/env bash
# Cluster labelling on the 2 mm grid against scipy.ndimage.label with a
# 3 x 3 x 3 structure (26-connectivity) on the same two volumes: a realistic
# smooth thresholded map and an adversarial comb made for merges. Ours is the
# median of the Google Benchmark repetitions; scipy's the median of 11 calls,
# the call alone timed (the boolean volume is made beforehand).
set -euo pipefail
build=$1
program=$build/bench/bench_clusters
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

VOVID_BENCH_DUMP=$work "$program"
ours=$("$program" --benchmark_filter='BM_Label' --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
  --benchmark_format=csv 2>/dev/null |
  awk -F, '/_median"?,/ { name=$1; gsub(/"/, "", name); sub(/_median$/, "", name);
                          unit=$5; gsub(/"/, "", unit); t=$3;
                          if (unit=="ns") t/=1e9; else if (unit=="us") t/=1e6; else if (unit=="ms") t/=1e3;
                          printf "%s %.9f\n", name, t }')

/usr/bin/python3 - "$work" <<'PY' >"$work/peer.txt"
import sys, time
import numpy as np
from scipy import ndimage
structure = np.ones((3, 3, 3), dtype=bool)
for name in ("smooth", "comb"):
    volume = np.fromfile("%s/%s.f32" % (sys.argv[1], name), dtype=np.float32).reshape(91, 109, 91)
    inside = volume > 0
    times = []
    for _ in range(11):
        start = time.perf_counter()
        ndimage.label(inside, structure)
        times.append(time.perf_counter() - start)
    print(name, sorted(times)[5])
PY

for pair in "BM_Label/SmoothMap smooth" "BM_Label/CombMap comb"; do
  set -- $pair
  o=$(echo "$ours" | awk -v n="$1" '$1 == n { print $2 }')
  p=$(awk -v n="$2" '$1 == n { print $2 }' "$work/peer.txt")
  echo "cluster labelling, $2 map, vs scipy.ndimage.label 3x3x3|$o|$p"
done
