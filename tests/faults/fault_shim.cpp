// A fault-injection shim, preloaded (LD_PRELOAD) into a program under test.
//
// It counts the calls that write, close, synchronise or rename an output
// file (write, pwrite, writev, copy_file_range, the stdio writers, fflush,
// close, fclose, fsync, fdatasync, the rename family and zlib's gzwrite
// family and gzclose) and the calls that allocate memory
// (malloc, calloc, realloc, the aligned allocators and operator new), and
// makes the n-th call of one family fail as a full disk, a lost write or
// exhausted memory would. The writers of the standard streams and of files
// outside one folder are passed through uncounted, so that the program's
// messages still arrive.
//
// Configured by the environment:
//   VOVID_FAULT_CLASS    io or alloc: the family whose n-th call fails
//   VOVID_FAULT_AT       n (from 1); unset or 0 only counts
//   VOVID_FAULT_PERSIST  1: every call of the family from the n-th on fails
//   VOVID_FAULT_ERRNO    ENOSPC, EIO or ENOMEM instead of the default (ENOSPC
//                        for writes and renames, EIO for closes and
//                        synchronisations, ENOMEM for allocations)
//   VOVID_FAULT_DIR      the folder whose files count (canonical path)
//   VOVID_FAULT_LOG      a file that receives "fault NAME N" when a fault is
//                        made and "counts IO ALLOC" when the process exits
//
// The counts are shared by the program and every process it forks (they live
// in a shared mapping made before the program runs, and grow atomically), so
// that the n-th call is the n-th of the whole process tree: a program that
// writes or loads in child processes fails once across all of them. Which
// process makes the n-th call may vary from run to run when several run at
// once. Only each process's main thread counts: what other threads do is not
// ordered with it (the library's threads take their memory from the main
// thread before they start, and a sanitizer's runtime allocates on their
// behalf as they start).
//
// Test infrastructure, not library code. It allocates nothing itself; what
// the dynamic linker allocates while the shim looks up the next definitions
// comes from a static buffer, so a failing allocator can never recurse. The
// markers of a lookup or an allocation in progress are per thread.
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <new>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>
#include <zlib.h>

namespace {

enum Family { kIo = 0, kAlloc = 1 };

struct Config {
  bool ready = false;
  int family = -1;
  long at = 0;
  bool persist = false;
  int error = 0;  // 0: the default of each call
  char dir[4096] = {0};
  size_t dir_length = 0;
  int log = -1;
};

Config config;
// The calls counted so far, per family: in the shared mapping once the shim is
// configured (in this process's own memory should no mapping be had).
long own_counts[2] = {0, 0};
long *counts = own_counts;
// Per thread: inside dlsym (allocations come from the buffer below), inside an
// allocator of this shim (nested allocations pass). Initial-exec: no lookup or
// allocation happens when a thread first touches them.
__thread int resolving __attribute__((tls_model("initial-exec"))) = 0;
__thread int allocating __attribute__((tls_model("initial-exec"))) = 0;

// Memory for the dynamic linker while it resolves the next definitions. Each
// block carries its size in front of it; nothing is ever given back.
alignas(16) unsigned char bootstrap[256 * 1024];
size_t bootstrap_used = 0;

bool in_bootstrap(const void *p) {
  return p >= static_cast<const void *>(bootstrap) && p < static_cast<const void *>(bootstrap + sizeof bootstrap);
}

void *bootstrap_alloc(size_t size) {
  size_t need = ((size + 15) & ~static_cast<size_t>(15)) + 16;
  if (bootstrap_used + need > sizeof bootstrap) return nullptr;
  unsigned char *block = bootstrap + bootstrap_used;
  bootstrap_used += need;
  memcpy(block, &size, sizeof size);
  return block + 16;
}

size_t bootstrap_size(const void *p) {
  size_t size;
  memcpy(&size, static_cast<const unsigned char *>(p) - 16, sizeof size);
  return size;
}

// The next definition of a function (the C library's, or a sanitizer's).
template <typename F>
F next(F &slot, const char *name) {
  if (slot == nullptr) {
    resolving++;
    slot = reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
    resolving--;
    if (slot == nullptr) {
      static const char message[] = "fault shim: a function it wraps cannot be found\n";
      syscall(SYS_write, 2, message, sizeof message - 1);
      _exit(126);
    }
  }
  return slot;
}

// Writes text to the log with the raw system call, past every wrapper.
void log_text(const char *text) {
  if (config.log >= 0) syscall(SYS_write, config.log, text, strlen(text));
}

// Decimal digits of v into buf (room for 24), NUL-terminated.
void put_number(char *buf, long v) {
  char digits[24];
  int n = 0;
  bool negative = v < 0;
  unsigned long u = negative ? 0ul - static_cast<unsigned long>(v) : static_cast<unsigned long>(v);
  do {
    digits[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  int k = 0;
  if (negative) buf[k++] = '-';
  while (n > 0) buf[k++] = digits[--n];
  buf[k] = '\0';
}

// Counts one call of the family (a call of a process's main thread); true
// when this call is to fail.
bool fails(Family family, const char *name) {
  if (!config.ready) return false;
  if (syscall(SYS_gettid) != getpid()) return false;
  long n = __atomic_add_fetch(&counts[family], 1, __ATOMIC_SEQ_CST);
  if (family != config.family || config.at <= 0) return false;
  if (n != config.at && !(config.persist && n > config.at)) return false;
  char number[24];
  put_number(number, n);
  log_text("fault ");
  log_text(name);
  log_text(" ");
  log_text(number);
  log_text("\n");
  return true;
}

int error_or(int fallback) { return config.error != 0 ? config.error : fallback; }

// True when the descriptor names a file inside the watched folder.
bool fd_counts(int fd) {
  if (!config.ready || fd < 0 || config.dir_length == 0) return false;
  char link[40] = "/proc/self/fd/";
  put_number(link + strlen(link), fd);
  char target[4096];
  ssize_t n = readlink(link, target, sizeof target - 1);
  if (n <= static_cast<ssize_t>(config.dir_length)) return false;
  return memcmp(target, config.dir, config.dir_length) == 0 && target[config.dir_length] == '/';
}

bool stream_counts(FILE *stream) { return stream != nullptr && config.ready && fd_counts(fileno(stream)); }

// A failed stdio call leaves the stream's error indicator set, as a real
// failure does, so that ferror sees it afterwards.
void mark_stream_failed(FILE *stream, int error) {
  stream->_flags |= _IO_ERR_SEEN;
  errno = error;
}

// The gzip streams opened on files of the watched folder (zlib does not
// reveal a stream's descriptor).
constexpr int kStreams = 64;
gzFile watched_streams[kStreams];

bool path_counts(const char *path) {
  if (!config.ready || path == nullptr || config.dir_length == 0) return false;
  char absolute[8192];
  if (path[0] == '/') {
    snprintf(absolute, sizeof absolute, "%s", path);
  } else {
    char here[4096];
    if (getcwd(here, sizeof here) == nullptr) return false;
    snprintf(absolute, sizeof absolute, "%s/%s", here, path);
  }
  return strncmp(absolute, config.dir, config.dir_length) == 0 && absolute[config.dir_length] == '/';
}

// The same for a path relative to a folder descriptor (AT_FDCWD: the
// current folder).
bool at_path_counts(int folder, const char *path) {
  if (folder == AT_FDCWD || path == nullptr || path[0] == '/') return path_counts(path);
  if (!config.ready || config.dir_length == 0) return false;
  char link[40] = "/proc/self/fd/";
  put_number(link + strlen(link), folder);
  char where[4096];
  ssize_t n = readlink(link, where, sizeof where - 1);
  if (n <= 0) return false;
  where[n] = '\0';
  char absolute[8192];
  snprintf(absolute, sizeof absolute, "%s/%s", where, path);
  return path_counts(absolute);
}

void watch_stream(gzFile file, bool counts_it) {
  if (file == nullptr || !counts_it) return;
  for (gzFile &slot : watched_streams)
    if (slot == nullptr) {
      slot = file;
      return;
    }
}

bool gz_counts(gzFile file) {
  for (gzFile slot : watched_streams)
    if (slot != nullptr && slot == file) return true;
  return false;
}

void forget_stream(gzFile file) {
  for (gzFile &slot : watched_streams)
    if (slot == file) slot = nullptr;
}

__attribute__((constructor)) void configure() {
  const char *family = getenv("VOVID_FAULT_CLASS");
  if (family != nullptr) config.family = strcmp(family, "io") == 0 ? kIo : strcmp(family, "alloc") == 0 ? kAlloc : -1;
  if (const char *at = getenv("VOVID_FAULT_AT")) config.at = strtol(at, nullptr, 10);
  if (const char *persist = getenv("VOVID_FAULT_PERSIST")) config.persist = strcmp(persist, "1") == 0;
  if (const char *error = getenv("VOVID_FAULT_ERRNO")) {
    if (strcmp(error, "ENOSPC") == 0) config.error = ENOSPC;
    if (strcmp(error, "EIO") == 0) config.error = EIO;
    if (strcmp(error, "ENOMEM") == 0) config.error = ENOMEM;
  }
  if (const char *dir = getenv("VOVID_FAULT_DIR")) {
    snprintf(config.dir, sizeof config.dir, "%s", dir);
    config.dir_length = strlen(config.dir);
    while (config.dir_length > 1 && config.dir[config.dir_length - 1] == '/') config.dir[--config.dir_length] = '\0';
  }
  if (const char *log = getenv("VOVID_FAULT_LOG"))
    config.log = static_cast<int>(syscall(SYS_open, log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  // The raw system call: no sanitizer's interceptor runs before its runtime is ready.
  long shared = syscall(SYS_mmap, nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared != -1) counts = reinterpret_cast<long *>(shared);
  config.ready = true;
}

__attribute__((destructor)) void report() {
  char io[24], alloc[24];
  put_number(io, __atomic_load_n(&counts[kIo], __ATOMIC_SEQ_CST));
  put_number(alloc, __atomic_load_n(&counts[kAlloc], __ATOMIC_SEQ_CST));
  log_text("counts ");
  log_text(io);
  log_text(" ");
  log_text(alloc);
  log_text("\n");
}

// Slots for the next definitions.
using write_t = ssize_t (*)(int, const void *, size_t);
using pwrite_t = ssize_t (*)(int, const void *, size_t, off_t);
using writev_t = ssize_t (*)(int, const struct iovec *, int);
using copy_t = ssize_t (*)(int, off_t *, int, off_t *, size_t, unsigned);
using close_t = int (*)(int);
using fsync_t = int (*)(int);
using rename_t = int (*)(const char *, const char *);
using renameat_t = int (*)(int, const char *, int, const char *);
using renameat2_t = int (*)(int, const char *, int, const char *, unsigned);
using fwrite_t = size_t (*)(const void *, size_t, size_t, FILE *);
using fputs_t = int (*)(const char *, FILE *);
using fputc_t = int (*)(int, FILE *);
using vfprintf_t = int (*)(FILE *, const char *, va_list);
using vfprintf_chk_t = int (*)(FILE *, int, const char *, va_list);
using fflush_t = int (*)(FILE *);
using fclose_t = int (*)(FILE *);
using gzopen_t = gzFile (*)(const char *, const char *);
using gzdopen_t = gzFile (*)(int, const char *);
using gzwrite_t = int (*)(gzFile, voidpc, unsigned);
using gzfwrite_t = z_size_t (*)(voidpc, z_size_t, z_size_t, gzFile);
using gzputs_t = int (*)(gzFile, const char *);
using gzputc_t = int (*)(gzFile, int);
using gzvprintf_t = int (*)(gzFile, const char *, va_list);
using gzflush_t = int (*)(gzFile, int);
using gzclose_t = int (*)(gzFile);
using malloc_t = void *(*)(size_t);
using calloc_t = void *(*)(size_t, size_t);
using realloc_t = void *(*)(void *, size_t);
using free_t = void (*)(void *);
using memalign_t = void *(*)(size_t, size_t);
using posix_memalign_t = int (*)(void **, size_t, size_t);
using new_t = void *(*)(size_t);
using new_nothrow_t = void *(*)(size_t, const std::nothrow_t &);

write_t next_write;
pwrite_t next_pwrite, next_pwrite64;
writev_t next_writev;
copy_t next_copy_file_range;
close_t next_close;
fsync_t next_fsync, next_fdatasync;
rename_t next_rename;
renameat_t next_renameat;
renameat2_t next_renameat2;
fwrite_t next_fwrite, next_fwrite_unlocked;
fputs_t next_fputs, next_fputs_unlocked;
fputc_t next_fputc, next_putc, next_fputc_unlocked, next_putc_unlocked;
vfprintf_t next_vfprintf;
vfprintf_chk_t next_vfprintf_chk;
fflush_t next_fflush, next_fflush_unlocked;
fclose_t next_fclose;
gzopen_t next_gzopen, next_gzopen64;
gzdopen_t next_gzdopen;
gzwrite_t next_gzwrite;
gzfwrite_t next_gzfwrite;
gzputs_t next_gzputs;
gzputc_t next_gzputc;
gzvprintf_t next_gzvprintf;
gzflush_t next_gzflush;
gzclose_t next_gzclose, next_gzclose_w;
malloc_t next_malloc;
calloc_t next_calloc;
realloc_t next_realloc;
free_t next_free;
memalign_t next_memalign, next_aligned_alloc;
posix_memalign_t next_posix_memalign;
new_t next_new, next_new_array;
new_nothrow_t next_new_nothrow, next_new_array_nothrow;

// The dynamic linker keeps blocks for the libraries it loads. A leak checker
// recognises them by their caller, which is now this shim: they are pointed
// out to it (when there is one) as blocks that are not leaks.
uintptr_t linker_start = 0, linker_end = 0;
void (*ignore_block)(const void *) = nullptr;

int find_linker(dl_phdr_info *info, size_t, void *) {
  if (info->dlpi_name == nullptr || strstr(info->dlpi_name, "ld-linux") == nullptr) return 0;
  for (int i = 0; i < info->dlpi_phnum; i++) {
    const ElfW(Phdr) &segment = info->dlpi_phdr[i];
    if (segment.p_type != PT_LOAD) continue;
    uintptr_t start = info->dlpi_addr + segment.p_vaddr, end = start + segment.p_memsz;
    if (linker_start == 0 || start < linker_start) linker_start = start;
    if (end > linker_end) linker_end = end;
  }
  return 1;
}

void *from_caller(void *block, void *caller) {
  uintptr_t at = reinterpret_cast<uintptr_t>(caller);
  if (block != nullptr && ignore_block != nullptr && at >= linker_start && at < linker_end) ignore_block(block);
  return block;
}

// The allocators are looked up before the program runs, so that no lookup
// happens in the middle of one of its allocations.
__attribute__((constructor)) void look_up_allocators() {
  next(next_malloc, "malloc");
  next(next_calloc, "calloc");
  next(next_realloc, "realloc");
  next(next_free, "free");
  resolving++;
  ignore_block = reinterpret_cast<void (*)(const void *)>(dlsym(RTLD_DEFAULT, "__lsan_ignore_object"));
  resolving--;
  dl_iterate_phdr(find_linker, nullptr);
}

// Marks the shim's own allocators for the allocations nested inside them.
struct Nested {
  Nested() { allocating++; }
  ~Nested() { allocating--; }
};

bool alloc_fails(const char *name) { return allocating == 0 && fails(kAlloc, name); }

// memalign and aligned_alloc: null with ENOMEM where the fault is made.
void *aligned_block(memalign_t &slot, const char *name, size_t alignment, size_t size) {
  if (alloc_fails(name)) {
    errno = ENOMEM;
    return nullptr;
  }
  Nested nested;
  return next(slot, name)(alignment, size);
}

// The common shapes of the writers.
template <typename F>
size_t stream_fwrite(F &slot, const char *name, const void *data, size_t size, size_t count, FILE *stream) {
  if (stream_counts(stream) && fails(kIo, name)) {
    mark_stream_failed(stream, error_or(ENOSPC));
    return 0;
  }
  return next(slot, name)(data, size, count, stream);
}

int stream_fputc(fputc_t &slot, const char *name, int c, FILE *stream) {
  if (stream_counts(stream) && fails(kIo, name)) {
    mark_stream_failed(stream, error_or(ENOSPC));
    return EOF;
  }
  return next(slot, name)(c, stream);
}

int stream_fputs(fputs_t &slot, const char *name, const char *text, FILE *stream) {
  if (stream_counts(stream) && fails(kIo, name)) {
    mark_stream_failed(stream, error_or(ENOSPC));
    return EOF;
  }
  return next(slot, name)(text, stream);
}

int stream_vfprintf(const char *name, FILE *stream, const char *format, va_list ap) {
  if (stream_counts(stream) && fails(kIo, name)) {
    mark_stream_failed(stream, error_or(ENOSPC));
    return -1;
  }
  return next(next_vfprintf, "vfprintf")(stream, format, ap);
}

int stream_vfprintf_chk(const char *name, FILE *stream, int flag, const char *format, va_list ap) {
  if (stream_counts(stream) && fails(kIo, name)) {
    mark_stream_failed(stream, error_or(ENOSPC));
    return -1;
  }
  return next(next_vfprintf_chk, "__vfprintf_chk")(stream, flag, format, ap);
}

int stream_fflush(fflush_t &slot, const char *name, FILE *stream) {
  if (stream_counts(stream) && fails(kIo, name)) {
    next(slot, name)(stream);
    mark_stream_failed(stream, error_or(EIO));
    return EOF;
  }
  return next(slot, name)(stream);
}

ssize_t fd_pwrite(pwrite_t &slot, const char *name, int fd, const void *data, size_t n, off_t offset) {
  if (fd_counts(fd) && fails(kIo, name)) {
    errno = error_or(ENOSPC);
    return -1;
  }
  return next(slot, name)(fd, data, n, offset);
}

int gz_close(gzclose_t &slot, const char *name, gzFile file) {
  bool counted = gz_counts(file);
  forget_stream(file);
  bool fail = counted && fails(kIo, name);
  int result = next(slot, name)(file);
  if (fail) {
    errno = error_or(EIO);
    return Z_ERRNO;
  }
  return result;
}

}  // namespace

extern "C" {

// --- Writes and closes of descriptors -------------------------------------

ssize_t write(int fd, const void *data, size_t n) {
  if (fd_counts(fd) && fails(kIo, "write")) {
    errno = error_or(ENOSPC);
    return -1;
  }
  return next(next_write, "write")(fd, data, n);
}

ssize_t pwrite(int fd, const void *data, size_t n, off_t offset) {
  return fd_pwrite(next_pwrite, "pwrite", fd, data, n, offset);
}

ssize_t pwrite64(int fd, const void *data, size_t n, off_t offset) {
  return fd_pwrite(next_pwrite64, "pwrite64", fd, data, n, offset);
}

ssize_t writev(int fd, const struct iovec *parts, int count) {
  if (fd_counts(fd) && fails(kIo, "writev")) {
    errno = error_or(ENOSPC);
    return -1;
  }
  return next(next_writev, "writev")(fd, parts, count);
}

ssize_t copy_file_range(int in, off_t *in_offset, int out, off_t *out_offset, size_t n, unsigned flags) {
  if (fd_counts(out) && fails(kIo, "copy_file_range")) {
    errno = error_or(ENOSPC);
    return -1;
  }
  return next(next_copy_file_range, "copy_file_range")(in, in_offset, out, out_offset, n, flags);
}

// A failing close still releases the descriptor, as the kernel does; only
// the report of the write-back is lost. Descriptors open for reading only
// (a folder being listed, say) have nothing to write back: their closes are
// not counted.
int close(int fd) {
  bool fail = fd_counts(fd) && (fcntl(fd, F_GETFL) & O_ACCMODE) != O_RDONLY && fails(kIo, "close");
  int result = next(next_close, "close")(fd);
  if (fail) {
    errno = error_or(EIO);
    return -1;
  }
  return result;
}

// A failing fsync reports a write-back that was lost (EIO).
int fsync(int fd) {
  if (fd_counts(fd) && fails(kIo, "fsync")) {
    errno = error_or(EIO);
    return -1;
  }
  return next(next_fsync, "fsync")(fd);
}

int fdatasync(int fd) {
  if (fd_counts(fd) && fails(kIo, "fdatasync")) {
    errno = error_or(EIO);
    return -1;
  }
  return next(next_fdatasync, "fdatasync")(fd);
}

// A rename counts when it gives a name in the watched folder; a failing one
// changes nothing, as when the folder cannot grow (ENOSPC).
int rename(const char *from, const char *to) {
  if (path_counts(to) && fails(kIo, "rename")) {
    errno = error_or(ENOSPC);
    return -1;
  }
  return next(next_rename, "rename")(from, to);
}

int renameat(int from_folder, const char *from, int to_folder, const char *to) {
  if (at_path_counts(to_folder, to) && fails(kIo, "renameat")) {
    errno = error_or(ENOSPC);
    return -1;
  }
  return next(next_renameat, "renameat")(from_folder, from, to_folder, to);
}

int renameat2(int from_folder, const char *from, int to_folder, const char *to, unsigned flags) {
  if (at_path_counts(to_folder, to) && fails(kIo, "renameat2")) {
    errno = error_or(ENOSPC);
    return -1;
  }
  return next(next_renameat2, "renameat2")(from_folder, from, to_folder, to, flags);
}

// --- Buffered streams ------------------------------------------------------

size_t fwrite(const void *data, size_t size, size_t count, FILE *stream) {
  return stream_fwrite(next_fwrite, "fwrite", data, size, count, stream);
}

size_t fwrite_unlocked(const void *data, size_t size, size_t count, FILE *stream) {
  return stream_fwrite(next_fwrite_unlocked, "fwrite_unlocked", data, size, count, stream);
}

int fputs(const char *text, FILE *stream) { return stream_fputs(next_fputs, "fputs", text, stream); }

int fputs_unlocked(const char *text, FILE *stream) {
  return stream_fputs(next_fputs_unlocked, "fputs_unlocked", text, stream);
}

int fputc(int c, FILE *stream) { return stream_fputc(next_fputc, "fputc", c, stream); }
int putc(int c, FILE *stream) { return stream_fputc(next_putc, "putc", c, stream); }
int fputc_unlocked(int c, FILE *stream) { return stream_fputc(next_fputc_unlocked, "fputc_unlocked", c, stream); }
int putc_unlocked(int c, FILE *stream) { return stream_fputc(next_putc_unlocked, "putc_unlocked", c, stream); }

int fprintf(FILE *stream, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  int result = stream_vfprintf("fprintf", stream, format, ap);
  va_end(ap);
  return result;
}

int vfprintf(FILE *stream, const char *format, va_list ap) { return stream_vfprintf("vfprintf", stream, format, ap); }

int __fprintf_chk(FILE *stream, int flag, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  int result = stream_vfprintf_chk("__fprintf_chk", stream, flag, format, ap);
  va_end(ap);
  return result;
}

int __vfprintf_chk(FILE *stream, int flag, const char *format, va_list ap) {
  return stream_vfprintf_chk("__vfprintf_chk", stream, flag, format, ap);
}

int fflush(FILE *stream) { return stream_fflush(next_fflush, "fflush", stream); }
int fflush_unlocked(FILE *stream) { return stream_fflush(next_fflush_unlocked, "fflush_unlocked", stream); }

// A failing fclose still closes the stream (its buffer is written out); the
// caller is told the write-back was lost.
int fclose(FILE *stream) {
  bool fail = stream_counts(stream) && fails(kIo, "fclose");
  int result = next(next_fclose, "fclose")(stream);
  if (fail) {
    errno = error_or(EIO);
    return EOF;
  }
  return result;
}

// --- zlib's gzip streams ---------------------------------------------------

gzFile gzopen(const char *path, const char *mode) {
  gzFile file = next(next_gzopen, "gzopen")(path, mode);
  watch_stream(file, path_counts(path));
  return file;
}

gzFile gzopen64(const char *path, const char *mode) {
  gzFile file = next(next_gzopen64, "gzopen64")(path, mode);
  watch_stream(file, path_counts(path));
  return file;
}

gzFile gzdopen(int fd, const char *mode) {
  bool counts_it = fd_counts(fd);
  gzFile file = next(next_gzdopen, "gzdopen")(fd, mode);
  watch_stream(file, counts_it);
  return file;
}

int gzwrite(gzFile file, voidpc data, unsigned n) {
  if (gz_counts(file) && fails(kIo, "gzwrite")) {
    errno = error_or(ENOSPC);
    return 0;
  }
  return next(next_gzwrite, "gzwrite")(file, data, n);
}

z_size_t gzfwrite(voidpc data, z_size_t size, z_size_t count, gzFile file) {
  if (gz_counts(file) && fails(kIo, "gzfwrite")) {
    errno = error_or(ENOSPC);
    return 0;
  }
  return next(next_gzfwrite, "gzfwrite")(data, size, count, file);
}

int gzputs(gzFile file, const char *text) {
  if (gz_counts(file) && fails(kIo, "gzputs")) {
    errno = error_or(ENOSPC);
    return -1;
  }
  return next(next_gzputs, "gzputs")(file, text);
}

int gzputc(gzFile file, int c) {
  if (gz_counts(file) && fails(kIo, "gzputc")) {
    errno = error_or(ENOSPC);
    return -1;
  }
  return next(next_gzputc, "gzputc")(file, c);
}

int gzvprintf(gzFile file, const char *format, va_list ap) {
  if (gz_counts(file) && fails(kIo, "gzvprintf")) {
    errno = error_or(ENOSPC);
    return Z_ERRNO;
  }
  return next(next_gzvprintf, "gzvprintf")(file, format, ap);
}

int gzprintf(gzFile file, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  int result;
  if (gz_counts(file) && fails(kIo, "gzprintf")) {
    errno = error_or(ENOSPC);
    result = Z_ERRNO;
  } else {
    result = next(next_gzvprintf, "gzvprintf")(file, format, ap);
  }
  va_end(ap);
  return result;
}

int gzflush(gzFile file, int flush) {
  if (gz_counts(file) && fails(kIo, "gzflush")) {
    errno = error_or(ENOSPC);
    return Z_ERRNO;
  }
  return next(next_gzflush, "gzflush")(file, flush);
}

int gzclose(gzFile file) { return gz_close(next_gzclose, "gzclose", file); }
int gzclose_w(gzFile file) { return gz_close(next_gzclose_w, "gzclose_w", file); }

// --- Allocation --------------------------------------------------------------

void *malloc(size_t size) {
  if (resolving > 0) return bootstrap_alloc(size);
  if (alloc_fails("malloc")) {
    errno = ENOMEM;
    return nullptr;
  }
  Nested nested;
  return from_caller(next(next_malloc, "malloc")(size), __builtin_return_address(0));
}

void *calloc(size_t count, size_t size) {
  if (resolving > 0) return bootstrap_alloc(count * size);  // static memory starts zeroed
  if (alloc_fails("calloc")) {
    errno = ENOMEM;
    return nullptr;
  }
  Nested nested;
  return from_caller(next(next_calloc, "calloc")(count, size), __builtin_return_address(0));
}

void *realloc(void *block, size_t size) {
  if (resolving > 0) {
    void *moved = bootstrap_alloc(size);
    if (moved != nullptr && block != nullptr) {
      size_t old = bootstrap_size(block);
      memcpy(moved, block, old < size ? old : size);
    }
    return moved;
  }
  if (alloc_fails("realloc")) {
    errno = ENOMEM;
    return nullptr;
  }
  Nested nested;
  if (in_bootstrap(block)) {
    void *moved = next(next_malloc, "malloc")(size);
    if (moved != nullptr) {
      size_t old = bootstrap_size(block);
      memcpy(moved, block, old < size ? old : size);
    }
    return moved;
  }
  return from_caller(next(next_realloc, "realloc")(block, size), __builtin_return_address(0));
}

void free(void *block) {
  if (block == nullptr || in_bootstrap(block)) return;
  // While free itself is being looked up, what the linker releases is left
  // alone rather than sent back into the lookup.
  if (next_free == nullptr && resolving > 0) return;
  next(next_free, "free")(block);
}

void *memalign(size_t alignment, size_t size) { return aligned_block(next_memalign, "memalign", alignment, size); }

void *aligned_alloc(size_t alignment, size_t size) {
  return aligned_block(next_aligned_alloc, "aligned_alloc", alignment, size);
}

int posix_memalign(void **out, size_t alignment, size_t size) {
  if (alloc_fails("posix_memalign")) return ENOMEM;
  Nested nested;
  return next(next_posix_memalign, "posix_memalign")(out, alignment, size);
}

}  // extern "C"

// A failed operator new does what the C++ library's does when memory runs
// out: it calls the program's new handler, if there is one, and tries again;
// without one, the throwing forms throw std::bad_alloc and the others return
// null.
template <typename Next>
void *new_or_handler(Next &slot, const char *symbol, const char *name, size_t size) {
  for (;;) {
    if (!alloc_fails(name)) {
      Nested nested;
      return next(slot, symbol)(size);
    }
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

template <typename Next>
void *new_nothrow_or_handler(Next &slot, const char *symbol, const char *name, size_t size,
                             const std::nothrow_t &tag) noexcept {
  for (;;) {
    if (!alloc_fails(name)) {
      Nested nested;
      return next(slot, symbol)(size, tag);
    }
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) return nullptr;
    try {
      handler();
    } catch (const std::bad_alloc &) {
      return nullptr;
    }
  }
}

void *operator new(size_t size) { return new_or_handler(next_new, "_Znwm", "operator new", size); }

void *operator new[](size_t size) { return new_or_handler(next_new_array, "_Znam", "operator new[]", size); }

void *operator new(size_t size, const std::nothrow_t &tag) noexcept {
  return new_nothrow_or_handler(next_new_nothrow, "_ZnwmRKSt9nothrow_t", "operator new", size, tag);
}

void *operator new[](size_t size, const std::nothrow_t &tag) noexcept {
  return new_nothrow_or_handler(next_new_array_nothrow, "_ZnamRKSt9nothrow_t", "operator new[]", size, tag);
}
