// Permutation tests of meta-analysis maps. The refit of one voxel under sign
// flips (k = 50 studies, an intercept alone), by the scalar REML fit and by
// the lanes that fit eight sign vectors at once; and the whole test on the
// bundled 2 mm brain mask (196,751 voxels), k = 50 studies without a
// moderator, with the voxel, TFCE and cluster statistics: 100 sign flips on
// all cores (/0/100) and 20 on one (/1/20), what a flip costs, refitted by
// REML in the lanes (/-1), by DL (/1) or REML (/8) in the scalar fit, or
// recombined by Stouffer's z (/100). The studies
// are made here in memory. bench/peers/meta_permutation.sh times the
// meta_maps tool end to end with 1,000 sign flips beside a NumPy REML fit of
// the same studies.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "../vovId/vovId_private.h"
#include "brain_map.h"
#include "vovId.h"

namespace {

constexpr int kStudies = 50;

// A small deterministic generator (splitmix64), the same on every machine.
struct Random {
  uint64_t s;
  explicit Random(uint64_t seed) : s(seed) {}
  uint64_t next() {
    uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  double uniform() { return static_cast<double>(next() >> 11) / 9007199254740992.0; }
  double normal() {
    double u = uniform(), v = uniform();
    return std::sqrt(-2.0 * std::log(u + 1e-300)) * std::cos(6.283185307179586 * v);
  }
};

// Studies of one voxel: sample sizes 15 to 120 (variances 4 / n), tau2 0 at a
// third of the voxels and up to 0.1 elsewhere, a mean effect up to 0.5.
struct Voxel {
  std::vector<double> y, v;
};

std::vector<Voxel> voxels(int count) {
  Random r(7);
  std::vector<Voxel> out(static_cast<size_t>(count));
  for (int n = 0; n < count; n++) {
    double tau2 = n % 3 == 0 ? 0.0 : 0.1 * r.uniform(), mean = 0.5 * r.uniform();
    for (int i = 0; i < kStudies; i++) {
      double var = static_cast<float>(4.0 / (15.0 + std::floor(106.0 * r.uniform())));
      out[static_cast<size_t>(n)].v.push_back(var);
      out[static_cast<size_t>(n)].y.push_back(static_cast<float>(mean + std::sqrt(tau2 + var) * r.normal()));
    }
  }
  return out;
}

// Sign vectors: bit i of a word negates study i.
std::vector<uint64_t> sign_words(int count) {
  Random r(11);
  std::vector<uint64_t> words(static_cast<size_t>(count));
  for (uint64_t &w : words) w = r.next();
  return words;
}

// One refit per iteration by innerZv_meta_reml, cycling through voxels and
// sign vectors.
void BM_RefitScalar(benchmark::State &state) {
  const std::vector<Voxel> data = voxels(64);
  const std::vector<uint64_t> signs = sign_words(256);
  std::vector<double> x(kStudies, 1.0), y(kStudies);
  std::vector<double> block(static_cast<size_t>(innerZv_meta_scratch_doubles(kStudies, 1)));
  innerZv_meta_scratch s = innerZv_meta_scratch_carve(block.data(), kStudies, 1);
  size_t n = 0;
  for (auto _ : state) {
    const Voxel &d = data[n % data.size()];
    uint64_t word = signs[n % signs.size()];
    for (int i = 0; i < kStudies; i++) y[static_cast<size_t>(i)] = (word >> i & 1) ? -d.y[static_cast<size_t>(i)] : d.y[static_cast<size_t>(i)];
    innerZv_meta_fit f = innerZv_meta_reml({kStudies, 1, y.data(), d.v.data(), x.data(), 1}, s);
    benchmark::DoNotOptimize(f);
    n++;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_RefitScalar);

// innerZv_lanes refits per iteration by the lanes (those a lane leaves are
// fitted by innerZv_meta_reml, as the engine does).
void BM_RefitLanes(benchmark::State &state) {
  const int L = innerZv_lanes;
  const std::vector<Voxel> data = voxels(64);
  const std::vector<uint64_t> signs = sign_words(256);
  std::vector<double> x(kStudies, 1.0), y(kStudies), lanes_y(kStudies * L), w0(kStudies);
  std::vector<double> work(static_cast<size_t>(innerZv_meta_reml_lanes_doubles(kStudies)));
  std::vector<double> block(static_cast<size_t>(innerZv_meta_scratch_doubles(kStudies, 1)));
  innerZv_meta_scratch s = innerZv_meta_scratch_carve(block.data(), kStudies, 1);
  size_t n = 0;
  long left = 0;
  for (auto _ : state) {
    const Voxel &d = data[n % data.size()];
    for (int i = 0; i < kStudies; i++)
      for (int l = 0; l < L; l++) {
        uint64_t word = signs[(n * L + static_cast<size_t>(l)) % signs.size()];
        lanes_y[static_cast<size_t>(i * L + l)] = (word >> i & 1) ? -d.y[static_cast<size_t>(i)] : d.y[static_cast<size_t>(i)];
      }
    innerZv_lane_voxel vx;
    innerZv_lane_voxel_prepare(&vx, kStudies, d.v.data(), w0.data());
    double tau2[L], z[L];
    bool fitted[L];
    innerZv_meta_reml_lanes(vx, lanes_y.data(), work.data(), tau2, z, fitted);
    for (int l = 0; l < L; l++) {
      if (fitted[l]) continue;
      left++;
      for (int i = 0; i < kStudies; i++) y[static_cast<size_t>(i)] = lanes_y[static_cast<size_t>(i * L + l)];
      innerZv_meta_fit f = innerZv_meta_reml({kStudies, 1, y.data(), d.v.data(), x.data(), 1}, s);
      benchmark::DoNotOptimize(f);
    }
    benchmark::DoNotOptimize(z);
    n++;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * L);
  state.counters["left_to_scalar"] = static_cast<double>(left) / static_cast<double>(state.iterations() * L);
}
BENCHMARK(BM_RefitLanes);

// The studies of the whole test: the bundled brain mask packed, k = 50
// studies; the mean effect is a tenth of the benchmarks' z map of the brain
// (smooth noise with a dozen blobs), tau2 0 at a third of the voxels and up to
// 0.1 elsewhere, variances 4 / n with n from 15 to 120 per study.
struct Brain {
  nifti_1_header hdr;
  std::vector<int> index;
  Zv_packed_grid *grid = nullptr;
  std::vector<std::vector<float>> effect, variance;
  std::vector<const float *> effects, variances;
  std::vector<double> design;

  Brain() {
    std::vector<float> mask;
    const std::vector<float> z = bench_map::brain_z_map(&mask);
    for (int v = 0; v < bench_map::kN; v++)
      if (mask[static_cast<size_t>(v)] != 0.0f) index.push_back(v);
    const short dims[3] = {bench_map::kNx, bench_map::kNy, bench_map::kNz};
    grid = Zv_packed_grid_new(dims, static_cast<int>(index.size()), index.data());
    Random r(3);
    std::vector<double> size(kStudies);
    for (double &n : size) n = 15.0 + std::floor(106.0 * r.uniform());
    effect.assign(kStudies, std::vector<float>(index.size()));
    variance = effect;
    for (size_t v = 0; v < index.size(); v++) {
      double tau2 = v % 3 == 0 ? 0.0 : 0.1 * r.uniform(), mean = 0.1 * z[static_cast<size_t>(index[v])];
      for (int i = 0; i < kStudies; i++) {
        double var = 4.0 / size[static_cast<size_t>(i)];
        variance[static_cast<size_t>(i)][v] = static_cast<float>(var);
        effect[static_cast<size_t>(i)][v] = static_cast<float>(mean + std::sqrt(tau2 + var) * r.normal());
      }
    }
    for (int i = 0; i < kStudies; i++) {
      effects.push_back(effect[static_cast<size_t>(i)].data());
      variances.push_back(variance[static_cast<size_t>(i)].data());
    }
    design.assign(kStudies, 1.0);
  }
  ~Brain() { Zv_packed_grid_free(grid); }
};

// Model of the whole test: REML with z tests (the lanes), or an estimator
// with z tests refitted by the scalar fit, or Stouffer's z of the effects.
constexpr int kDefaultModel = -1, kStouffer = 100;

// The whole test: range(0) threads (0: every core), range(1) sign flips,
// range(2) the model (kDefaultModel, a Zv_meta_method, or kStouffer).
void BM_PermutationWholeBrain(benchmark::State &state) {
  static Brain brain;
  Zv_meta_permutation_model model;
  model.voxels = static_cast<int>(brain.index.size());
  model.studies = kStudies;
  model.effects = brain.effects.data();
  model.variances = brain.variances.data();
  model.design = brain.design.data();
  model.grid = brain.grid;
  Zv_meta_options fit;
  Zv_meta_combine_options combine;
  const int which = static_cast<int>(state.range(2));
  if (which == kStouffer) {
    model.combine = &combine;
    state.SetLabel("Stouffer");
  } else if (which != kDefaultModel) {
    fit.method = static_cast<Zv_meta_method>(which);
    model.fit = &fit;
    state.SetLabel(Zv_meta_method_name(which));
  } else {
    state.SetLabel("REML (lanes)");
  }
  Zv_meta_permutation_options options;
  options.threads = static_cast<int>(state.range(0));
  options.permutations = state.range(1);
  std::vector<std::vector<float>> maps(5, std::vector<float>(brain.index.size()));
  float *pperm = maps[0].data(), *pfwe = maps[1].data(), *tfce = maps[2].data(), *ptfce = maps[3].data(),
        *pclust = maps[4].data();
  Zv_meta_permutation_out out;
  out.pperm = &pperm;
  out.pfwe = &pfwe;
  out.tfce = &tfce;
  out.ptfce = &ptfce;
  out.pclust = &pclust;
  char why[512];
  for (auto _ : state) {
    if (Zv_meta_permutation(&model, &options, &out, nullptr, why, sizeof why) != 0) state.SkipWithError(why);
  }
  state.counters["voxels"] = static_cast<double>(model.voxels);
}
BENCHMARK(BM_PermutationWholeBrain)
    ->Args({0, 100, kDefaultModel})
    ->Args({0, 100, ZV_META_DL})
    ->Args({0, 100, ZV_META_REML})
    ->Args({0, 100, kStouffer})
    ->Args({1, 20, kDefaultModel})
    ->Args({1, 20, ZV_META_DL})
    ->Args({1, 20, ZV_META_REML})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
