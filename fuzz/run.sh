#!/usr/bin/env bash
# Builds the fuzz targets with clang and runs each for a bounded time.
#   bash fuzz/run.sh [build folder] [seconds per target] [targets at once]
# Prints "fuzz target NAME passed" or "fuzz target NAME FAILED" for each; a
# crash, a leak, a sanitizer report, a time-out or an allocation past the
# target's limit fails it (the reproducer is kept in <build>/artifacts/NAME/).
# Exits non-zero when any target failed.
set -uo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/fuzz}
seconds=${2:-20}
parallel=${3:-2}

if ! CC=clang-14 CXX=clang++-14 cmake -S fuzz -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null ||
   ! cmake --build "$build" -j "$parallel" >"$build/build.log" 2>&1; then
  cat "$build/build.log" 2>/dev/null
  echo "fuzz target build FAILED"
  exit 1
fi

# Released blocks of a fatal input are freed with free whatever allocated them,
# and impossible sizes must come back as null (the library reports them).
export ASAN_OPTIONS="allocator_may_return_null=1:alloc_dealloc_mismatch=0:detect_leaks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

# The uncompressed loaders must never allocate more than the file could fill:
# their inputs are at most 4 KiB, so any block of a mebibyte is a fault. A
# gzip header may honestly ask for up to 2^31 floats per volume.
limit_for() {
  case $1 in
    fuzz_nifti_gzip) echo 9000 ;;
    *) echo 1 ;;
  esac
}

run_target() {
  local name=$1 corpus=$build/corpus/$1 artifacts=$build/artifacts/$1/ log=$build/$1.log
  mkdir -p "$corpus" "$artifacts"
  cp -n fuzz/seeds/"$name"/* "$corpus"/ 2>/dev/null || true
  "$build/$name" "$corpus" -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
    -malloc_limit_mb="$(limit_for "$name")" -close_fd_mask=1 -print_final_stats=1 \
    -artifact_prefix="$artifacts" >"$log" 2>&1
  local status=$?
  local runs
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  if [ "$status" -eq 0 ]; then
    echo "fuzz target $name passed (${runs:-?} inputs in ${seconds} s)"
  else
    echo "fuzz target $name FAILED (status $status, log $log):"
    grep -E -A30 '^==[0-9]+==ERROR|runtime error|^SUMMARY|deadly signal|out-of-memory|timeout' "$log" | head -60
  fi
}

failed=0
targets=()
for source in fuzz/fuzz_*.cpp; do targets+=("$(basename "$source" .cpp)"); done
# Run the targets a few at a time, each writing its result to a file.
pids=()
for name in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do sleep 0.2; done
  run_target "$name" >"$build/$name.result" &
  pids+=($!)
done
wait
for name in "${targets[@]}"; do
  cat "$build/$name.result"
  grep -q '^fuzz target .* passed' "$build/$name.result" || failed=1
done
exit "$failed"
