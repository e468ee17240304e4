#!/usr/bin/env bash
# Statistics against R on the same sizes in the same run: the two-sided
# p-value maps of a 91 x 109 x 91 statistic map against a null sample of
# 10,000 values (R: findInterval counting the values strictly below), and
# the exact binomial test with n = 1000 (R: binom.test), and the
# Benjamini-Hochberg adjustment of 228,483 p-values (R: p.adjust). Prints
# "operation|ours|peer" rows, seconds per operation, medians.
set -euo pipefail
build=$1
bench=$build/bench/bench_statistics
[ -x "$bench" ] || exit 0
[ -x /usr/bin/Rscript ] || exit 0

ours() {  # median real time in seconds of one Google Benchmark case
  "$bench" --benchmark_filter="^$1\$" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
    --benchmark_format=csv 2>/dev/null |
    awk -F, '/_median"?,/ { unit=$5; gsub(/"/, "", unit); t=$3;
                            if (unit=="ns") t/=1e9; else if (unit=="us") t/=1e6; else if (unit=="ms") t/=1e3;
                            printf "%.6g\n", t }'
}

peer=$(/usr/bin/Rscript --vanilla -e '
set.seed(11); n <- 91 * 109 * 91; m <- 10000
s <- rnorm(n, 0, 1.5); s[seq(1, n, 3)] <- 0
null <- sort(abs(rnorm(m, 0, 1.5)) * 2)
map <- function() {
  pos <- ifelse(s > 0, findInterval(s, null, left.open = TRUE) / m, 0)
  neg <- ifelse(s < 0, -findInterval(-s, null, left.open = TRUE) / m, 0)
  length(pos) + length(neg)
}
t1 <- replicate(5, system.time(map())[["elapsed"]])
t2 <- replicate(5, system.time(for (i in 1:1000) binom.test(450, 1000, 0.5))[["elapsed"]] / 1000)
p <- runif(228483); p[seq(1001, 228483, 1000)] <- p[seq(1000, 228482, 1000)]
t3 <- replicate(5, system.time(p.adjust(p, method = "BH"))[["elapsed"]])
cat(median(t1), median(t2), median(t3), "\n")')
read -r peer_map peer_binom peer_bh <<<"$peer"
echo "p-value maps two-sided, 902629 voxels, null 10000 vs R findInterval|$(ours BM_PValueMapsTwoSided/10000)|$peer_map"
echo "binomial test n 1000 vs R binom.test|$(ours BM_BinomTest/1000)|$peer_binom"
echo "Benjamini-Hochberg of 228483 p-values vs R p.adjust|$(ours BM_PAdjustBH/228483)|$peer_bh"
