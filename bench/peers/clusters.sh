#!/usr/bin/env bash
# Cluster labelling on the 2 mm grid against scipy.ndimage.label with a
# 3 x 3 x 3 structure (26-connectivity) on the same volumes: a realistic
# smooth thresholded map, an adversarial comb made for merges and 2,430 lines
# along z; and the whole HTML report of the lines (labelling, peaks,
# breakdowns and the page, in modes 1 and 2) against scipy labelling that map. Ours is the
# median of the Google Benchmark repetitions; scipy's the median of 11 calls,
# the call alone timed (the boolean volume is made beforehand).
set -euo pipefail
build=$1
program=$build/bench/bench_clusters
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

VOVID_BENCH_DUMP=$work "$program"
ours=$("$program" --benchmark_filter='BM_Label|BM_WholeReportLongLines' --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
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
for name in ("smooth", "comb", "lines"):
    volume = np.fromfile("%s/%s.f32" % (sys.argv[1], name), dtype=np.float32).reshape(91, 109, 91)
    inside = volume > 0
    times = []
    for _ in range(11):
        start = time.perf_counter()
        ndimage.label(inside, structure)
        times.append(time.perf_counter() - start)
    print(name, sorted(times)[5])
PY

for row in "BM_Label/SmoothMap smooth cluster labelling, smooth map" \
  "BM_Label/CombMap comb cluster labelling, comb map" \
  "BM_Label/LinesMap lines cluster labelling, 2,430 lines along z" \
  "BM_WholeReportLongLines/1 lines whole report mode 1, 2,430 lines along z" \
  "BM_WholeReportLongLines/2 lines whole report mode 2, 2,430 lines along z"; do
  set -- $row
  bench=$1 map=$2
  shift 2
  o=$(echo "$ours" | awk -v n="$bench" '$1 == n { print $2 }')
  p=$(awk -v n="$map" '$1 == n { print $2 }' "$work/peer.txt")
  echo "$*, vs scipy.ndimage.label 3x3x3|$o|$p"
done
