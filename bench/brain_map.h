// The benchmarks' realistic statistic map on the 2 mm grid, shared by the
// programs that time cluster work on it.
#ifndef VOVID_BENCH_BRAIN_MAP_H
#define VOVID_BENCH_BRAIN_MAP_H

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "vovId.h"

namespace bench_map {

const std::string kTemplate = std::string(VOVID_SOURCE_DIR) + "/data/brain_mask_2mm.nii.gz";
constexpr int kNx = 91, kNy = 109, kNz = 91, kN = 91 * 109 * 91;

// A small deterministic generator (xorshift), the same on every machine.
struct Random {
  uint64_t s = 0x9E3779B97F4A7C15ull;
  double uniform() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return static_cast<double>(s >> 11) / 9007199254740992.0;
  }
  double normal() {
    double u = uniform(), v = uniform();
    return std::sqrt(-2.0 * std::log(u + 1e-300)) * std::cos(6.283185307179586 * v);
  }
};

// A z map of the brain (0 outside the template's mask, which goes to *mask
// when asked): white noise inside the brain, smoothed with a separable
// Gaussian of 2 voxels (FWHM about 9.4 mm) and scaled to unit variance, plus
// a dozen activation blobs of heights 3 to 5.
inline std::vector<float> brain_z_map(std::vector<float> *mask_out = nullptr) {
  nifti_1_header hdr;
  int length;
  float *mask;
  Zv_load_nifti_one_or_die(&hdr, &length, &mask, "%s", kTemplate.c_str());
  Random rng;
  std::vector<double> a(kN), b(kN);
  for (int v = 0; v < kN; v++) a[v] = mask[v] != 0 ? rng.normal() : 0.0;
  const int r = 6;
  double w[2 * r + 1];
  for (int t = -r; t <= r; t++) w[t + r] = std::exp(-t * t / 8.0);
  int stride[3] = {1, kNx, kNx * kNy};
  int size[3] = {kNx, kNy, kNz};
  for (int axis = 0; axis < 3; axis++) {
    for (int v = 0; v < kN; v++) {
      int p = (v / stride[axis]) % size[axis];
      double s = 0;
      for (int t = -r; t <= r; t++)
        if (p + t >= 0 && p + t < size[axis]) s += w[t + r] * a[v + t * stride[axis]];
      b[v] = s;
    }
    a.swap(b);
  }
  double sum2 = 0;
  int inside = 0;
  for (int v = 0; v < kN; v++)
    if (mask[v] != 0) {
      sum2 += a[v] * a[v];
      inside++;
    }
  double sd = std::sqrt(sum2 / inside);
  std::vector<double> signal(kN, 0.0);
  for (int blob = 0; blob < 12; blob++) {
    int ci = 20 + static_cast<int>(rng.uniform() * 51), cj = 20 + static_cast<int>(rng.uniform() * 69),
        ck = 25 + static_cast<int>(rng.uniform() * 41);
    double height = 3.0 + 2.0 * rng.uniform(), width = 3.0 + 2.0 * rng.uniform();
    for (int v = 0; v < kN; v++) {
      int di = v % kNx - ci, dj = (v / kNx) % kNy - cj, dk = v / (kNx * kNy) - ck;
      signal[v] += height * std::exp(-(di * di + dj * dj + dk * dk) / (2 * width * width));
    }
  }
  std::vector<float> map(kN, 0.0f);
  for (int v = 0; v < kN; v++)
    if (mask[v] != 0) map[v] = static_cast<float>(a[v] / sd + signal[v]);
  if (mask_out != nullptr) mask_out->assign(mask, mask + kN);
  free(mask);
  return map;
}

}  // namespace bench_map

#endif
