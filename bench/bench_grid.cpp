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

// A 182 x 218 x 182 image on the 1 mm MNI grid resampled onto the 2 mm grid.
void BM_Resample1mmTo2mm(benchmark::State &state) {
  nifti_1_header hdr{};
  hdr.dim[0] = 3;
  hdr.dim[1] = 182;
  hdr.dim[2] = 218;
  hdr.dim[3] = 182;
  hdr.sform_code = 4;
  const float rows[3][4] = {{-1, 0, 0, 90}, {0, 1, 0, -126}, {0, 0, 1, -72}};
  for (int c = 0; c < 4; c++) {
    hdr.srow_x[c] = rows[0][c];
    hdr.srow_y[c] = rows[1][c];
    hdr.srow_z[c] = rows[2][c];
  }
  const int n = 182 * 218 * 182;
  std::vector<float> source(n);
  for (int i = 0; i < n; i++) source[i] = static_cast<float>(i % 997) * 0.001f;
  short imgdim[3] = {91, 109, 91};
  float pixdim[3] = {-2, 2, 2}, nifti0[3] = {90, -126, -72};
  std::vector<float> out(91 * 109 * 91);
  for (auto _ : state) {
    Zv_trilinear_interp("1mm", hdr, source.data(), out.data(), imgdim, pixdim, nifti0);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Resample1mmTo2mm)->Unit(benchmark::kMillisecond);

}  // namespace
