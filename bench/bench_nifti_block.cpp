// Image blocks: 40 one-volume .nii.gz images of the 2 mm grid (91 x 109 x 91,
// 3.6 MB of floats each; a smooth signal with noise inside an ellipsoid brain
// of about a quarter of the grid, zeros outside) loaded into one block, packed
// under the brain's mask or holding the whole grid, on one thread and on all
// cores. The images are written once, by the library's own writer, into a
// temporary folder.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "vovId.h"

namespace {

constexpr int kX = 91, kY = 109, kZ = 91, kN = kX * kY * kZ, kImages = 40;

struct Images {
  std::string folder;
  std::vector<std::string> paths;
  std::string mask;

  Images() {
    char name[] = "/tmp/vovid_bench_XXXXXX";
    folder = mkdtemp(name);
    nifti_1_header h = {};
    h.sizeof_hdr = 348;
    h.dim[0] = 3;
    h.dim[1] = kX;
    h.dim[2] = kY;
    h.dim[3] = kZ;
    for (int d = 4; d < 8; d++) h.dim[d] = 1;
    h.pixdim[0] = -1.0f;
    for (int d = 1; d < 4; d++) h.pixdim[d] = 2.0f;
    h.scl_slope = 1.0f;
    h.sform_code = h.qform_code = 4;
    h.srow_x[0] = -2.0f;
    h.srow_x[3] = 90.0f;
    h.srow_y[1] = 2.0f;
    h.srow_y[3] = -126.0f;
    h.srow_z[2] = 2.0f;
    h.srow_z[3] = -72.0f;
    uint64_t state = 7;
    auto uniform = [&state] {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      return static_cast<float>(state >> 40) / 16777216.0f;
    };
    std::vector<float> in_brain(kN), volume(kN);
    for (int z = 0; z < kZ; z++)
      for (int y = 0; y < kY; y++)
        for (int x = 0; x < kX; x++) {
          const double a = (x - 45.0) / 36.0, b = (y - 58.0) / 46.0, c = (z - 40.0) / 36.0;
          in_brain[static_cast<size_t>(x + kX * (y + kY * z))] = a * a + b * b + c * c <= 1.0 ? 1.0f : 0.0f;
        }
    float *data[1] = {in_brain.data()};
    mask = folder + "/mask.nii.gz";
    Zv_save_nifti(h, 0, 0.0f, 1, kN, data, "%s", mask.c_str());
    for (int i = 0; i < kImages; i++) {
      for (int v = 0; v < kN; v++)
        volume[static_cast<size_t>(v)] =
            in_brain[static_cast<size_t>(v)] * (std::sin(0.05f * static_cast<float>(v % 997) + i) + 0.3f * uniform());
      data[0] = volume.data();
      paths.push_back(folder + "/image" + std::to_string(i) + ".nii.gz");
      Zv_save_nifti(h, 0, 0.0f, 1, kN, data, "%s", paths.back().c_str());
    }
  }
  ~Images() {
    for (const std::string &p : paths) remove(p.c_str());
    remove(mask.c_str());
    remove(folder.c_str());
  }
};

const Images &images() {
  static const Images i;
  return i;
}

// Arguments: threads (0: one per core), masked (1) or the whole grid (0).
void BM_LoadImageBlock(benchmark::State &state) {
  const Images &im = images();
  std::vector<const char *> paths;
  for (const std::string &p : im.paths) paths.push_back(p.c_str());
  Zv_image_block_options o;
  o.threads = static_cast<int>(state.range(0));
  o.mask = state.range(1) != 0 ? im.mask.c_str() : nullptr;
  for (auto _ : state) {
    Zv_image_block block;
    char why[1024];
    if (Zv_load_image_block(&block, kImages, paths.data(), &o, why, sizeof why) != 0) {
      state.SkipWithError(why);
      break;
    }
    benchmark::DoNotOptimize(block.image[kImages - 1][0]);
    Zv_image_block_free(&block);
  }
}
BENCHMARK(BM_LoadImageBlock)->Args({1, 1})->Args({0, 1})->Args({0, 0})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
