// Many one-volume images of one grid loaded into one block, each holding only
// the voxels under a mask: the memory follows the mask, not the grid.
//
// The images are read by the library's reader in child processes, up to the
// thread count at once, each writing its images' packed voxels straight into
// the block (a shared mapping): a reader that refuses a file ends its own
// process only, and its reason comes back through its standard output.
#include "vovId_private.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr size_t kWhy = 1024;

// Where a child leaves its failure: the reason (NUL-terminated) and a flag.
struct Failure {
  int failed;
  char why[kWhy];
};

// The reason a child's fatal message gave in its standard output.
std::string reason_in(int fd) {
  std::string text;
  char buffer[65536];
  off_t at = 0;
  ssize_t got;
  while ((got = pread(fd, buffer, sizeof buffer, at)) > 0) {
    text.append(buffer, static_cast<size_t>(got));
    at += got;
  }
  size_t start = text.rfind("WARNING: ");
  if (start == std::string::npos) return "";
  start += 9;
  size_t end = text.find(".\nThe program will close", start);
  if (end == std::string::npos) end = text.find('\n', start);
  return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// Runs body in a child process whose standard output goes to a scratch file;
// true when it ended with status 0, else false with its reason in why.
template <typename Body>
pid_t start_child(int *captured, Body body) {
  *captured = memfd_create("vovId loader", MFD_CLOEXEC);
  pid_t pid = fork();
  if (pid == 0) {
    if (*captured >= 0) dup2(*captured, 1);
    int status = body();
    fflush(stdout);
    _exit(status);
  }
  return pid;
}

bool child_succeeded(pid_t pid, int captured, const Failure *failure, std::string *why) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) {
      *why = std::string("a loading process was lost (") + strerror(errno) + ")";
      return false;
    }
  bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (!ok) {
    if (failure != nullptr && failure->failed) *why = failure->why;
    if (why->empty() && captured >= 0) *why = reason_in(captured);
    if (why->empty()) *why = "a loading process ended abnormally";
  }
  if (captured >= 0) close(captured);
  return ok;
}

void *shared_block(size_t bytes) {
  void *p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

// Writes all of bytes to a pipe; false when the reader is gone.
bool write_all(int fd, const void *bytes, size_t size) {
  const char *p = static_cast<const char *>(bytes);
  while (size > 0) {
    ssize_t done = write(fd, p, size);
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) return false;
    p += done;
    size -= static_cast<size_t>(done);
  }
  return true;
}

// Reads a whole one-volume image in a child process, which sends its header
// and floats through a pipe. False with the reason on failure.
bool load_whole(const char *path, nifti_1_header *hdr, std::vector<float> *data, std::string *why) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) {
    *why = std::string("no pipe could be made (") + strerror(errno) + ")";
    return false;
  }
  fflush(stdout);
  fflush(stderr);
  int captured = -1;
  pid_t pid = start_child(&captured, [&]() {
    close(ends[0]);
    nifti_1_header h;
    int length = 0;
    float *volume[1];
    Zv_load_nifti_one_or_die(&h, &length, volume, "%s", path);
    return write_all(ends[1], &h, sizeof h) && write_all(ends[1], volume[0], sizeof(float) * static_cast<size_t>(length))
               ? 0
               : 2;
  });
  close(ends[1]);
  if (pid < 0) {
    close(ends[0]);
    if (captured >= 0) close(captured);
    *why = std::string("no process could be started to load it (") + strerror(errno) + ")";
    return false;
  }
  std::string bytes;
  char buffer[1 << 16];
  for (;;) {
    ssize_t got = read(ends[0], buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    bytes.append(buffer, static_cast<size_t>(got));
  }
  close(ends[0]);
  if (!child_succeeded(pid, captured, nullptr, why)) return false;
  if (bytes.size() < sizeof *hdr) {
    *why = "its voxels could not be passed on";
    return false;
  }
  memcpy(hdr, bytes.data(), sizeof *hdr);
  const size_t length = (bytes.size() - sizeof *hdr) / sizeof(float);
  data->resize(length);
  memcpy(data->data(), bytes.data() + sizeof *hdr, length * sizeof(float));
  return true;
}

}  // namespace

int Zv_load_image_block(Zv_image_block *block, int count, const char *const *paths,
                        const Zv_image_block_options *options, char *why, int size) {
  const Zv_image_block_options defaults;
  const Zv_image_block_options &o = options != nullptr ? *options : defaults;
  if (block == nullptr || count < 1 || paths == nullptr) {
    innerZv_why(why, size, "No images to load");
    return -1;
  }
  memset(block, 0, sizeof *block);
  try {
    // The first image sets the grid; the mask, if any, must share it.
    std::vector<float> first, mask;
    std::string reason;
    if (!load_whole(paths[0], &block->grid, &first, &reason)) {
      innerZv_why(why, size, "The image '%s' could not be loaded: %s", paths[0], reason.c_str());
      return -1;
    }
    const int n = static_cast<int>(first.size());
    block->grid_voxels = n;
    if (o.mask != nullptr) {
      nifti_1_header mask_header;
      if (!load_whole(o.mask, &mask_header, &mask, &reason)) {
        innerZv_why(why, size, "The mask '%s' could not be loaded: %s", o.mask, reason.c_str());
        return -1;
      }
      char differs[512];
      if (Zv_nifti_grid_differs(&block->grid, &mask_header, differs, sizeof differs)) {
        innerZv_why(why, size, "The image '%s' is not on the grid of '%s': %s", o.mask, paths[0], differs);
        return -1;
      }
    }
    std::vector<int> index;
    for (int v = 0; v < n; v++)
      if (mask.empty() || innerZv_in_mask(mask[static_cast<size_t>(v)])) index.push_back(v);
    const int held = static_cast<int>(index.size());
    block->voxels = held;
    block->images = count;

    // The block: one row of held voxels per image, and each loader's failure.
    const size_t row = static_cast<size_t>(held), workers_max = 256;
    const size_t data_bytes = sizeof(float) * row * static_cast<size_t>(count);
    const size_t bytes = data_bytes + sizeof(Failure) * workers_max;
    void *memory = shared_block(bytes > 0 ? bytes : 1);
    block->index = static_cast<int *>(malloc(sizeof(int) * (row > 0 ? row : 1)));
    block->image = static_cast<float **>(malloc(sizeof(float *) * static_cast<size_t>(count)));
    if (!mask.empty()) block->mask = static_cast<float *>(malloc(sizeof(float) * static_cast<size_t>(n)));
    if (memory == nullptr || block->index == nullptr || block->image == nullptr ||
        (!mask.empty() && block->mask == nullptr)) {
      if (memory != nullptr) munmap(memory, bytes);
      Zv_image_block_free(block);
      innerZv_why(why, size, "Insufficient memory to hold %d images of %d voxels", count, held);
      return -1;
    }
    block->block_memory = memory;
    block->block_bytes = bytes;
    if (held > 0) memcpy(block->index, index.data(), sizeof(int) * row);
    if (!mask.empty()) memcpy(block->mask, mask.data(), sizeof(float) * static_cast<size_t>(n));
    float *rows = static_cast<float *>(memory);
    for (int i = 0; i < count; i++) block->image[i] = rows + static_cast<size_t>(i) * row;
    for (size_t j = 0; j < row; j++) block->image[0][j] = first[static_cast<size_t>(index[j])];
    first = std::vector<float>();
    mask = std::vector<float>();

    // The other images, in child processes: worker w loads 1 + w, 1 + w + workers, ...
    Failure *failures = reinterpret_cast<Failure *>(static_cast<char *>(memory) + data_bytes);
    size_t workers = o.threads > 0 ? static_cast<size_t>(o.threads) : std::thread::hardware_concurrency();
    if (workers < 1) workers = 1;
    if (workers > workers_max) workers = workers_max;
    if (workers > static_cast<size_t>(count - 1)) workers = static_cast<size_t>(count - 1);
    fflush(stdout);
    fflush(stderr);
    std::vector<pid_t> pids(workers, -1);
    std::vector<int> captured(workers, -1);
    const nifti_1_header grid = block->grid;
    for (size_t w = 0; w < workers; w++) {
      pids[w] = start_child(&captured[w], [&, w]() {
        std::vector<float> whole;
        Failure &f = failures[w];
        for (size_t i = 1 + w; i < static_cast<size_t>(count); i += workers) {
          nifti_1_header h;
          float *volume[1];
          int length = 0;
          Zv_load_nifti_one_or_die(&h, &length, volume, "%s", paths[i]);
          char differs[512];
          if (Zv_nifti_grid_differs(&grid, &h, differs, sizeof differs)) {
            snprintf(f.why, sizeof f.why, "The image '%s' is not on the grid of '%s': %s", paths[i], paths[0],
                     differs);
            f.failed = 1;
            return 1;
          }
          float *into = block->image[i];
          for (size_t j = 0; j < row; j++) into[j] = volume[0][index[j]];
          free(volume[0]);
        }
        return 0;
      });
      if (pids[w] < 0) {
        for (size_t v = 0; v < w; v++) kill(pids[v], SIGKILL);
        for (size_t v = 0; v < w; v++) {
          std::string ignored;
          child_succeeded(pids[v], captured[v], nullptr, &ignored);
        }
        if (captured[w] >= 0) close(captured[w]);
        Zv_image_block_free(block);
        innerZv_why(why, size, "No process could be started to load the images (%s)", strerror(errno));
        return -1;
      }
    }
    std::string first_failure;
    for (size_t w = 0; w < workers; w++) {
      std::string failure;
      if (!child_succeeded(pids[w], captured[w], &failures[w], &failure) && first_failure.empty()) {
        first_failure = failure;
        for (size_t v = w + 1; v < workers; v++) kill(pids[v], SIGKILL);
      }
    }
    if (!first_failure.empty()) {
      Zv_image_block_free(block);
      innerZv_why(why, size, "%s", first_failure.c_str());
      return -1;
    }
    return 0;
  } catch (const std::bad_alloc &) {
    Zv_image_block_free(block);
    innerZv_why(why, size, "Insufficient memory to load the images");
    return -1;
  }
}

void Zv_image_block_free(Zv_image_block *block) {
  if (block == nullptr) return;
  if (block->block_memory != nullptr) munmap(block->block_memory, block->block_bytes);
  free(block->index);
  free(block->image);
  free(block->mask);
  memset(block, 0, sizeof *block);
}

void Zv_image_block_unpack(const Zv_image_block *block, const float *packed, float outside, float *volume) {
  const int n = block->grid_voxels, held = block->voxels;
  int next = 0;
  for (int v = 0; v < n; v++) {
    if (next < held && block->index[next] == v) {
      volume[v] = packed[next++];
    } else {
      volume[v] = outside;
    }
  }
}
