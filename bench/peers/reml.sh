#!/usr/bin/env bash
# REML for k = 13, 50 and 200 studies against metafor's rma(method = "REML"),
# on the same studies: R repeats bench_reml's Park-Miller generator and rounds
# the values to single precision as the benchmark does. Prints
# "operation|ours|peer" rows with median seconds per estimate, and warns on
# standard error when the two estimates of tau squared disagree.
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
studies <- function(k) {
  state <- 1000 + k
  nxt <- function() { state <<- (state * 48271) %% 2147483647; state / 2147483647 }
  y <- numeric(k); v <- numeric(k)
  for (i in seq_len(k)) {
    vi <- 0.01 + 0.29 * nxt()
    between <- (nxt() + nxt() + nxt() - 1.5) * 2 * sqrt(0.1)
    within <- (nxt() + nxt() + nxt() - 1.5) * 2 * sqrt(vi)
    y[i] <- 0.3 + between + within
    v[i] <- vi
  }
  single <- function(x) readBin(writeBin(x, raw(), size = 4), "double", size = 4, n = length(x))
  list(y = single(y), v = single(v))
}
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
