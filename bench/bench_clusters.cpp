// Cluster labelling on the 2 mm grid: a realistic smooth thresholded map and
// an adversarial map made for merges, and the whole HTML report, on the smooth
// map and on a map of 2,430 long clusters, each spanning the whole volume, and
// the whole page with its figure.
//
// With VOVID_BENCH_DUMP=<folder> in the environment the program writes the
// three maps there as raw 32-bit floats (smooth.f32, comb.f32, lines.f32) and
// exits, so that peers can be timed on the same volumes.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "brain_map.h"
#include "vovId.h"

namespace {

const std::string kTemplate = std::string(VOVID_SOURCE_DIR) + "/data/brain_mask_2mm.nii.gz";
const std::string kData = std::string(VOVID_SOURCE_DIR) + "/data/";
short kGrid[3] = {91, 109, 91};
const int kNx = 91, kNy = 109, kNz = 91, kN = 91 * 109 * 91;

// The brain's z map thresholded at Z > 2.3: clusters of very different
// sizes, as in a real analysis.
std::vector<float> smooth_map() {
  std::vector<float> map = bench_map::brain_z_map();
  for (float &z : map)
    if (!(z > 2.3f)) z = 0.0f;
  return map;
}

// Adversarial for merging: inside a box leaving two voxels at every face,
// slices cycle through empty, isolated teeth (every other voxel of every
// other row, so each tooth opens a provisional cluster) and a full plane that
// merges all the teeth below it, one by one. Values vary so that sums differ.
std::vector<float> comb_map() {
  std::vector<float> map(kN, 0.0f);
  for (int k = 2; k < kNz - 2; k++)
    for (int j = 2; j < kNy - 2; j++)
      for (int i = 2; i < kNx - 2; i++) {
        bool tooth = (i % 2 == 0) && (j % 2 == 0);
        if (k % 3 == 2 || (k % 3 == 1 && tooth)) map[i + kNx * (j + kNy * k)] = 1.0f + static_cast<float>((i * 7 + j * 3 + k) % 11);
      }
  return map;
}

// Lines along z through every other column of every other row, away from the
// last column and row (whose lines the linear offsets would join to the next
// row's first): 45 x 54 = 2,430 clusters of 91 voxels, each stretching from
// the first slice to the last, interleaved along the storage order. Values rise and fall along each
// line (a few peaks per cluster, with ties between clusters).
std::vector<float> lines_map() {
  std::vector<float> map(kN, 0.0f);
  for (int k = 0; k < kNz; k++)
    for (int j = 0; j < kNy - 1; j += 2)
      for (int i = 0; i < kNx - 1; i += 2) map[i + kNx * (j + kNy * k)] = 2.5f + 0.1f * static_cast<float>((i + 2 * j + k) % 23);
  return map;
}

// Labels one map per iteration; the zeroing of the label array is not timed.
void BM_Label(benchmark::State &state, std::vector<float> (*make_map)()) {
  std::vector<float> map = make_map();
  std::vector<float> labels(kN);
  std::vector<int> sizes(kN);
  std::vector<float> sums(kN);
  int K = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::fill(labels.begin(), labels.end(), 0.0f);
    state.ResumeTiming();
    K = Zv_connected_components_labeling(kN, kN, map.data(), labels.data(), sizes.data(), sums.data(), kGrid);
    benchmark::DoNotOptimize(K);
  }
  state.counters["clusters"] = K;
}
BENCHMARK_CAPTURE(BM_Label, SmoothMap, smooth_map)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Label, CombMap, comb_map)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Label, LinesMap, lines_map)->Unit(benchmark::kMillisecond);

// The whole section of a map in the given mode, written to /dev/null; the P
// lines the report prints (and flushes) on standard output in mode 2 go to
// /dev/null too. With `page` set, the whole page instead: the same section
// after the figure (projections over the template, peak markers, slices
// through the first peaks), which must not dominate the section's cost.
void run_report(benchmark::State &state, const std::vector<float> &map, int mode, bool page) {
  std::vector<float> probability(kN), atlas(kN), labels(kN);
  for (int v = 0; v < kN; v++) probability[v] = map[v] > 0 ? 0.5f * std::erfc(-map[v] / std::sqrt(2.0f)) : 0.0f;
  nifti_1_header hdr;
  int length;
  float *loaded;
  Zv_load_nifti_one_or_die(&hdr, &length, &loaded, "%s", (kData + "report_atlas_2mm.nii.gz").c_str());
  memcpy(atlas.data(), loaded, sizeof(float) * kN);
  free(loaded);
  float pixdim[3] = {-2, 2, 2}, nifti0[3] = {90, -126, -72};
  float *background;
  Zv_load_nifti_one_or_die(&hdr, &length, &background, "%s", kTemplate.c_str());
  std::vector<int> top(kN);
  FILE *sink = fopen("/dev/null", "w");
  fflush(stdout);
  int saved = dup(1);
  int null = open("/dev/null", O_WRONLY);
  int K = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::fill(labels.begin(), labels.end(), 0.0f);
    dup2(null, 1);
    state.ResumeTiming();
    float *values = const_cast<float *>(map.data());
    if (page)
      K = Zv_cluster_report_page(sink, "Cluster report", kN, values, probability.data(), labels.data(), top.data(),
                                 atlas.data(), background, kGrid, pixdim, nifti0, mode);
    else
      K = Zv_connected_components_labeling_report(kN, values, probability.data(), labels.data(), top.data(),
                                                  atlas.data(), kGrid, pixdim, nifti0, sink, nullptr, mode);
    fflush(stdout);
    state.PauseTiming();
    dup2(saved, 1);
    state.ResumeTiming();
  }
  close(null);
  close(saved);
  fclose(sink);
  free(background);
  state.counters["clusters"] = K;
}

void BM_WholeReport(benchmark::State &state) { run_report(state, smooth_map(), 2, false); }
BENCHMARK(BM_WholeReport)->Unit(benchmark::kMillisecond);
void BM_ReportPageWithFigure(benchmark::State &state) { run_report(state, smooth_map(), 2, true); }
BENCHMARK(BM_ReportPageWithFigure)->Unit(benchmark::kMillisecond);

// 2,430 clusters that each stretch over the whole volume: a report that scans
// each cluster's stretch of storage costs 2,430 passes over the volume here.
// Mode 1 (breakdowns, no P column) and mode 2 (also one flushed line on
// standard output per peak row, some 14,000 here).
void BM_WholeReportLongLines(benchmark::State &state) {
  run_report(state, lines_map(), static_cast<int>(state.range(0)), false);
}
BENCHMARK(BM_WholeReportLongLines)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

void dump(const std::string &path, const std::vector<float> &map) {
  FILE *f = fopen(path.c_str(), "wb");
  if (f == nullptr || fwrite(map.data(), sizeof(float), map.size(), f) != map.size()) exit(1);
  fclose(f);
}

// Writes the maps for peers when asked, before any benchmark runs.
const bool kDumped = [] {
  const char *folder = getenv("VOVID_BENCH_DUMP");
  if (folder == nullptr) return false;
  dump(std::string(folder) + "/smooth.f32", smooth_map());
  dump(std::string(folder) + "/comb.f32", comb_map());
  dump(std::string(folder) + "/lines.f32", lines_map());
  exit(0);
}();

}  // namespace
