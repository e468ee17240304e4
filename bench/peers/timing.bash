# Wall-clock timing for the peer scripts, which source it.
#   median            the median of the numbers on standard input, one a line
#   seconds RUNS COMMAND [ARGUMENTS...]
#                     runs the command RUNS times, its output discarded, and
#                     prints the median wall time in seconds
median() { sort -g | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }
seconds() {
  local runs=$1
  shift
  for _ in $(seq "$runs"); do
    local start end
    start=$(date +%s.%N)
    "$@" >/dev/null
    end=$(date +%s.%N)
    echo "$end - $start" | bc -l
  done | median
}
