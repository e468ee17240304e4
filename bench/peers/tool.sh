#!/usr/bin/env bash
# The neighbour-index tool end to end on the bundled template, against what
# the disk allows: decompressing the template plus writing the same number of
# bytes. Prints "operation|ours|peer" rows with medians of 11 runs, and the
# tool's peak memory.
set -euo pipefail
build=$1
tool=$build/neighbour_index
template=data/brain_mask_2mm.nii.gz
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

. "$(dirname "${BASH_SOURCE[0]}")/timing.bash"
disk() { zcat "$template" >"$work/plain"; head -c 21663096 /dev/zero >"$work/disk.bin"; }

peer=$(seconds 11 disk)
for c in 3 6; do
  ours=$(seconds 11 "$tool" "$template" "$work/out$c.bin" "$c")
  echo "neighbour_index connectivity $c vs zcat + head -c 21663096|$ours|$peer"
  peak=$(/usr/bin/time -f %M "$tool" "$template" "$work/out$c.bin" "$c" 2>&1 >/dev/null | tail -1)
  echo "neighbour_index connectivity $c peak memory|$(echo "$peak / 1024" | bc -l)|-| MB"
done
