// Files: opening by printf-style path, float-array files, directories,
// copying, moving and paths.
#include "vovId_private.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

bool Zv_file_exists(const char *fmt, ...) {
  ZV_FORMAT(path, fmt);
  return access(path, F_OK) == 0;
}

FILE *Zv_openr(const char *fmt, ...) {
  ZV_FORMAT(path, fmt);
  return fopen(path, "r");
}

namespace {

// An opener's fatal failure: the allocators' message when the stream itself
// could not be allocated, else the opener's own message about the path.
[[noreturn]] void open_failed(const char *message, const char *path) {
  if (errno == ENOMEM) innerZv_no_memory();
  Zv_error(message, path);
}

}  // namespace

FILE *Zv_openr_or_die(const char *fmt, ...) {
  ZV_FORMAT(path, fmt);
  FILE *f = fopen(path, "r");
  if (f == nullptr) open_failed("File '%s' not found", path);
  return f;
}

gzFile Zv_openr_gz_or_die(const char *fmt, ...) {
  ZV_FORMAT(path, fmt);
  errno = 0;
  gzFile f = gzopen(path, "rb");
  if (f == nullptr) open_failed("Compressed file '%s' not found", path);
  return f;
}

FILE *Zv_openw(const char *fmt, ...) {
  ZV_FORMAT(path, fmt);
  return fopen(path, "w");
}

FILE *Zv_openw_or_die(const char *fmt, ...) {
  ZV_FORMAT(path, fmt);
  FILE *f = fopen(path, "w");
  if (f == nullptr) open_failed("File '%s' not writable", path);
  return f;
}

gzFile Zv_openw_gz_or_die(char c, const char *fmt, ...) {
  ZV_FORMAT(path, fmt);
  char mode[5];
  snprintf(mode, sizeof mode, "wb9%c", c);
  errno = 0;
  gzFile f = gzopen(path, mode);
  if (f == nullptr) open_failed("Compressed file '%s' not writable", path);
  return f;
}

FILE *Zv_opena(const char *fmt, ...) {
  ZV_FORMAT(path, fmt);
  return fopen(path, "a");
}

FILE *Zv_opena_or_die(const char *fmt, ...) {
  ZV_FORMAT(path, fmt);
  FILE *f = fopen(path, "a");
  if (f == nullptr) open_failed("File '%s' not writable", path);
  return f;
}

// ---------------------------------------------------------------------------
// Float-array files and packing under a mask
// ---------------------------------------------------------------------------

namespace {

// Values gathered on the stack before each write of a masked save.
constexpr int kBlock = 16384;

// Opens a new file for a save of path, replacing it atomically: null when
// it cannot be made (nothing is left then).
FILE *open_save(const char *path, Zv_replacement **r) {
  *r = Zv_replace_begin(path);
  if (*r == nullptr) return nullptr;
  FILE *f = Zv_replace_fopen(*r, "wb");
  if (f == nullptr) Zv_replace_cancel(*r);
  return f;
}

// Closes a file being saved: result when every write and the close
// succeeded and the file took its name; otherwise -1, the previous file as it
// was and nothing new left.
int finish_save(FILE *f, bool written, Zv_replacement *r, int result) {
  bool closed = fclose(f) == 0;
  if (!(written && closed)) {
    Zv_replace_cancel(r);
    return -1;
  }
  return Zv_replace_commit(r) == 0 ? result : -1;
}

}  // namespace

int Zv_save_binary(float *data, float *mask, int n, const char *fmt, ...) {
  ZV_FORMAT(path, fmt);
  Zv_replacement *r;
  FILE *f = open_save(path, &r);
  if (f == nullptr) return -1;
  float block[kBlock];
  int filled = 0, count = 0;
  bool written = true;
  for (int i = 0; i < n && written; i++) {
    // Branch-free gathering: the slot is overwritten unless the voxel is inside.
    block[filled] = data[i];
    filled += innerZv_in_mask(mask[i]);
    if (filled == kBlock) {
      written = fwrite(block, sizeof *block, kBlock, f) == kBlock;
      count += filled;
      filled = 0;
    }
  }
  if (written && filled > 0) written = fwrite(block, sizeof *block, filled, f) == static_cast<size_t>(filled);
  return finish_save(f, written, r, count + filled);
}

int Zv_save_binary(float *data, int n, const char *fmt, ...) {
  ZV_FORMAT(path, fmt);
  Zv_replacement *r;
  FILE *f = open_save(path, &r);
  if (f == nullptr) return -1;
  if (n <= 0) return finish_save(f, true, r, 0);
  bool written = fwrite(data, sizeof *data, static_cast<size_t>(n), f) == static_cast<size_t>(n);
  return finish_save(f, written, r, n);
}

int Zv_save_binary_Z(float *data, int n, const char *fmt, ...) {
  ZV_FORMAT(path, fmt);
  uLong bytes = n > 0 ? 4 * static_cast<uLong>(n) : 0;
  Bytef *packed = static_cast<Bytef *>(malloc(bytes > 0 ? bytes : 1));
  if (packed == nullptr) return -2;
  uLongf size = bytes;
  // The room is the data's own size: a stream that would be longer fails here.
  if (compress2(packed, &size, reinterpret_cast<const Bytef *>(data), bytes, 9) != Z_OK || size > INT_MAX) {
    free(packed);
    return -2;
  }
  Zv_replacement *r;
  FILE *f = open_save(path, &r);
  if (f == nullptr) {
    free(packed);
    return -1;
  }
  bool written = fwrite(packed, 1, size, f) == size;
  free(packed);
  return finish_save(f, written, r, static_cast<int>(size));
}

int Zv_load_binary(float **out, int n, const char *fmt, ...) {
  ZV_FORMAT(path, fmt);
  FILE *f = fopen(path, "rb");
  if (f == nullptr) return -1;
  size_t count = n > 0 ? static_cast<size_t>(n) : 0;
  float *values = static_cast<float *>(calloc(count > 0 ? count : 1, sizeof(float)));
  if (values == nullptr) {
    fclose(f);
    *out = nullptr;
    return -2;
  }
  size_t got = fread(values, sizeof(float), count, f);
  // A read error (a folder, a failing device) is not the end of the file.
  bool unreadable = ferror(f) != 0;
  fclose(f);
  if (unreadable) {
    free(values);
    return -1;
  }
  // A trailing piece shorter than a value is not one: its slot stays 0.
  if (got < count) values[got] = 0.0f;
  *out = values;
  return static_cast<int>(got);
}

int Zv_load_binary_Z(float **out, int n, const char *fmt, ...) {
  ZV_FORMAT(path, fmt);
  FILE *f = fopen(path, "rb");
  if (f == nullptr) return -1;
  size_t capacity = n > 0 ? 4 * static_cast<size_t>(n) : 0;
  Bytef *packed = static_cast<Bytef *>(malloc(capacity > 0 ? capacity : 1));
  if (packed == nullptr) {
    fclose(f);
    return -2;
  }
  // A file longer than the capacity is cut there.
  size_t got = fread(packed, 1, capacity, f);
  fclose(f);
  printf("loadLength %d\n", static_cast<int>(got));
  if (out == nullptr) {
    free(packed);
    return -3;
  }
  // A null array goes to zlib like any other: it refuses a null destination
  // as a stream error, and never writes to it when no room is asked for.
  uLongf size = capacity;
  int result = uncompress(reinterpret_cast<Bytef *>(*out), &size, packed, got);
  free(packed);
  switch (result) {
    case Z_OK: return static_cast<int>(size / 4);
    case Z_MEM_ERROR: printf("Z_MEM_ERROR\n"); break;
    case Z_BUF_ERROR: printf("Z_BUF_ERROR\n"); break;
    case Z_DATA_ERROR: printf("Z_DATA_ERROR\n"); break;
    default: break;
  }
  return -4;
}

int Zv_binary_to_nifti(float *packed, float **out, float *mask, int n) {
  float *volume = Zv_calloc_float(n > 0 ? n : 0);
  *out = volume;
  int c = 0;
  for (int j = 0; j < n; j++)
    if (innerZv_in_mask(mask[j])) volume[j] = packed[c++];
  return c;
}

int Zv_nifti_to_binary(float **volumes, int n, float *mask, float **out) {
  float *packed = Zv_malloc_float(n > 0 ? n : 0);
  *out = packed;
  const float *volume = n > 0 ? volumes[0] : nullptr;
  int k = 0;
  for (int j = 0; j < n; j++) {
    // Branch-free: the slot is overwritten unless the voxel is inside.
    packed[k] = volume[j];
    k += innerZv_in_mask(mask[j]);
  }
  return k;
}

// ---------------------------------------------------------------------------
// Directories, copying, moving and paths
// ---------------------------------------------------------------------------

namespace {

constexpr size_t kPathsCopyChunk = 262144;

}  // namespace

int Zv_chdir(const char *fmt, ...) {
  ZV_FORMAT(path, fmt);
  return chdir(path);
}

int Zv_chdir_or_die(const char *fmt, ...) {
  ZV_FORMAT(path, fmt);
  if (chdir(path) != 0) Zv_error("Folder '%s' not found", path);
  return 0;
}

int Zv_mkdir(const char *fmt, ...) {
  ZV_FORMAT(path, fmt);
  return mkdir(path, 0755);
}

int Zv_dir_exists(const char *fmt, ...) {
  ZV_FORMAT(path, fmt);
  DIR *dir = opendir(path);
  if (dir == nullptr) return 0;
  closedir(dir);
  return 1;
}

void Zv_getdir(char *dst) {
  if (getcwd(dst, ZV_TEXT_SIZE) == nullptr) dst[0] = '\0';
}

void Zv_getprogdir(char *dst, char *argv0) {
  printf("getprogdir entry argv %s\n", argv0);
  Zv_init(argv0);
  char here[ZV_TEXT_SIZE];
  Zv_getdir(here);
  Zv_chdir_or_die("%s/../..", get_zvs_programdir());
  Zv_getdir(dst);
  Zv_chdir_or_die("%s", here);
  printf("getprogdir exit pdir %s\n", dst);
}

int Zv_cp(const char *from, const char *fmt, ...) {
  ZV_FORMAT(target, fmt);
  FILE *in = fopen(from, "rb");
  if (in == nullptr) open_failed("Copy: source file '%s' not found", from);
  // Opening the target truncates it: a file copied onto itself would be lost.
  struct stat source_stat, target_stat;
  if (fstat(fileno(in), &source_stat) == 0 && stat(target, &target_stat) == 0 &&
      source_stat.st_dev == target_stat.st_dev && source_stat.st_ino == target_stat.st_ino) {
    fclose(in);
    return 0;
  }
  // The copy replaces the target only once it is whole.
  Zv_replacement *r;
  FILE *out = open_save(target, &r);
  if (out == nullptr) {
    int error = errno;
    fclose(in);
    errno = error;
    if (errno == ENOMEM) innerZv_no_memory();
    Zv_error("Copy: target file '%s' not writable (%s)", target, strerror(errno));
  }
  // Chunks are handed to the kernel to copy, without passing through this
  // process, where the file systems allow it; otherwise read and written here.
  bool failed = false;
  bool in_kernel = true;
  off_t copied = 0;
  ssize_t moved;
  while ((moved = copy_file_range(fileno(in), nullptr, fileno(out), nullptr, kPathsCopyChunk, 0)) > 0)
    copied += moved;
  if (moved < 0) {
    // Only a refusal before the first byte may fall back; later errors end the
    // copy. Sandboxes refuse the call with EPERM, some file systems and
    // descriptor kinds with EBADF, ETXTBSY or ENOTTY.
    const bool unsupported = errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP ||
                             errno == EPERM || errno == EBADF || errno == ETXTBSY || errno == ENOTTY;
    if (unsupported && copied == 0)
      in_kernel = false;
    else
      failed = true;
  }
  if (!in_kernel) {
    // The new file exists by now: without memory it is removed before the end.
    char *chunk = static_cast<char *>(malloc(kPathsCopyChunk));
    if (chunk == nullptr) {
      fclose(in);
      fclose(out);
      Zv_replace_cancel(r);
      innerZv_no_memory();
    }
    size_t got;
    while ((got = fread(chunk, 1, kPathsCopyChunk, in)) > 0) {
      if (fwrite(chunk, 1, got, out) != got) {
        failed = true;
        break;
      }
    }
    if (ferror(in)) failed = true;
    free(chunk);
  }
  fclose(in);
  return finish_save(out, !failed, r, 0);
}

int Zv_mv(const char *from, const char *to) {
  // Built without a fixed bound, so long paths cannot overrun it; "--" keeps a
  // leading hyphen from reading as an option.
  char *quoted_from = innerZv_shell_quote(from);
  char *quoted_to = innerZv_shell_quote(to);
  std::string command = innerZv_or_no_memory([&] { return std::string("mv -- ") + quoted_from + " " + quoted_to; });
  free(quoted_from);
  free(quoted_to);
  return system(command.c_str());
}

int Zv_rm(const char *fmt, ...) {
  ZV_FORMAT(path, fmt);
  return remove(path);
}

int Zv_chmod_x(const char *fmt, ...) {
  ZV_FORMAT(path, fmt);
  return chmod(path, 0755);
}

int Zv_file_is_writable(char *fmt, ...) {
  ZV_FORMAT(path, fmt);
  // As fopen's "a" would open it, but without waiting: a FIFO that nobody
  // reads fails at once (ENXIO) instead of blocking.
  int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK | O_CLOEXEC, 0666);
  if (fd < 0) return 0;
  close(fd);
  return 1;
}

int Zv_file_exists_2(char *folder, char *name) {
  char joined[ZV_TEXT_SIZE];
  innerZv_format(joined, "%s%s", folder, name);
  char dir_part[ZV_TEXT_SIZE];
  char name_part[ZV_TEXT_SIZE];
  Zv_explode_path(joined, dir_part, name_part);
  DIR *dir = opendir(dir_part);
  if (dir == nullptr) return 0;
  int found = 0;
  while (const dirent *entry = readdir(dir)) {
    if (strcmp(entry->d_name, name_part) == 0) {
      found = 1;
      break;
    }
  }
  closedir(dir);
  return found;
}

void Zv_explode_path(char *path, char *folder, char *name) {
  const std::string copy = innerZv_or_no_memory([path] { return std::string(path); });
  const size_t separator = copy.find_last_of("/\\");
  if (separator == std::string::npos) {
    strcpy(folder, ".");
    strcpy(name, copy.c_str());
    return;
  }
  memcpy(folder, copy.data(), separator + 1);
  folder[separator + 1] = '\0';
  strcpy(name, copy.c_str() + separator + 1);
}

void Zv_convert_path_to_linux(char *path) {
  for (char *c = path; *c != '\0'; ++c)
    if (*c == '\\') *c = '/';
}

void Zv_convert_path_to_windows(char *path) {
  for (char *c = path; *c != '\0'; ++c)
    if (*c == '/') *c = '\\';
}

int Zv_ls(char **names, char *folder, char *prefix, char *suffix) {
  DIR *dir = opendir(folder);
  if (dir == nullptr) return 0;
  const size_t prefix_length = strlen(prefix);
  const size_t suffix_length = strlen(suffix);
  int count = 0;
  while (const dirent *entry = readdir(dir)) {
    const char *name = entry->d_name;
    const size_t length = strlen(name);
    if (length < suffix_length || strncmp(name, prefix, prefix_length) != 0 ||
        memcmp(name + length - suffix_length, suffix, suffix_length) != 0)
      continue;
    names[count++] = Zv_malloc_string("%s", name);
  }
  closedir(dir);
  Zv_sort_string_asc(count, names);
  return count;
}
