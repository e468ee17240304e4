// Threshold-free cluster enhancement and cluster extents of a 2 mm z map of
// the brain (about 228,000 voxels, both signs), packed under the brain mask as
// a permutation test holds its maps, on one core; and the whole-volume form,
// which builds its packed grid and workspace on every call.
//
// With VOVID_BENCH_DUMP=<folder> in the environment the program writes the z
// map there as raw 32-bit floats (brain_z.f32) and exits, so that peers can
// be timed on the same volume.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "brain_map.h"
#include "vovId.h"

namespace {

using bench_map::kN;
short kGrid[3] = {91, 109, 91};

// The z map and its values packed under the brain mask.
struct PackedBrain {
  std::vector<float> volume, packed;
  Zv_packed_grid *grid = nullptr;
  PackedBrain() {
    std::vector<float> mask;
    volume = bench_map::brain_z_map(&mask);
    grid = Zv_packed_grid_from_mask(kGrid, mask.data());
    for (int v = 0; v < kN; v++)
      if (mask[v] != 0) packed.push_back(volume[v]);
  }
  ~PackedBrain() { Zv_packed_grid_free(grid); }
};

const PackedBrain &brain() {
  static const PackedBrain b;
  return b;
}

// One TFCE of the packed map per iteration, connectivity from the argument.
void BM_TfcePacked(benchmark::State &state) {
  const PackedBrain &b = brain();
  Zv_cluster_workspace *work = Zv_cluster_workspace_new(b.grid);
  std::vector<float> out(b.packed.size());
  const Zv_tfce_options o{0.5, 2.0, static_cast<int>(state.range(0))};
  float largest = 0;
  for (auto _ : state) {
    largest = Zv_tfce_packed(b.grid, work, b.packed.data(), out.data(), &o);
    benchmark::DoNotOptimize(out.data());
  }
  Zv_cluster_workspace_free(work);
  state.counters["voxels"] = static_cast<double>(b.packed.size());
  state.counters["largest"] = largest;
}
BENCHMARK(BM_TfcePacked)->Arg(6)->Arg(18)->Arg(26)->Unit(benchmark::kMillisecond);

// The largest |TFCE| alone, as each permutation needs it.
void BM_TfcePackedLargestOnly(benchmark::State &state) {
  const PackedBrain &b = brain();
  Zv_cluster_workspace *work = Zv_cluster_workspace_new(b.grid);
  for (auto _ : state) benchmark::DoNotOptimize(Zv_tfce_packed(b.grid, work, b.packed.data(), nullptr, nullptr));
  Zv_cluster_workspace_free(work);
}
BENCHMARK(BM_TfcePackedLargestOnly)->Unit(benchmark::kMillisecond);

// The whole-volume form: packing, grid and workspace made on every call.
void BM_TfceVolume(benchmark::State &state) {
  const PackedBrain &b = brain();
  std::vector<float> out(kN);
  for (auto _ : state) {
    benchmark::DoNotOptimize(Zv_tfce(kN, b.volume.data(), out.data(), kGrid, nullptr));
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_TfceVolume)->Unit(benchmark::kMillisecond);

// Cluster extents at |z| >= 3.1: each voxel's cluster size (the observed
// map), or the largest cluster alone (each permutation).
void BM_ClusterExtentsPacked(benchmark::State &state) {
  const PackedBrain &b = brain();
  Zv_cluster_workspace *work = Zv_cluster_workspace_new(b.grid);
  std::vector<int> sizes(b.packed.size());
  int *out = state.range(0) ? sizes.data() : nullptr;
  int largest = 0;
  for (auto _ : state) {
    largest = Zv_cluster_extents_packed(b.grid, work, b.packed.data(), 3.1f, out);
    benchmark::DoNotOptimize(largest);
  }
  Zv_cluster_workspace_free(work);
  state.counters["largest"] = largest;
}
BENCHMARK(BM_ClusterExtentsPacked)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

// Writes the map for peers when asked, before any benchmark runs.
const bool kDumped = [] {
  const char *folder = getenv("VOVID_BENCH_DUMP");
  if (folder == nullptr) return false;
  const std::vector<float> &map = brain().volume;
  std::string path = std::string(folder) + "/brain_z.f32";
  FILE *f = fopen(path.c_str(), "wb");
  if (f == nullptr || fwrite(map.data(), sizeof(float), map.size(), f) != map.size() || fclose(f) != 0) exit(1);
  exit(0);
}();

}  // namespace
