// Loading and saving a 4-D .nii.gz of 20 volumes on the 2 mm grid (72 MB of
// floats): values inside the brain mask, zeros outside, as statistic maps are;
// and loading one of noise in every voxel, which hardly compresses.
//
//   bench_nifti                         runs the Google Benchmark cases;
//   bench_nifti make <image>            writes the realistic fixture image;
//   bench_nifti make-noise <image>      writes the nearly incompressible one;
//   bench_nifti load <image> <repeats>  prints the median seconds of one load;
//   bench_nifti save <image> <out> <repeats>
//                                       loads once, prints the median seconds of one save.
// The last four serve the comparison with the reference C library.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "vovId.h"

namespace {

constexpr int kVolumes = 20;

struct Image {
  nifti_1_header header;
  int volumes = 0, length = 0;
  std::vector<float *> data = std::vector<float *>(kVolumes);
  ~Image() {
    for (int v = 0; v < volumes; v++) free(data[v]);
  }
};

// Twenty volumes on the brain mask's grid: a smooth pattern plus noise inside
// the mask, 0 outside; or, for `noise_everywhere`, noise in every voxel.
void make_fixture(const std::string &path, bool noise_everywhere = false) {
  Image mask;
  Zv_load_nifti(&mask.header, &mask.volumes, &mask.length, mask.data.data(), kVolumes, "%s",
                VOVID_SOURCE_DIR "/data/brain_mask_2mm.nii.gz");
  const int n = mask.length;
  std::mt19937 gen(2024);
  std::normal_distribution<float> noise(0.0f, 1.0f);
  std::vector<std::vector<float>> volumes(kVolumes, std::vector<float>(static_cast<size_t>(n), 0.0f));
  std::vector<float *> data(kVolumes);
  for (int v = 0; v < kVolumes; v++) {
    for (int i = 0; i < n; i++)
      if (noise_everywhere)
        volumes[v][i] = noise(gen);
      else if (mask.data[0][i] != 0.0f)
        volumes[v][i] = 3.0f * std::sin(0.001f * i + v) + noise(gen);
    data[v] = volumes[v].data();
  }
  Zv_save_nifti(mask.header, 0, 0.0f, kVolumes, n, data.data(), "%s", path.c_str());
}

// A fixture shared by the benchmark cases, removed at exit.
class Fixture {
 public:
  Fixture() {
    char dir[] = "/tmp/vovid_bench_XXXXXX";
    if (mkdtemp(dir) == nullptr) abort();
    dir_ = dir;
    image_ = dir_ + "/image.nii.gz";
    noise_ = dir_ + "/noise.nii.gz";
    make_fixture(image_);
    make_fixture(noise_, true);
  }
  ~Fixture() {
    remove(image_.c_str());
    remove(noise_.c_str());
    remove((dir_ + "/saved.nii.gz").c_str());
    rmdir(dir_.c_str());
  }
  const std::string &image() const { return image_; }
  const std::string &noise() const { return noise_; }
  std::string saved() const { return dir_ + "/saved.nii.gz"; }

 private:
  std::string dir_, image_, noise_;
};

Fixture &fixture() {
  static Fixture f;
  return f;
}

void load_image(benchmark::State &state, const std::string &path) {
  for (auto _ : state) {
    Image img;
    Zv_load_nifti(&img.header, &img.volumes, &img.length, img.data.data(), kVolumes, "%s", path.c_str());
    benchmark::DoNotOptimize(img.data[kVolumes - 1][img.length / 2]);
  }
  state.SetBytesProcessed(state.iterations() * int64_t{91 * 109 * 91} * kVolumes * 4);
}

void BM_LoadNifti4D(benchmark::State &state) { load_image(state, fixture().image()); }
BENCHMARK(BM_LoadNifti4D)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LoadNifti4DNoise(benchmark::State &state) { load_image(state, fixture().noise()); }
BENCHMARK(BM_LoadNifti4DNoise)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SaveNifti4D(benchmark::State &state) {
  Image img;
  Zv_load_nifti(&img.header, &img.volumes, &img.length, img.data.data(), kVolumes, "%s", fixture().image().c_str());
  const std::string out = fixture().saved();
  for (auto _ : state)
    Zv_save_nifti(img.header, 0, 0.0f, img.volumes, img.length, img.data.data(), "%s", out.c_str());
  state.SetBytesProcessed(state.iterations() * int64_t{img.length} * img.volumes * 4);
}
BENCHMARK(BM_SaveNifti4D)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SaveNifti4DThreads(benchmark::State &state) {
  Image img;
  Zv_load_nifti(&img.header, &img.volumes, &img.length, img.data.data(), kVolumes, "%s", fixture().image().c_str());
  const std::string out = fixture().saved();
  for (auto _ : state)
    Zv_save_nifti_threads(0, img.header, 0, 0.0f, img.volumes, img.length, img.data.data(), "%s", out.c_str());
  state.SetBytesProcessed(state.iterations() * int64_t{img.length} * img.volumes * 4);
}
BENCHMARK(BM_SaveNifti4DThreads)->Unit(benchmark::kMillisecond)->UseRealTime();

// Median wall-clock seconds of `repeats` runs of fn.
template <typename Fn>
double median_seconds(int repeats, Fn fn) {
  std::vector<double> times;
  for (int r = 0; r < repeats; r++) {
    auto start = std::chrono::steady_clock::now();
    fn();
    times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 3 && (strcmp(argv[1], "make") == 0 || strcmp(argv[1], "make-noise") == 0)) {
    make_fixture(argv[2], strcmp(argv[1], "make-noise") == 0);
    return 0;
  }
  if (argc == 4 && strcmp(argv[1], "load") == 0) {
    printf("%.6f\n", median_seconds(std::max(1, atoi(argv[3])), [&] {
             Image img;
             Zv_load_nifti(&img.header, &img.volumes, &img.length, img.data.data(), kVolumes, "%s", argv[2]);
           }));
    return 0;
  }
  if (argc == 5 && (strcmp(argv[1], "save") == 0 || strcmp(argv[1], "save-threads") == 0)) {
    // "save" compresses on the calling thread, "save-threads" on one thread per core.
    const int threads = strcmp(argv[1], "save") == 0 ? 1 : 0;
    Image img;
    Zv_load_nifti(&img.header, &img.volumes, &img.length, img.data.data(), kVolumes, "%s", argv[2]);
    printf("%.6f\n", median_seconds(std::max(1, atoi(argv[4])), [&] {
             Zv_save_nifti_threads(threads, img.header, 0, 0.0f, img.volumes, img.length, img.data.data(), "%s",
                                   argv[3]);
           }));
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
