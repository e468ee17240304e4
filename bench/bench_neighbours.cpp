// Loading the bundled template and computing the neighbour index from it.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "vovId.h"

namespace {

const std::string kTemplate = std::string(VOVID_SOURCE_DIR) + "/data/brain_mask_2mm.nii.gz";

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

void BM_NeighbourIndex(benchmark::State &state) {
  nifti_1_header hdr;
  int length;
  float *mask;
  Zv_load_nifti_one_or_die(&hdr, &length, &mask, "%s", kTemplate.c_str());
  float pixdim[3] = {hdr.srow_x[0], hdr.srow_y[1], hdr.srow_z[2]};
  float nifti0[3] = {hdr.srow_x[3], hdr.srow_y[3], hdr.srow_z[3]};
  int connectivity = static_cast<int>(state.range(0));
  FILE *sink = fopen("/dev/null", "wb");
  for (auto _ : state) benchmark::DoNotOptimize(Zv_write_neighbour_index(sink, connectivity, mask, &hdr.dim[1], pixdim, nifti0));
  fclose(sink);
  free(mask);
}
BENCHMARK(BM_NeighbourIndex)->Arg(3)->Arg(6)->Unit(benchmark::kMillisecond);

// The straightforward per-voxel computation, for comparison: two grid
// conversions per candidate.
void BM_NeighbourIndexPerVoxel(benchmark::State &state) {
  nifti_1_header hdr;
  int length;
  float *mask;
  Zv_load_nifti_one_or_die(&hdr, &length, &mask, "%s", kTemplate.c_str());
  float pixdim[3] = {hdr.srow_x[0], hdr.srow_y[1], hdr.srow_z[2]};
  float nifti0[3] = {hdr.srow_x[3], hdr.srow_y[3], hdr.srow_z[3]};
  for (auto _ : state) {
    long found = 0;
    int voxels[3], codes[3];
    for (int v = 0; v < length; v++)
      found += Zv_get3PrevNeighbors(v, mask, voxels, codes, &hdr.dim[1], pixdim, nifti0);
    benchmark::DoNotOptimize(found);
  }
  free(mask);
}
BENCHMARK(BM_NeighbourIndexPerVoxel)->Unit(benchmark::kMillisecond);

}  // namespace
