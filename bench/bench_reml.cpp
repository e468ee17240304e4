// REML estimates of tau squared for k = 13, 50 and 200 studies, in the
// allocating form and in the work-matrix form with matrices made once; and
// for 100 studies whose true effects spread by about 300 (tau2 near 300),
// where the float iteration tends to step back and forth between
// neighbouring values instead of settling.
// The studies come from a Park-Miller generator that bench/peers/reml.sh
// repeats in R, so that metafor is timed on the same data.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "vovId.h"

namespace {

struct Studies {
  std::vector<float> y;
  std::vector<float> v;
};

// Park-Miller minimal standard generator: k studies with sampling variances
// uniform on [vlo, vhi] and true effects spread by about `spread`.
Studies make_studies(int k, uint64_t seed, double spread, double vlo, double vhi) {
  uint64_t state = seed;
  auto next = [&state] {
    state = state * 48271 % 2147483647;
    return static_cast<double>(state) / 2147483647.0;
  };
  Studies s;
  for (int i = 0; i < k; i++) {
    double v = vlo + (vhi - vlo) * next();
    double between = (next() + next() + next() - 1.5) * 2.0 * std::sqrt(spread);
    double within = (next() + next() + next() - 1.5) * 2.0 * std::sqrt(v);
    s.y.push_back(static_cast<float>(0.3 + between + within));
    s.v.push_back(static_cast<float>(v));
  }
  return s;
}

// The moderate rows: seed 1000 + k, spread 0.1, variances 0.01 to 0.3.
Studies make_studies(int k) { return make_studies(k, 1000 + static_cast<uint64_t>(k), 0.1, 0.01, 0.3); }

// The wide rows: 16 data sets of 100 studies, seeds 1 to 16, spread 300,
// variances 1 to 10.
constexpr int kWideStudies = 100;
constexpr int kWideSets = 16;
std::vector<Studies> wide_sets() {
  std::vector<Studies> sets;
  for (int seed = 1; seed <= kWideSets; seed++) sets.push_back(make_studies(kWideStudies, seed, 300.0, 1.0, 10.0));
  return sets;
}

gsl_matrix *intercept(int k) {
  gsl_matrix *X = Zv_malloc_matrix(k, 1);
  for (int i = 0; i < k; i++) Zv_matrix_set(X, i, 0, 1.0f);
  return X;
}

void BM_RemlAllocating(benchmark::State &state) {
  int k = static_cast<int>(state.range(0));
  Studies s = make_studies(k);
  gsl_matrix *X = intercept(k);
  float q = 0, tau2 = 0;
  for (auto _ : state) {
    tau2 = Zv_reml(&q, X, k, s.y.data(), s.v.data());
    benchmark::DoNotOptimize(tau2);
  }
  state.counters["tau2"] = tau2;
  state.counters["Q"] = q;
  Zv_free_matrix(X);
}
BENCHMARK(BM_RemlAllocating)->Arg(13)->Arg(50)->Arg(200)->Unit(benchmark::kMicrosecond);

// The work-matrix Zv_reml for k studies and an intercept, with its 23
// matrices and permutation made once.
class WorkMatrices {
 public:
  explicit WorkMatrices(int k) : k_(k), X_(intercept(k)), perm_(gsl_permutation_alloc(kColumns)) {
    const int p = kColumns;
    const int shapes[23][2] = {{p, k}, {p, p}, {p, 1}, {1, p}, {1, 1}, {1, k}, {k, p}, {1, p},
                               {k, k}, {k, k}, {k, k}, {k, p}, {k, k}, {p, k}, {k, 1}, {1, k},
                               {1, k}, {1, 1}, {1, k}, {1, 1}, {p, k}, {p, p}, {p, p}};
    for (int i = 0; i < 23; i++) m_[i] = Zv_calloc_matrix(shapes[i][0], shapes[i][1]);
  }
  ~WorkMatrices() {
    for (gsl_matrix *x : m_) Zv_free_matrix(x);
    gsl_permutation_free(perm_);
    Zv_free_matrix(X_);
  }
  WorkMatrices(const WorkMatrices &) = delete;
  WorkMatrices &operator=(const WorkMatrices &) = delete;

  float estimate(Studies &s, float *q) {
    gsl_matrix **m = m_;
    return Zv_reml(q, X_, k_, s.y.data(), s.v.data(), m[0], m[1], m[2], m[3], m[4], m[5], m[6], m[7], m[8], m[9],
                   m[10], m[11], m[12], m[13], m[14], m[15], m[16], m[17], m[18], m[19], m[20], m[21], m[22], perm_,
                   10000, 1e-6f, 2.0f);
  }

 private:
  static constexpr int kColumns = 1;
  int k_;
  gsl_matrix *X_;
  gsl_permutation *perm_;
  gsl_matrix *m_[23];
};

void BM_RemlWorkMatrices(benchmark::State &state) {
  int k = static_cast<int>(state.range(0));
  Studies s = make_studies(k);
  WorkMatrices work(k);
  float q = 0, tau2 = 0;
  for (auto _ : state) {
    tau2 = work.estimate(s, &q);
    benchmark::DoNotOptimize(tau2);
  }
  state.counters["tau2"] = tau2;
  state.counters["Q"] = q;
}
BENCHMARK(BM_RemlWorkMatrices)->Arg(13)->Arg(50)->Arg(200)->Unit(benchmark::kMicrosecond);

// One estimate per iteration, going round the 16 wide data sets; the tau2
// and Q counters are the sums over the 16 data sets (tau2 for the peer to
// check; every row of a CSV report must carry the same counters).
// `estimate(studies, &q)` gives tau2 and sets q.
template <typename Estimate>
void time_wide(benchmark::State &state, Estimate estimate) {
  std::vector<Studies> sets = wide_sets();
  float q = 0;
  double sum = 0, q_sum = 0;
  for (Studies &s : sets) {
    sum += estimate(s, &q);
    q_sum += q;
  }
  int next = 0;
  for (auto _ : state) {
    Studies &s = sets[next];
    next = (next + 1) % kWideSets;
    float tau2 = estimate(s, &q);
    benchmark::DoNotOptimize(tau2);
  }
  state.counters["tau2"] = sum;
  state.counters["Q"] = q_sum;
}

void BM_RemlWideAllocating(benchmark::State &state) {
  gsl_matrix *X = intercept(kWideStudies);
  time_wide(state, [X](Studies &s, float *q) { return Zv_reml(q, X, kWideStudies, s.y.data(), s.v.data()); });
  Zv_free_matrix(X);
}
BENCHMARK(BM_RemlWideAllocating)->Unit(benchmark::kMillisecond);

void BM_RemlWideWorkMatrices(benchmark::State &state) {
  WorkMatrices work(kWideStudies);
  time_wide(state, [&work](Studies &s, float *q) { return work.estimate(s, q); });
}
BENCHMARK(BM_RemlWideWorkMatrices)->Unit(benchmark::kMillisecond);

}  // namespace
