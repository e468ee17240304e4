// Smoothing a 2 mm volume and resampling a 1 mm image onto the 2 mm grid.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "vovId.h"

namespace {

const std::string kTemplate = std::string(VOVID_SOURCE_DIR) + "/data/brain_mask_2mm.nii.gz";

// Gaussian of 4 mm on the 91 x 109 x 91 template (2 voxels, cut at 8).
void BM_Smooth2mmSigma4(benchmark::State &state) {
  nifti_1_header hdr;
  int length;
  float *volume;
  Zv_load_nifti_one_or_die(&hdr, &length, &volume, "%s", kTemplate.c_str());
  float pixdim[3] = {hdr.srow_x[0], hdr.srow_y[1], hdr.srow_z[2]};
  std::vector<float> out(length);
  for (auto _ : state) {
    Zv_smooth3d(volume, out.data(), 4.0f, &hdr.dim[1], pixdim);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  free(volume);
}
BENCHMARK(BM_Smooth2mmSigma4)->Unit(benchmark::kMillisecond);

}  // namespace
