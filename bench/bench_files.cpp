// File-system functions: copying in 256 KiB chunks beside the system's cp,
// saving whole files beside plain writes in place, and listing a large folder
// by suffix.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>
#include <sys/wait.h>
#include <unistd.h>

#include "vovId.h"

namespace {

// A scratch folder for one benchmark, removed afterwards.
struct Scratch {
  std::string path;
  Scratch() {
    char name[] = "/tmp/vovid_bench_XXXXXX";
    path = mkdtemp(name) ? name : "/tmp";
  }
  ~Scratch() {
    const std::string command = "rm -rf '" + path + "'";
    if (system(command.c_str()) != 0) fprintf(stderr, "could not remove %s\n", path.c_str());
  }
  std::string file(const std::string &name) const { return path + "/" + name; }
};

void fill(const std::string &path, size_t bytes) {
  FILE *f = fopen(path.c_str(), "wb");
  std::string block(1 << 20, 'v');
  for (size_t done = 0; done < bytes; done += block.size()) fwrite(block.data(), 1, block.size(), f);
  fclose(f);
}

void BM_ZvCp(benchmark::State &state) {
  Scratch s;
  const size_t bytes = static_cast<size_t>(state.range(0)) << 20;
  fill(s.file("source"), bytes);
  for (auto _ : state) benchmark::DoNotOptimize(Zv_cp(s.file("source").c_str(), "%s", s.file("target").c_str()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_ZvCp)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();

// The system's cp on the same file, started directly (no shell).
void BM_SystemCp(benchmark::State &state) {
  Scratch s;
  const size_t bytes = static_cast<size_t>(state.range(0)) << 20;
  fill(s.file("source"), bytes);
  const std::string source = s.file("source"), target = s.file("target");
  for (auto _ : state) {
    const pid_t child = fork();
    if (child == 0) {
      execl("/bin/cp", "cp", source.c_str(), target.c_str(), static_cast<char *>(nullptr));
      _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_SystemCp)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();

// Zv_save_binary of range(0) MiB of floats, which writes a temporary file and
// renames it over the target: to a new file (range(1) 0) or over the previous
// one (1), which is synchronised to the disk first.
void BM_ZvSaveBinary(benchmark::State &state) {
  Scratch s;
  const int n = static_cast<int>(state.range(0) << 18);
  std::vector<float> values(static_cast<size_t>(n));
  for (int i = 0; i < n; i++) values[static_cast<size_t>(i)] = static_cast<float>(i % 1000) * 0.25f;
  const std::string target = s.file("saved.bin");
  const bool over = state.range(1) != 0;
  for (auto _ : state) {
    if (!over) {
      state.PauseTiming();
      unlink(target.c_str());
      state.ResumeTiming();
    }
    if (Zv_save_binary(values.data(), n, "%s", target.c_str()) != n) state.SkipWithError("the save failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 4 * n);
}
BENCHMARK(BM_ZvSaveBinary)->Args({1, 0})->Args({1, 1})->Args({16, 0})->Args({16, 1})->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The same bytes written in place by stdio (fopen "wb", which truncates a
// previous file, then fwrite and fclose): what a save cost before it replaced
// its file atomically.
void BM_PlainWrite(benchmark::State &state) {
  Scratch s;
  const size_t n = static_cast<size_t>(state.range(0) << 18);
  std::vector<float> values(n);
  for (size_t i = 0; i < n; i++) values[i] = static_cast<float>(i % 1000) * 0.25f;
  const std::string target = s.file("saved.bin");
  const bool over = state.range(1) != 0;
  for (auto _ : state) {
    if (!over) {
      state.PauseTiming();
      unlink(target.c_str());
      state.ResumeTiming();
    }
    FILE *f = fopen(target.c_str(), "wb");
    bool written = f != nullptr && fwrite(values.data(), 4, n, f) == n;
    if (f == nullptr || fclose(f) != 0 || !written) state.SkipWithError("the write failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 4 * n));
}
BENCHMARK(BM_PlainWrite)->Args({1, 0})->Args({1, 1})->Args({16, 0})->Args({16, 1})->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_ZvLs(benchmark::State &state) {
  Scratch s;
  const int n = static_cast<int>(state.range(0));
  for (int i = 0; i < n; ++i) {
    FILE *f = fopen(s.file("volume_" + std::to_string((i * 7919) % n) + (i % 2 ? ".nii" : ".img")).c_str(), "w");
    fclose(f);
  }
  std::string prefix = "volume_", suffix = ".nii";
  char **names = Zv_malloc_pchar(n + 2);
  for (auto _ : state) {
    const int found = Zv_ls(names, s.path.data(), prefix.data(), suffix.data());
    Zv_free_vs_string(found, names);
  }
  free(names);
}
BENCHMARK(BM_ZvLs)->Arg(5000)->Unit(benchmark::kMillisecond);

}  // namespace
