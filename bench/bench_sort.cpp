// Sorting: carried quick-sorts, order functions and the string sort, with the
// defining quadratic procedures of the order functions and the string sort
// beside them for comparison.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "vovId.h"

namespace {

std::vector<float> random_keys(int n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(0.0f, 1000.0f);
  std::vector<float> keys(n);
  for (float &k : keys) k = u(rng);
  return keys;
}

// Statistic sums as the cluster code sees them: many ties and many zeros.
std::vector<float> tied_keys(int n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<float> keys(n);
  for (float &k : keys) k = (rng() % 4 == 0) ? 0.0f : static_cast<float>(rng() % 1000) * 0.5f;
  return keys;
}

std::vector<int> positions(int n) {
  std::vector<int> v(n);
  for (int k = 0; k < n; ++k) v[k] = k;
  return v;
}

void run_carried(benchmark::State &state, const std::vector<float> &input) {
  const int n = static_cast<int>(input.size());
  std::vector<float> keys(n);
  std::vector<int> c1(n), c2(n);
  const std::vector<int> pos = positions(n);
  for (auto _ : state) {
    state.PauseTiming();
    keys = input;
    c1 = pos;
    c2 = pos;
    state.ResumeTiming();
    innerZv_sort_float_desc_and_order_two_int(keys.data(), keys.data() + n - 1, c1.data(), c1.data() + n - 1,
                                              c2.data(), c2.data() + n - 1);
    benchmark::DoNotOptimize(keys.data());
  }
  state.SetItemsProcessed(state.iterations() * n);
}

void BM_CarriedSortRandomKeys(benchmark::State &state) {
  run_carried(state, random_keys(static_cast<int>(state.range(0)), 1));
}
BENCHMARK(BM_CarriedSortRandomKeys)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

void BM_CarriedSortTiedKeys(benchmark::State &state) {
  run_carried(state, tied_keys(static_cast<int>(state.range(0)), 2));
}
BENCHMARK(BM_CarriedSortTiedKeys)->Arg(100000)->Unit(benchmark::kMillisecond);

// Keys already in ascending order: every partition removes one key, so the
// partition procedure costs n²/2 comparisons.
void BM_CarriedSortAscendingKeys(benchmark::State &state) {
  std::vector<float> keys(state.range(0));
  for (size_t k = 0; k < keys.size(); ++k) keys[k] = static_cast<float>(k);
  run_carried(state, keys);
}
BENCHMARK(BM_CarriedSortAscendingKeys)->Arg(10000)->Unit(benchmark::kMillisecond);

// The order function as defined: sort a copy, then search the first unused
// equal position for every rank.
void literal_order_float_asc(int n, const float *a, int *order) {
  std::vector<float> sorted(a, a + n);
  Zv_sort_float_asc(n, sorted.data());
  std::vector<char> used(n, 0);
  for (int r = 0; r < n; ++r) {
    int k = 0;
    while (!(a[k] == sorted[r] && !used[k])) ++k;
    used[k] = 1;
    order[r] = k;
  }
}

void BM_OrderFloatAsc(benchmark::State &state) {
  const int n = static_cast<int>(state.range(0));
  std::vector<float> a = tied_keys(n, 3);
  std::vector<int> order(n);
  for (auto _ : state) {
    Zv_order_float_asc(n, a.data(), order.data());
    benchmark::DoNotOptimize(order.data());
  }
}
BENCHMARK(BM_OrderFloatAsc)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_OrderFloatAscQuadratic(benchmark::State &state) {
  const int n = static_cast<int>(state.range(0));
  std::vector<float> a = tied_keys(n, 3);
  std::vector<int> order(n);
  for (auto _ : state) {
    literal_order_float_asc(n, a.data(), order.data());
    benchmark::DoNotOptimize(order.data());
  }
}
BENCHMARK(BM_OrderFloatAscQuadratic)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OrderFloatAscQuadratic)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond);

std::vector<std::string> random_names(int n) {
  std::mt19937 rng(4);
  std::vector<std::string> names(n);
  for (std::string &s : names) {
    s = "sub-";
    for (int k = 0; k < 6; ++k) s.push_back(static_cast<char>('a' + rng() % 6));
    s += ".nii.gz";
  }
  return names;
}

// The string sort as defined: n passes of neighbour exchanges.
void literal_string_sort(int n, char **a) {
  for (int pass = 0; pass < n; ++pass)
    for (int k = 0; k + 1 < n; ++k)
      if (strcmp(a[k], a[k + 1]) > 0) std::swap(a[k], a[k + 1]);
}

template <void (*Sort)(int, char **)>
void run_string_sort(benchmark::State &state) {
  const int n = static_cast<int>(state.range(0));
  std::vector<std::string> names = random_names(n);
  std::vector<char *> input, work;
  for (std::string &s : names) input.push_back(&s[0]);
  for (auto _ : state) {
    state.PauseTiming();
    work = input;
    state.ResumeTiming();
    Sort(n, work.data());
    benchmark::DoNotOptimize(work.data());
  }
}

void BM_StringSort(benchmark::State &state) { run_string_sort<Zv_sort_string_asc>(state); }
BENCHMARK(BM_StringSort)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_StringSortQuadratic(benchmark::State &state) { run_string_sort<literal_string_sort>(state); }
// At 10^5 names the quadratic sort makes 10^10 comparisons (minutes): 10^4 shows it.
BENCHMARK(BM_StringSortQuadratic)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
