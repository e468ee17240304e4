// Loading the bundled template and computing the neighbour index from it.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "vovId.h"

namespace {

// Built from VOVID_SOURCE_DIR at compile time, so every case here reads the same bundled mask.
const std::string kTemplate = std::string(VOVID_SOURCE_DIR) + "/data/brain_mask_2mm.nii.gz";

// Each iteration loads and frees the whole image, so allocation and decompression are both in the
// time.
void BM_LoadTemplate(benchmark::State &state) {
  for (auto _ : state) {
    nifti_1_header hdr;
    int length;
    float *data;
    Zv_load_nifti_one_or_die(&hdr, &length, &data, "%s", kTemplate.c_str());
    benchmark::DoNotOptimize(data);
    free(data);
  }
}
BENCHMARK(BM_LoadTemplate)->Unit(benchmark::kMillisecond);

// The bundled template with its grid, as the tool derives it.
struct Template {
  nifti_1_header hdr;
  int length = 0;
  float *mask = nullptr;
  float pixdim[3], nifti0[3];

  Template() {
    Zv_load_nifti_one_or_die(&hdr, &length, &mask, "%s", kTemplate.c_str());
    // pixdim takes the diagonal of the sform rows and nifti0 their last column; a row {-2, 0, 0,
    // 90} gives pixdim -2 and origin 90.
    const float *rows[3] = {hdr.srow_x, hdr.srow_y, hdr.srow_z};
    for (int a = 0; a < 3; a++) {
      pixdim[a] = rows[a][a];
      nifti0[a] = rows[a][3];
    }
  }
  ~Template() { free(mask); }
  // Points at dim[1..3] inside hdr, so it is valid only while this Template lives.
  short *imgdim() { return &hdr.dim[1]; }
};

void BM_NeighbourIndex(benchmark::State &state) {
  Template t;
  int connectivity = static_cast<int>(state.range(0));
  // Writing to /dev/null keeps disk speed out of the timing.
  FILE *sink = fopen("/dev/null", "wb");
  for (auto _ : state)
    benchmark::DoNotOptimize(Zv_write_neighbour_index(sink, connectivity, t.mask, t.imgdim(), t.pixdim, t.nifti0));
  fclose(sink);
}
// The argument is the connectivity passed through, here 3 and 6.
BENCHMARK(BM_NeighbourIndex)->Arg(3)->Arg(6)->Unit(benchmark::kMillisecond);

// The straightforward per-voxel computation, for comparison: two grid
// conversions per candidate.
void BM_NeighbourIndexPerVoxel(benchmark::State &state) {
  Template t;
  for (auto _ : state) {
    long found = 0;
    int voxels[3], codes[3];
    // Visits each of the t.length voxels and sums the neighbours found.
    for (int v = 0; v < t.length; v++)
      found += Zv_get3PrevNeighbors(v, t.mask, voxels, codes, t.imgdim(), t.pixdim, t.nifti0);
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_NeighbourIndexPerVoxel)->Unit(benchmark::kMillisecond);

}  // namespace
