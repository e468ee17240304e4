// Loading and saving a 4-D .nii.gz of 20 volumes on the 2 mm grid (72 MB of
// floats): values inside the brain mask, zeros outside, as statistic maps are;
// loading one of noise in every voxel, which hardly compresses; and loading
// the realistic volumes stored uncompressed as scaled 16-bit integers and as
// doubles, where converting to floats is most of the work.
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
#include <cstdint>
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

// The fixture's volumes stored in an uncompressed .nii of another data type:
// int16 (code 4) scaled by 0.01, or float64 (code 64).
void make_stored(const std::string &from, const std::string &path, short datatype) {
  Image img;
  Zv_load_nifti(&img.header, &img.volumes, &img.length, img.data.data(), kVolumes, "%s", from.c_str());
  nifti_1_header h = img.header;
  h.datatype = datatype;
  h.bitpix = datatype == 4 ? 16 : 64;
  h.scl_slope = datatype == 4 ? 0.01f : 1.0f;
  const size_t n = static_cast<size_t>(img.length);
  FILE *f = fopen(path.c_str(), "wb");
  if (f == nullptr) abort();
  const char pad[4] = {};
  bool ok = fwrite(&h, sizeof h, 1, f) == 1 && fwrite(pad, 1, 4, f) == 4;
  std::vector<int16_t> shorts(n);
  std::vector<double> doubles(n);
  for (int v = 0; v < img.volumes && ok; v++) {
    for (size_t i = 0; i < n; i++) {
      shorts[i] = static_cast<int16_t>(std::lround(img.data[v][i] * 100.0f));
      doubles[i] = img.data[v][i];
    }
    ok = datatype == 4 ? fwrite(shorts.data(), 2, n, f) == n : fwrite(doubles.data(), 8, n, f) == n;
  }
  if (fclose(f) != 0 || !ok) abort();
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
    make_stored(image_, shorts(), 4);
    make_stored(image_, doubles(), 64);
  }
  ~Fixture() {
    remove(image_.c_str());
    remove(noise_.c_str());
    remove(shorts().c_str());
    remove(doubles().c_str());
    remove((dir_ + "/saved.nii.gz").c_str());
    rmdir(dir_.c_str());
  }
  const std::string &image() const { return image_; }
  const std::string &noise() const { return noise_; }
  std::string saved() const { return dir_ + "/saved.nii.gz"; }
  std::string shorts() const { return dir_ + "/int16.nii"; }
  std::string doubles() const { return dir_ + "/float64.nii"; }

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

void BM_LoadNifti4DInt16Scaled(benchmark::State &state) { load_image(state, fixture().shorts()); }
BENCHMARK(BM_LoadNifti4DInt16Scaled)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LoadNifti4DFloat64(benchmark::State &state) { load_image(state, fixture().doubles()); }
BENCHMARK(BM_LoadNifti4DFloat64)->Unit(benchmark::kMillisecond)->UseRealTime();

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
