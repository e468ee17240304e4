// Image blocks: many one-volume images of one grid, packed under a mask, read
// by any number of threads into the same bytes; failures returned, the first
// image's in order.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support.h"

namespace {

using vt::Lcg;

// A folder of images on one grid in every form the reader takes, their values
// kept for comparison, and a mask that leaves out about a third of the grid.
class ImageBlocks : public ::testing::Test {
 protected:
  static constexpr int kX = 7, kY = 6, kZ = 5, kN = kX * kY * kZ, kImages = 9;
  vt::TempDir dir_;
  std::vector<std::string> paths_;
  std::vector<std::vector<double>> values_;
  std::vector<double> mask_;

  void SetUp() override {
    Lcg r(5);
    const nifti_1_header h = vt::make_header(kX, kY, kZ);
    const vt::Form forms[] = {vt::Form::Gz, vt::Form::Nii, vt::Form::Pair};
    for (int i = 0; i < kImages; i++) {
      std::vector<double> v(kN);
      for (double &x : v) x = r.uniform() * 10.0 - 5.0;
      v[static_cast<size_t>(i)] = NAN;  // NaN voxels are held as they are
      paths_.push_back(vt::write_image(dir_.file("image" + std::to_string(i)), forms[i % 3], h, v));
      values_.push_back(v);
    }
    mask_.assign(kN, 0.0);
    for (int v = 0; v < kN; v++) mask_[static_cast<size_t>(v)] = v % 3 == 1 ? 0.0 : v % 7 == 0 ? NAN : 2.0;
    vt::write_image(dir_.file("mask"), vt::Form::Gz, h, mask_);
  }

  std::vector<const char *> paths() const {
    std::vector<const char *> p;
    for (const std::string &s : paths_) p.push_back(s.c_str());
    return p;
  }

  // Loads the images with the options; the reason in why on failure.
  int load(Zv_image_block *block, const std::vector<const char *> &paths, const char *mask, int threads,
           std::string *why = nullptr) {
    Zv_image_block_options o;
    o.mask = mask;
    o.threads = threads;
    char reason[2048] = "";
    int result = Zv_load_image_block(block, static_cast<int>(paths.size()), paths.data(), &o, reason, sizeof reason);
    if (why != nullptr) *why = reason;
    return result;
  }
};

// The block holds, for each image, the voxels the mask selects (non-zero, NaN
// counting as inside) in grid order, with the values the images hold (as
// floats); without a mask, every voxel. The same bytes for any thread count.
TEST_F(ImageBlocks, HoldTheMaskedVoxelsOfEveryImageForAnyThreadCount) {
  const std::string mask = dir_.file("mask.nii.gz");
  for (bool masked : {true, false}) {
    std::vector<int> index;
    for (int v = 0; v < kN; v++)
      if (!masked || mask_[static_cast<size_t>(v)] != 0.0) index.push_back(v);
    std::vector<char> first_bytes;
    for (int threads : {1, 2, 3, 8, 32}) {
      const std::string name = std::string(masked ? "masked" : "whole") + ", " + std::to_string(threads) + " threads";
      Zv_image_block b;
      std::string why;
      ASSERT_EQ(load(&b, paths(), masked ? mask.c_str() : nullptr, threads, &why), 0) << name << ": " << why;
      ASSERT_EQ(b.images, kImages) << name;
      ASSERT_EQ(b.grid_voxels, kN) << name;
      ASSERT_EQ(b.voxels, static_cast<int>(index.size())) << name;
      EXPECT_EQ(std::vector<int>(b.index, b.index + b.voxels), index) << name;
      EXPECT_EQ(b.mask != nullptr, masked) << name;
      EXPECT_EQ(b.grid.dim[1], kX) << name;
      std::vector<char> bytes;
      int wrong = 0;
      for (int i = 0; i < kImages; i++) {
        for (int j = 0; j < b.voxels; j++) {
          const float want = static_cast<float>(values_[static_cast<size_t>(i)][static_cast<size_t>(index[j])]);
          const float got = b.image[i][j];
          wrong += !(got == want || (std::isnan(got) && std::isnan(want)));
        }
        const char *row = reinterpret_cast<const char *>(b.image[i]);
        bytes.insert(bytes.end(), row, row + sizeof(float) * static_cast<size_t>(b.voxels));
      }
      EXPECT_EQ(wrong, 0) << name;
      if (first_bytes.empty()) first_bytes = bytes;
      EXPECT_TRUE(bytes == first_bytes) << name << ": other bytes than with one thread";
      Zv_image_block_free(&b);
      EXPECT_EQ(b.image, nullptr) << name;
    }
  }
}

TEST_F(ImageBlocks, UnpackingSpreadsTheHeldVoxelsOverTheGrid) {
  Zv_image_block b;
  ASSERT_EQ(load(&b, paths(), dir_.file("mask.nii.gz").c_str(), 2), 0);
  std::vector<float> volume(kN, 123.0f);
  Zv_image_block_unpack(&b, b.image[4], -7.0f, volume.data());
  for (int v = 0; v < kN; v++) {
    const double want = mask_[static_cast<size_t>(v)] != 0.0 ? values_[4][static_cast<size_t>(v)] : -7.0;
    const float got = volume[static_cast<size_t>(v)];
    EXPECT_TRUE(got == static_cast<float>(want) || (std::isnan(got) && std::isnan(want))) << "voxel " << v;
  }
  Zv_image_block_free(&b);
  Zv_image_block_free(&b);  // a zeroed block is left as it is
}

// A refusal names the file and why; of two bad images, the first in order is
// told, whatever the number of threads.
TEST_F(ImageBlocks, FailuresAreReturnedForTheFirstBadImageInOrder) {
  const float step[3] = {2, 2, 2};
  vt::write_image(dir_.file("bigger"), vt::Form::Gz, vt::make_header(kX, kY, kZ + 1),
                  std::vector<double>(kN + kX * kY));
  vt::write_image(dir_.file("smaller"), vt::Form::Nii, vt::make_header(kX, kY, kZ - 1),
                  std::vector<double>(kN - kX * kY));
  vt::write_image(dir_.file("coarser"), vt::Form::Gz, vt::make_header(kX, kY, kZ, 1, 16, step),
                  std::vector<double>(kN));
  vt::write_image(dir_.file("two"), vt::Form::Gz, vt::make_header(kX, kY, kZ, 2), std::vector<double>(2 * kN));
  vt::write_file(dir_.file("broken.nii"), "not an image at all");
  const std::string first = paths_[0];
  auto on_grid = [&](const std::string &name, const std::string &what) {
    return "The image '" + dir_.file(name) + "' is not on the grid of '" + first + "': " + what;
  };
  struct Case {
    const char *name;
    std::vector<std::string> replaced;  // image 3, then image 6 (empty: kept)
    const char *mask;
    std::string message;  // the start of it
  } cases[] = {
      {"a missing image",
       {dir_.file("gone.nii.gz"), ""},
       nullptr,
       "Compressed file '" + dir_.file("gone.nii.gz") + "' not found"},
      {"a larger grid",
       {dir_.file("bigger.nii.gz"), ""},
       nullptr,
       on_grid("bigger.nii.gz", "dimensions 7 x 6 x 5 against 7 x 6 x 6")},
      {"a smaller grid",
       {dir_.file("smaller.nii"), ""},
       nullptr,
       on_grid("smaller.nii", "dimensions 7 x 6 x 5 against 7 x 6 x 4")},
      {"another sform", {dir_.file("coarser.nii.gz"), ""}, nullptr, on_grid("coarser.nii.gz", "")},
      {"two volumes",
       {dir_.file("two.nii.gz"), ""},
       nullptr,
       "'" + dir_.file("two.nii.gz") + "' does not contain one volume"},
      {"not an image", {dir_.file("broken.nii"), ""}, nullptr, ""},
      {"two bad images: the first is told",
       {dir_.file("two.nii.gz"), dir_.file("gone.nii.gz")},
       nullptr,
       "'" + dir_.file("two.nii.gz") + "' does not contain one volume"},
      {"two bad images the other way",
       {dir_.file("gone.nii.gz"), dir_.file("two.nii.gz")},
       nullptr,
       "Compressed file '" + dir_.file("gone.nii.gz") + "' not found"},
      {"a mask on a larger grid", {"", ""}, "bigger.nii.gz", on_grid("bigger.nii.gz", "dimensions")},
      {"a missing mask", {"", ""}, "nomask.nii.gz", "Compressed file '" + dir_.file("nomask.nii.gz") + "' not found"},
  };
  for (const Case &c : cases) {
    std::vector<std::string> p = paths_;
    if (!c.replaced[0].empty()) p[3] = c.replaced[0];
    if (!c.replaced[1].empty()) p[6] = c.replaced[1];
    std::vector<const char *> pointers;
    for (const std::string &s : p) pointers.push_back(s.c_str());
    const std::string mask = c.mask != nullptr ? dir_.file(c.mask) : "";
    std::string told;
    for (int threads : {1, 4, 16}) {
      Zv_image_block b;
      std::string why;
      EXPECT_EQ(load(&b, pointers, c.mask != nullptr ? mask.c_str() : nullptr, threads, &why), -1) << c.name;
      EXPECT_EQ(b.image, nullptr) << c.name << ": nothing held";
      EXPECT_EQ(why.rfind(c.message, 0), 0u) << c.name << ", " << threads << " threads: " << why;
      if (std::string(c.name) == "not an image") EXPECT_NE(why.find(dir_.file("broken.nii")), std::string::npos) << why;
      if (threads == 1) told = why;
      EXPECT_EQ(why, told) << c.name << ": the same message with " << threads << " threads";
    }
  }
  // The first image sets the grid: when it cannot be read, that is told.
  std::vector<const char *> p = paths();
  const std::string gone = dir_.file("gone.nii.gz");
  p[0] = gone.c_str();
  Zv_image_block b;
  std::string why;
  EXPECT_EQ(load(&b, p, nullptr, 2, &why), -1);
  EXPECT_EQ(why, "Compressed file '" + gone + "' not found");
}

// The reader gives the header of a volume that does not fit the room given:
// what a caller needs to make room for an image of unknown size.
TEST_F(ImageBlocks, TheReaderGivesTheHeaderOfAVolumeTooLargeForItsRoom) {
  for (const std::string &path : paths_) {
    nifti_1_header h;
    memset(&h, 0, sizeof h);
    EXPECT_EQ(Zv_load_nifti_one_e(path.c_str(), &h, nullptr, 0, nullptr, 0), ZV_LOAD_TOO_LARGE) << path;
    EXPECT_EQ(h.dim[1] * h.dim[2] * h.dim[3], kN) << path;
  }
}

struct Progress {
  std::thread::id caller;
  bool other_thread = false;
  std::vector<long> done;
  long total = 0;
};

void record(long done, long total, void *context) {
  Progress &p = *static_cast<Progress *>(context);
  p.other_thread = p.other_thread || std::this_thread::get_id() != p.caller;
  p.done.push_back(done);
  p.total = total;
}

TEST_F(ImageBlocks, ProgressComesFromTheCallingThreadAndReachesTheCount) {
  for (int threads : {1, 4}) {
    Progress p;
    p.caller = std::this_thread::get_id();
    Zv_image_block_options o;
    o.threads = threads;
    o.progress = record;
    o.context = &p;
    Zv_image_block b;
    std::vector<const char *> list = paths();
    ASSERT_EQ(Zv_load_image_block(&b, kImages, list.data(), &o, nullptr, 0), 0);
    EXPECT_FALSE(p.other_thread) << threads;
    ASSERT_FALSE(p.done.empty()) << threads;
    EXPECT_EQ(p.total, kImages);
    for (size_t i = 1; i < p.done.size(); i++) EXPECT_GT(p.done[i], p.done[i - 1]) << threads;
    EXPECT_EQ(p.done.back(), kImages) << threads;
    Zv_image_block_free(&b);
  }
}

}  // namespace
