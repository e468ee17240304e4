#!/usr/bin/env bash
# REML for k = 13, 50 and 200 studies, and for the 16 data sets of 100 studies
# with tau2 near 300, against metafor's rma(method = "REML"), on the same
# studies: R repeats bench_reml's Park-Miller generator and rounds the values
# to single precision as the benchmark does. Prints "operation|ours|peer" rows
# with median seconds per estimate, and warns on standard error when the
# estimates of tau squared disagree (for the 16 data sets, their sum, by more
# than 1e-4 relative).
set -euo pipefail
build=$1
bench=$build/bench/bench_reml
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Ours: Google Benchmark medians of 5 repetitions, with tau2 as a counter.
"$bench" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true --benchmark_format=csv \
  2>/dev/null >"$work/ours.csv"

# metafor: 5 batches of timed fits per k; median seconds per fit, and tau2
# from a fit run to a tight convergence threshold.
cat >"$work/peer.R" <<'RSCRIPT'
suppressMessages(library(metafor))
studies <- function(k, seed = 1000 + k, spread = 0.1, vlo = 0.01, vhi = 0.3) {
  state <- seed
  nxt <- function() { state <<- (state * 48271) %% 2147483647; state / 2147483647 }
  y <- numeric(k); v <- numeric(k)
  for (i in seq_len(k)) {
    vi <- vlo + (vhi - vlo) * nxt()
    between <- (nxt() + nxt() + nxt() - 1.5) * 2 * sqrt(spread)
    within <- (nxt() + nxt() + nxt() - 1.5) * 2 * sqrt(vi)
    y[i] <- 0.3 + between + within
    v[i] <- vi
  }
  single <- function(x) readBin(writeBin(x, raw(), size = 4), "double", size = 4, n = length(x))
  list(y = single(y), v = single(v))
}
# The wide data sets: 100 studies, seeds 1 to 16, spread 300, variances 1 to 10.
wide <- lapply(1:16, function(seed) studies(100, seed, 300, 1, 10))
times <- sapply(1:5, function(b) {
  t0 <- proc.time()[["elapsed"]]
  for (s in wide) fit <- rma(s$y, s$v, method = "REML")
  (proc.time()[["elapsed"]] - t0) / length(wide)
})
exact <- sum(sapply(wide, function(s) rma(s$y, s$v, method = "REML", control = list(threshold = 1e-12, maxiter = 1000))$tau2))
cat(sprintf("wide %.9g %.9g\n", median(times), exact))
for (k in c(13, 50, 200)) {
  s <- studies(k)
  reps <- if (k >= 200) 10 else 40
  fit <- rma(s$y, s$v, method = "REML")
  times <- sapply(1:5, function(b) {
    t0 <- proc.time()[["elapsed"]]
    for (r in seq_len(reps)) fit <- rma(s$y, s$v, method = "REML")
    (proc.time()[["elapsed"]] - t0) / reps
  })
  exact <- rma(s$y, s$v, method = "REML", control = list(threshold = 1e-12, maxiter = 1000))
  cat(sprintf("%d %.9g %.9g\n", k, median(times), exact$tau2))
}
RSCRIPT
Rscript "$work/peer.R" >"$work/peer.txt"

awk -F, -v peerfile="$work/peer.txt" '
  BEGIN { while ((getline line < peerfile) > 0) { split(line, f, " "); peer[f[1]] = f[2]; tau[f[1]] = f[3] } }
  NR == 1 { for (i = 1; i <= NF; i++) { h = $i; gsub(/"/, "", h); col[h] = i }; next }
  /_median"?,/ && /RemlWide/ {
    name = $1; gsub(/"/, "", name); sub(/_median$/, "", name)
    form = (name ~ /Allocating/) ? "allocating" : "work matrices"
    t = $col["real_time"]; unit = $col["time_unit"]
    if (unit == "ns") t /= 1e9; else if (unit == "us") t /= 1e6; else if (unit == "ms") t /= 1e3
    ours_sum = $col["tau2"]
    d = ours_sum - tau["wide"]; if (d < 0) d = -d
    if (d > 1e-4 * tau["wide"])
      printf "reml tau2~300 %s: sum of tau2 %s differs from metafor %s\n", form, ours_sum, tau["wide"] > "/dev/stderr"
    printf "reml k=100 tau2~300 (16 data sets) %s vs metafor rma REML|%.6g|%.6g\n", form, t, peer["wide"]
    next
  }
  /_median"?,/ {
    name = $1; gsub(/"/, "", name); sub(/_median$/, "", name)
    split(name, parts, "/"); k = parts[2]
    form = (parts[1] ~ /Allocating/) ? "allocating" : "work matrices"
    t = $col["real_time"]; unit = $col["time_unit"]
    if (unit == "ns") t /= 1e9; else if (unit == "us") t /= 1e6; else if (unit == "ms") t /= 1e3
    ours_tau = $col["tau2"]
    d = ours_tau - tau[k]; if (d < 0) d = -d
    if (d > 2e-5 * (1 + tau[k]))
      printf "reml k=%s %s: tau2 %s differs from metafor %s\n", k, form, ours_tau, tau[k] > "/dev/stderr"
    printf "reml k=%s %s vs metafor rma REML|%.6g|%.6g\n", k, form, t, peer[k]
  }' "$work/ours.csv"
