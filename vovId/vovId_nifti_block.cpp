// Many one-volume images of one grid loaded into one block, each holding only
// the voxels under a mask: the memory follows the mask, not the grid.
//
// The first image sets the grid and the mask selects the voxels; the other
// images are read by a pool of threads, each taking the next image in order,
// reading it whole into a volume of its own and packing it into the image's
// row of the block. The block is one anonymous mapping, in huge pages where
// the system offers them (fewer page faults while loading, fewer TLB misses
// while fitting); its pages are first touched by the thread that packs into
// them. Failures are returned: the one of the first image in order, whatever
// the number of threads.
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "vovId_private.h"

namespace {

constexpr int kWhy = 1024;

// What the threads share while loading: the images left to take, and the
// failure of the first image in order that failed.
struct Loading {
  const char *const *paths;
  int count;
  const nifti_1_header *grid;
  const int *index;    // the grid index of each voxel held
  int held, voxels;    // voxels held; voxels of the grid
  float *const *rows;  // each image's row of the block
  std::atomic<int> next{1};
  std::atomic<int> done{1};
  std::atomic<bool> failed{false};
  std::mutex lock;
  int failed_image = INT_MAX;
  char why[kWhy] = "";
};

void fail(Loading &l, int image, const char *why) {
  std::lock_guard<std::mutex> guard(l.lock);
  if (image < l.failed_image) {
    l.failed_image = image;
    snprintf(l.why, sizeof l.why, "%s", why);
  }
  l.failed = true;
}

// Reads one image into volume (room for the grid) and checks its grid; the
// reason in why on failure. A volume larger than the grid is told by its grid.
bool read_image(const char *path, const nifti_1_header &grid, const char *grid_path, float *volume, int voxels,
                nifti_1_header *hdr, char *why) {
  const int status = Zv_load_nifti_one_e(path, hdr, volume, voxels, why, kWhy);
  if (status != ZV_LOAD_OK && status != ZV_LOAD_TOO_LARGE) return false;
  char differs[512];
  if (Zv_nifti_grid_differs(&grid, hdr, differs, sizeof differs)) {
    snprintf(why, kWhy, "The image '%s' is not on the grid of '%s': %s", path, grid_path, differs);
    return false;
  }
  return status == ZV_LOAD_OK;
}

// Loads images, taken in order, until none is left or one has failed.
// volume is this thread's own, room for the grid (null when every voxel is
// held: the image is read straight into its row). Returns the last count of
// images done that it reported.
int load_images(Loading &l, float *volume, void (*progress)(long, long, void *), void *context) {
  char why[kWhy];
  int reported = 0;
  for (;;) {
    if (l.failed.load(std::memory_order_relaxed)) return reported;
    const int i = l.next.fetch_add(1);
    if (i >= l.count) return reported;
    nifti_1_header hdr;
    float *into = volume != nullptr ? volume : l.rows[i];
    if (!read_image(l.paths[i], *l.grid, l.paths[0], into, l.voxels, &hdr, why)) {
      fail(l, i, why);
      return reported;
    }
    if (volume != nullptr) {
      float *row = l.rows[i];
      for (int j = 0; j < l.held; j++) row[j] = volume[l.index[j]];
    }
    reported = l.done.fetch_add(1) + 1;
    if (progress != nullptr) progress(reported, l.count, context);
  }
}

// Reads a whole image whose size is not known yet: its header first (the
// reader reports a volume too large for no room with the header read).
bool read_whole(const char *path, nifti_1_header *hdr, std::vector<float> *volume, char *why) {
  const int status = Zv_load_nifti_one_e(path, hdr, nullptr, 0, why, kWhy);
  if (status != ZV_LOAD_TOO_LARGE && status != ZV_LOAD_OK) return false;
  const long long voxels = static_cast<long long>(hdr->dim[1]) * hdr->dim[2] * hdr->dim[3];
  if (voxels < 1 || voxels > INT_MAX) {
    snprintf(why, kWhy, "The image '%s' has a grid of %lld voxels, more than one block holds", path, voxels);
    return false;
  }
  volume->resize(static_cast<size_t>(voxels));
  return Zv_load_nifti_one_e(path, hdr, volume->data(), static_cast<int>(voxels), why, kWhy) == ZV_LOAD_OK;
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
  char reason[kWhy];
  try {
    // The first image sets the grid; the mask, if any, must share it.
    std::vector<float> first, mask;
    if (!read_whole(paths[0], &block->grid, &first, reason)) {
      innerZv_why(why, size, "%s", reason);
      return -1;
    }
    const int n = static_cast<int>(first.size());
    block->grid_voxels = n;
    std::vector<int> index;
    if (o.mask != nullptr) {
      mask.resize(static_cast<size_t>(n));
      nifti_1_header mask_header;
      if (!read_image(o.mask, block->grid, paths[0], mask.data(), n, &mask_header, reason)) {
        innerZv_why(why, size, "%s", reason);
        return -1;
      }
      for (int v = 0; v < n; v++)
        if (innerZv_in_mask(mask[static_cast<size_t>(v)])) index.push_back(v);
    } else {
      index.resize(static_cast<size_t>(n));
      for (int v = 0; v < n; v++) index[static_cast<size_t>(v)] = v;
    }
    const int held = static_cast<int>(index.size());
    const size_t row = static_cast<size_t>(held);
    const int wanted = o.threads > 0 ? o.threads : static_cast<int>(std::thread::hardware_concurrency());
    const int threads = std::max(1, std::min(wanted, count - 1));

    // The block, the index, the rows and each thread's volume, before any
    // thread starts.
    const size_t bytes = std::max<size_t>(sizeof(float) * row * static_cast<size_t>(count), 1);
    void *memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
      innerZv_why(why, size, "Insufficient memory to hold %d images of %d voxels", count, held);
      return -1;
    }
    madvise(memory, bytes, MADV_HUGEPAGE);
    block->block_memory = memory;
    block->block_bytes = bytes;
    block->voxels = held;
    block->images = count;
    block->index = static_cast<int *>(malloc(sizeof(int) * std::max<size_t>(row, 1)));
    block->image = static_cast<float **>(malloc(sizeof(float *) * static_cast<size_t>(count)));
    if (o.mask != nullptr) block->mask = static_cast<float *>(malloc(sizeof(float) * static_cast<size_t>(n)));
    const bool packed = held < n;
    std::vector<std::vector<float>> volumes(packed ? static_cast<size_t>(threads) : 0);
    for (std::vector<float> &v : volumes) v.resize(static_cast<size_t>(n));
    if (block->index == nullptr || block->image == nullptr || (o.mask != nullptr && block->mask == nullptr)) {
      Zv_image_block_free(block);
      innerZv_why(why, size, "Insufficient memory to hold %d images of %d voxels", count, held);
      return -1;
    }
    if (row > 0) memcpy(block->index, index.data(), sizeof(int) * row);
    if (o.mask != nullptr) memcpy(block->mask, mask.data(), sizeof(float) * static_cast<size_t>(n));
    for (int i = 0; i < count; i++) block->image[i] = static_cast<float *>(memory) + static_cast<size_t>(i) * row;
    for (size_t j = 0; j < row; j++) block->image[0][j] = first[static_cast<size_t>(index[j])];
    first = std::vector<float>();
    mask = std::vector<float>();

    // The other images: the calling thread loads too, and reports progress.
    Loading l;
    l.paths = paths;
    l.count = count;
    l.grid = &block->grid;
    l.index = block->index;
    l.held = held;
    l.voxels = n;
    l.rows = block->image;
    std::vector<std::thread> pool;
    for (int t = 1; t < threads; t++) {
      try {
        pool.emplace_back([&l, &volumes, packed, t] {
          load_images(l, packed ? volumes[static_cast<size_t>(t)].data() : nullptr, nullptr, nullptr);
        });
      } catch (const std::exception &) {
        break;  // the threads there are share the images
      }
    }
    const int reported = load_images(l, packed ? volumes[0].data() : nullptr, o.progress, o.context);
    for (std::thread &t : pool) t.join();
    if (l.failed) {
      Zv_image_block_free(block);
      innerZv_why(why, size, "%s", l.why);
      return -1;
    }
    if (o.progress != nullptr && reported < count) o.progress(count, count, o.context);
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
  for (int v = 0; v < n; v++) volume[v] = outside;
  for (int j = 0; j < held; j++) volume[block->index[j]] = packed[j];
}
