// Whole-brain meta-analysis maps, the fit alone: 225,000 voxels (the brain on
// the 2 mm grid), k = 50 studies, an intercept and one moderator, on one
// thread and on all cores. The studies are made here in memory: tau2 is 0 at a
// third of the voxels, 300 at one in a hundred, moderate elsewhere, and one
// study in twenty is missing at each voxel. The same brain with the first
// study 100 times larger than the others (a consortium among small samples)
// holds the voxels where Fisher scoring alone does not find the maximum; its
// counter `searched` is the number the safeguarded search fitted.
// BM_MetaMapsMethod fits the same brain with each estimator of tau2 (every
// map written, z tests), BM_MetaMapsInput with each input (the effects read
// as t statistics of two groups, and as effects with standard errors), and
// BM_MetaMapsCombine combines the effects read as z scores, each on one
// thread and on all cores.
// bench/peers/meta_maps.sh times the meta_maps tool end to end on files
// against NumPy and metafor.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <string>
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

// Every map of the fit of Zv_meta_maps_fit, for two coefficients.
struct AllMaps {
  std::vector<std::vector<float>> maps;
  std::vector<float *> beta, se, z, p, lb, ub;
  Zv_meta_maps_out out;
  AllMaps() {
    maps.assign(12 + 12, std::vector<float>(kVoxels));
    auto at = [this](int m) { return maps[static_cast<size_t>(m)].data(); };
    for (int j = 0; j < 2; j++) {
      beta.push_back(at(12 + j));
      se.push_back(at(14 + j));
      z.push_back(at(16 + j));
      p.push_back(at(18 + j));
      lb.push_back(at(20 + j));
      ub.push_back(at(22 + j));
    }
    out = {at(0),      at(1), at(2), beta.data(), se.data(), z.data(), p.data(), at(3), at(4), at(5), at(6), at(7),
           at(8),      at(9), lb.data(), ub.data(), at(10), at(11)};
  }
};

const char *const kMethodNames[] = {"EE", "DL", "HE", "HS", "SJ", "PM", "EB", "ML", "REML"};

// One estimator of tau2 on `threads` threads (0: one per core).
void method_benchmark(benchmark::State &state, Zv_meta_method method, int threads) {
  const Workload &w = workload();
  static AllMaps maps;
  Zv_meta_options o;
  o.method = method;
  o.threads = threads;
  int fitted = 0;
  char why[256];
  for (auto _ : state) {
    fitted = Zv_meta_maps_fit(&maps.out, kVoxels, kStudies, w.effects.data(), w.variances.data(), 2,
                              w.design.data(), &o, why, sizeof why);
    benchmark::DoNotOptimize(fitted);
  }
  long searched = 0;
  for (float steps : maps.maps[3]) searched += steps < 0.0f;
  state.counters["voxels"] = fitted;
  state.counters["searched"] = static_cast<double>(searched);
  state.counters["per_voxel_us"] =
      benchmark::Counter(static_cast<double>(kVoxels) * 1e-6, benchmark::Counter::kIsIterationInvariantRate |
                                                                  benchmark::Counter::kInvert);
}

// BM_MetaMapsMethod/<method>/threads:<n>, one row per estimator and thread
// count, named so that the benchmark tables show the method.
const bool kMethodBenchmarks = [] {
  for (int method = ZV_META_EE; method <= ZV_META_REML; method++)
    for (int threads : {1, 0}) {
      std::string name = std::string("BM_MetaMapsMethod/") + Zv_meta_method_name(method) +
                         "/threads:" + std::to_string(threads);
      benchmark::RegisterBenchmark(name.c_str(), method_benchmark, static_cast<Zv_meta_method>(method), threads)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime()
          ->Iterations(1);
    }
  return true;
}();

// One input on `threads` threads: DL on the same brain, the effects read as
// effects with variances, as effects with standard errors (the variance
// images then hold the standard errors of other values, but the work is the
// same), or as t statistics of two groups converted at each voxel.
void input_benchmark(benchmark::State &state, Zv_meta_input input, int threads) {
  const Workload &w = workload();
  static AllMaps maps;
  static std::vector<double> n1(kStudies, 20.0), n2(kStudies, 24.0);
  Zv_meta_options o;
  o.method = ZV_META_DL;
  o.input = input;
  o.n1 = n1.data();
  o.n2 = n2.data();
  o.threads = threads;
  int fitted = 0;
  char why[256];
  for (auto _ : state) {
    fitted = Zv_meta_maps_fit(&maps.out, kVoxels, kStudies, w.effects.data(), w.variances.data(), 2,
                              w.design.data(), &o, why, sizeof why);
    benchmark::DoNotOptimize(fitted);
  }
  state.counters["voxels"] = fitted;
}

// One combination on `threads` threads: the effects read as z scores,
// Stouffer's weighted by sqrt(n).
void combine_benchmark(benchmark::State &state, Zv_meta_combination method, int threads) {
  const Workload &w = workload();
  static std::vector<std::vector<float>> maps(3, std::vector<float>(kVoxels));
  static std::vector<double> weights(kStudies, 4.5);
  Zv_meta_combine_out out{maps[0].data(), maps[1].data(), maps[2].data()};
  Zv_meta_combine_options o;
  o.method = method;
  o.weights = method == ZV_META_STOUFFER ? weights.data() : nullptr;
  o.threads = threads;
  int combined = 0;
  char why[256];
  for (auto _ : state) {
    combined = Zv_meta_combine(&out, kVoxels, kStudies, w.effects.data(), &o, why, sizeof why);
    benchmark::DoNotOptimize(combined);
  }
  state.counters["voxels"] = combined;
}

// BM_MetaMapsInput/DL_<input>/threads:<n> and BM_MetaMapsCombine/<method>/threads:<n>.
const bool kInputBenchmarks = [] {
  const struct {
    const char *name;
    Zv_meta_input input;
  } inputs[] = {{"DL_effect_variance", ZV_META_EFFECT_VARIANCE},
                {"DL_effect_se", ZV_META_EFFECT_SE},
                {"DL_t_two_groups", ZV_META_T_TWO_GROUPS}};
  for (const auto &input : inputs)
    for (int threads : {1, 0})
      benchmark::RegisterBenchmark(
          (std::string("BM_MetaMapsInput/") + input.name + "/threads:" + std::to_string(threads)).c_str(),
          input_benchmark, input.input, threads)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime()
          ->Iterations(1);
  for (Zv_meta_combination method : {ZV_META_STOUFFER, ZV_META_FISHER})
    for (int threads : {1, 0})
      benchmark::RegisterBenchmark((std::string("BM_MetaMapsCombine/") +
                                    (method == ZV_META_STOUFFER ? "stouffer" : "fisher") +
                                    "/threads:" + std::to_string(threads))
                                       .c_str(),
                                   combine_benchmark, method, threads)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime()
          ->Iterations(1);
  return true;
}();

}  // namespace
