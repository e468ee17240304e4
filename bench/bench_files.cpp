// File-system functions: copying in 256 KiB chunks beside the system's cp, and
// listing a large folder by suffix.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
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
