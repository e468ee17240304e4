// Whole-brain meta-analysis maps, the fit alone: 225,000 voxels (the brain on
// the 2 mm grid), k = 50 studies, an intercept and one moderator, on one
// thread and on all cores. The studies are made here in memory: tau2 is 0 at a
// third of the voxels, 300 at one in a hundred, moderate elsewhere, and one
// study in twenty is missing at each voxel. The same brain with the first
// study 100 times larger than the others (a consortium among small samples)
// holds the voxels where Fisher scoring alone does not find the maximum; its
// counter `searched` is the number the safeguarded search fitted.
// bench/peers/meta_maps.sh times the meta_maps tool end to end on files
// against NumPy and metafor.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "vovId.h"

namespace {

constexpr int kVoxels = 225000;
constexpr int kStudies = 50;

struct Workload {
  std::vector<std::vector<float>> effect, variance;
  std::vector<const float *> effects, variances;
  std::vector<double> design;
  std::vector<std::vector<float>> maps;
  std::vector<float *> beta, se, z, p;
  Zv_meta_maps_out out;

  std::vector<float> iter;

  // `larger`: the first study's size over what it would be.
  explicit Workload(double larger) {
    uint64_t state = 12345;
    auto uniform = [&state] {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      return static_cast<double>(state >> 11) / 9007199254740992.0;
    };
    auto normal = [&uniform] {
      double u = uniform(), v = uniform();
      return std::sqrt(-2.0 * std::log(u + 1e-300)) * std::cos(6.283185307179586 * v);
    };
    std::vector<double> age(kStudies), size(kStudies);
    for (int i = 0; i < kStudies; i++) {
      age[static_cast<size_t>(i)] = 20.0 + 50.0 * uniform();
      size[static_cast<size_t>(i)] = (15.0 + 105.0 * uniform()) * (i == 0 ? larger : 1.0);
      design.push_back(1.0);
      design.push_back(age[static_cast<size_t>(i)]);
    }
    effect.assign(kStudies, std::vector<float>(kVoxels));
    variance = effect;
    for (int v = 0; v < kVoxels; v++) {
      double tau2 = v % 3 == 0 ? 0.0 : v % 100 == 1 ? 300.0 : 0.02 + 0.1 * uniform();
      double beta0 = 0.1 + 0.5 * uniform(), beta1 = v % 4 == 0 ? 0.02 : 0.0;
      for (int i = 0; i < kStudies; i++) {
        size_t s = static_cast<size_t>(i);
        double var = 4.0 / size[s] * (1.0 + 0.3 * uniform());
        bool missing = (i + v) % 20 == 0;
        effect[s][static_cast<size_t>(v)] =
            missing ? NAN : static_cast<float>(beta0 + beta1 * (age[s] - 40.0) + std::sqrt(tau2 + var) * normal());
        variance[s][static_cast<size_t>(v)] = static_cast<float>(var);
      }
    }
    for (int i = 0; i < kStudies; i++) {
      effects.push_back(effect[static_cast<size_t>(i)].data());
      variances.push_back(variance[static_cast<size_t>(i)].data());
    }
    maps.assign(11, std::vector<float>(kVoxels));
    for (int j = 0; j < 2; j++) {
      beta.push_back(maps[static_cast<size_t>(3 + 4 * j)].data());
      se.push_back(maps[static_cast<size_t>(4 + 4 * j)].data());
      z.push_back(maps[static_cast<size_t>(5 + 4 * j)].data());
      p.push_back(maps[static_cast<size_t>(6 + 4 * j)].data());
    }
    iter.assign(kVoxels, 0.0f);
    out = {maps[0].data(), maps[1].data(), maps[2].data(), beta.data(), se.data(), z.data(), p.data(), iter.data()};
  }
};

const Workload &workload() {
  static const Workload w(1.0);
  return w;
}

const Workload &one_larger_study() {
  static const Workload w(100.0);
  return w;
}

// Argument: threads (0: one per core).
void BM_MetaMapsFitWholeBrain(benchmark::State &state) {
  const Workload &w = workload();
  int fitted = 0;
  for (auto _ : state) {
    fitted = Zv_meta_maps(&w.out, kVoxels, kStudies, w.effects.data(), w.variances.data(), 2, w.design.data(),
                          nullptr, 3, static_cast<int>(state.range(0)), nullptr, nullptr);
    benchmark::DoNotOptimize(fitted);
  }
  state.counters["voxels"] = fitted;
  state.counters["per_voxel_us"] =
      benchmark::Counter(static_cast<double>(kVoxels) * 1e-6, benchmark::Counter::kIsIterationInvariantRate |
                                                                  benchmark::Counter::kInvert);
}
BENCHMARK(BM_MetaMapsFitWholeBrain)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// Argument: threads (0: one per core).
void BM_MetaMapsFitOneStudy100TimesLarger(benchmark::State &state) {
  const Workload &w = one_larger_study();
  int fitted = 0;
  for (auto _ : state) {
    fitted = Zv_meta_maps(&w.out, kVoxels, kStudies, w.effects.data(), w.variances.data(), 2, w.design.data(),
                          nullptr, 3, static_cast<int>(state.range(0)), nullptr, nullptr);
    benchmark::DoNotOptimize(fitted);
  }
  long searched = 0;
  for (float steps : w.iter) searched += steps < 0.0f;
  state.counters["voxels"] = fitted;
  state.counters["searched"] = static_cast<double>(searched);
  state.counters["per_voxel_us"] =
      benchmark::Counter(static_cast<double>(kVoxels) * 1e-6, benchmark::Counter::kIsIterationInvariantRate |
                                                                  benchmark::Counter::kInvert);
}
BENCHMARK(BM_MetaMapsFitOneStudy100TimesLarger)
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace
