// Statistics: p-value maps over a whole 2 mm brain grid, Benjamini-Hochberg
// adjustment, the exact binomial test, score conversions and random integers.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "vovId.h"

namespace {

constexpr int kGridVoxels = 91 * 109 * 91;

// A standard-grid statistic map (normal values, a third of them exactly 0
// as outside a brain mask) and an ascending null sample of m magnitudes.
struct PValueData {
  std::vector<float> statistics, null_sample, positive, negative;
  explicit PValueData(int m) : statistics(kGridVoxels), null_sample(m), positive(kGridVoxels), negative(kGridVoxels) {
    std::mt19937 rng(11);
    std::normal_distribution<float> normal(0.0f, 1.5f);
    for (int i = 0; i < kGridVoxels; i++) statistics[i] = (i % 3 == 0) ? 0.0f : normal(rng);
    for (float &v : null_sample) v = std::fabs(normal(rng)) * 2;
    std::sort(null_sample.begin(), null_sample.end());
  }
};

void BM_PValueMapsTwoSided(benchmark::State &state) {
  PValueData d(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    Zv_t_or_z_to_p(kGridVoxels, d.statistics.data(), static_cast<int>(d.null_sample.size()), d.null_sample.data(),
                   d.null_sample.data(), d.positive.data(), d.negative.data());
    benchmark::DoNotOptimize(d.positive.data());
    benchmark::DoNotOptimize(d.negative.data());
  }
  state.SetItemsProcessed(state.iterations() * kGridVoxels);
}
BENCHMARK(BM_PValueMapsTwoSided)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// Benjamini-Hochberg adjustment of the p-values of a brain: about 228,000
// p-values in double, one in a thousand tied with another.
void BM_PAdjustBH(benchmark::State &state) {
  const int n = static_cast<int>(state.range(0));
  std::mt19937 rng(12);
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  std::vector<double> p(n), adjusted(n);
  for (double &x : p) x = uniform(rng);
  for (int i = 1000; i < n; i += 1000) p[i] = p[i - 1];
  for (auto _ : state) {
    Zv_p_adjust_bh(n, p.data(), adjusted.data());
    benchmark::DoNotOptimize(adjusted.data());
  }
}
BENCHMARK(BM_PAdjustBH)->Arg(228483)->Unit(benchmark::kMillisecond);

void BM_BinomTest(benchmark::State &state) {
  double n = static_cast<double>(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(Zv_binom_test(std::floor(0.45 * n), n, 0.5));
}
BENCHMARK(BM_BinomTest)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

void BM_TToZ(benchmark::State &state) {
  double t = -8.0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(Zv_t2z(t, 20.0));
    t = t > 8.0 ? -8.0 : t + 0.37;
  }
}
BENCHMARK(BM_TToZ);

void BM_RandomInteger(benchmark::State &state) {
  for (auto _ : state) benchmark::DoNotOptimize(Zv_runif_int(100000000));
}
BENCHMARK(BM_RandomInteger);

}  // namespace
