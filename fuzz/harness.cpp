// Fuzz harness: exit, fopen/fclose and gzopen/gzclose are wrapped at link time
// (--wrap) in the fuzz build only. While an input runs, exit jumps back to
// vf::run, and every block allocated and every file opened is recorded, so
// that a fatal report can be undone: the input ends, nothing it left behind
// accumulates over millions of inputs, and a leak on a normal return is still
// a leak for the sanitizer.
#include "harness.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <execinfo.h>
#include <sanitizer/allocator_interface.h>
#include <string>
#include <unistd.h>
#include <zlib.h>

extern "C" {
[[noreturn]] void __real_exit(int status);
FILE *__real_fopen(const char *path, const char *mode);
int __real_fclose(FILE *f);
gzFile __real_gzopen(const char *path, const char *mode);
int __real_gzclose(gzFile f);
}

namespace {

// Live blocks of the running input: an open-addressing table of addresses.
// The hooks run inside the allocator, so nothing here may allocate.
constexpr size_t kSlots = 1 << 18;
constexpr uintptr_t kEmpty = 0, kGone = 1;
uintptr_t g_blocks[kSlots];
uint32_t g_touched[kSlots];  // slots used since the input started
size_t g_touched_count = 0;
bool g_overflow = false;

// Files opened by the running input and not yet closed.
constexpr int kFiles = 256;
FILE *g_files[kFiles];
gzFile g_gzfiles[kFiles];

bool g_running = false;
sigjmp_buf g_return;
int g_status = 0;
char g_folder[256];
long g_returned = 0, g_fatal = 0;

size_t slot_of(uintptr_t p) { return (p >> 4) * 0x9E3779B97F4A7C15ull >> (64 - 18); }

void on_malloc(const volatile void *ptr, size_t) {
  if (!g_running || ptr == nullptr) return;
  uintptr_t p = reinterpret_cast<uintptr_t>(ptr);
  if (g_touched_count > kSlots / 2) {
    g_overflow = true;
    return;
  }
  for (size_t s = slot_of(p);; s = (s + 1) & (kSlots - 1)) {
    if (g_blocks[s] == kEmpty) g_touched[g_touched_count++] = static_cast<uint32_t>(s);
    if (g_blocks[s] == kEmpty || g_blocks[s] == kGone) {
      g_blocks[s] = p;
      return;
    }
  }
}

void on_free(const volatile void *ptr) {
  if (!g_running || ptr == nullptr) return;
  uintptr_t p = reinterpret_cast<uintptr_t>(ptr);
  for (size_t s = slot_of(p); g_blocks[s] != kEmpty; s = (s + 1) & (kSlots - 1)) {
    if (g_blocks[s] == p) {
      g_blocks[s] = kGone;
      return;
    }
  }
}

void forget_blocks() {
  for (size_t k = 0; k < g_touched_count; k++) g_blocks[g_touched[k]] = kEmpty;
  g_touched_count = 0;
  g_overflow = false;
}

// After a fatal report: close what the input opened, then release what it
// allocated (closing first, so that the streams' own blocks go with them).
void undo_input() {
  for (int k = 0; k < kFiles; k++) {
    if (g_files[k] != nullptr) {
      FILE *f = g_files[k];
      g_files[k] = nullptr;
      __real_fclose(f);
    }
    if (g_gzfiles[k] != nullptr) {
      gzFile f = g_gzfiles[k];
      g_gzfiles[k] = nullptr;
      __real_gzclose(f);
    }
  }
  if (!g_overflow) {
    for (size_t k = 0; k < g_touched_count; k++) {
      uintptr_t p = g_blocks[g_touched[k]];
      if (p != kEmpty && p != kGone) free(reinterpret_cast<void *>(p));
    }
  }
}

void report_and_clean_up() {
  fprintf(stderr, "harness: %ld inputs returned, %ld ended by a fatal report\n", g_returned, g_fatal);
  std::string command = std::string("rm -rf '") + g_folder + "'";
  if (system(command.c_str()) != 0) fprintf(stderr, "could not remove %s\n", g_folder);
}

// Blocks the C library allocates once and keeps (the standard streams'
// buffers, the back-trace unwinder, the time zone) are made before any input
// runs, so that no input sees them as its own.
void warm_up() {
  fputs("fuzz harness ready\n", stdout);
  fflush(stdout);
  void *frames[8];
  int count = backtrace(frames, 8);
  free(backtrace_symbols(frames, count));
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  (void)localtime(&now);
  tzset();
}

}  // namespace

extern "C" {

[[noreturn]] void __wrap_exit(int status) {
  if (g_running) {
    g_status = status;
    siglongjmp(g_return, 1);
  }
  __real_exit(status);
}

FILE *__wrap_fopen(const char *path, const char *mode) {
  FILE *f = __real_fopen(path, mode);
  if (g_running && f != nullptr) {
    for (FILE *&slot : g_files) {
      if (slot == nullptr) {
        slot = f;
        break;
      }
    }
  }
  return f;
}

int __wrap_fclose(FILE *f) {
  for (FILE *&slot : g_files)
    if (slot == f) slot = nullptr;
  return __real_fclose(f);
}

gzFile __wrap_gzopen(const char *path, const char *mode) {
  gzFile f = __real_gzopen(path, mode);
  if (g_running && f != nullptr) {
    for (gzFile &slot : g_gzfiles) {
      if (slot == nullptr) {
        slot = f;
        break;
      }
    }
  }
  return f;
}

int __wrap_gzclose(gzFile f) {
  for (gzFile &slot : g_gzfiles)
    if (slot == f) slot = nullptr;
  return __real_gzclose(f);
}

int LLVMFuzzerInitialize(int *, char ***) {
  const char *base = getenv("TMPDIR");
  if (access("/dev/shm", W_OK) == 0) base = "/dev/shm";
  snprintf(g_folder, sizeof g_folder, "%s/vovid_fuzz_XXXXXX", base != nullptr ? base : "/tmp");
  if (mkdtemp(g_folder) == nullptr) {
    perror("mkdtemp");
    abort();
  }
  atexit(report_and_clean_up);
  warm_up();
  __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
  return 0;
}

}  // extern "C"

namespace vf {

bool run(void (*fn)(void *), void *arg) {
  forget_blocks();
  for (FILE *&slot : g_files) slot = nullptr;
  for (gzFile &slot : g_gzfiles) slot = nullptr;
  if (sigsetjmp(g_return, 0) != 0) {
    undo_input();
    g_running = false;
    forget_blocks();
    g_fatal++;
    return false;
  }
  g_running = true;
  fn(arg);
  g_running = false;
  forget_blocks();
  g_returned++;
  return true;
}

std::string path(const char *name) { return std::string(g_folder) + "/" + name; }

void write_file(const std::string &path, const uint8_t *data, size_t size) {
  FILE *f = __real_fopen(path.c_str(), "wb");
  if (f == nullptr || fwrite(data, 1, size, f) != size || __real_fclose(f) != 0) {
    perror(path.c_str());
    abort();
  }
}

void write_gzip(const std::string &path, const uint8_t *data, size_t size) {
  gzFile f = __real_gzopen(path.c_str(), "wb1");
  if (f == nullptr || (size > 0 && gzwrite(f, data, static_cast<unsigned>(size)) != static_cast<int>(size)) ||
      __real_gzclose(f) != Z_OK) {
    perror(path.c_str());
    abort();
  }
}

void write_zlib(const std::string &path, const uint8_t *data, size_t size) {
  uLongf packed_size = compressBound(size);
  std::string packed(packed_size, '\0');
  if (compress2(reinterpret_cast<Bytef *>(&packed[0]), &packed_size, data, size, 1) != Z_OK) abort();
  write_file(path, reinterpret_cast<const uint8_t *>(packed.data()), packed_size);
}

int last_status() { return g_status; }

}  // namespace vf
