// P-value maps of t or z statistics against null samples.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "support.h"

namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();

// Complementary p-value by counting: the fraction of the sample strictly
// below v (every value below v gives 1 even when v ties nothing).
float count_below(float v, const std::vector<float> &sample) {
  // For v = 2.5 against {1, 2, 3, 4}: two values are below, giving 0.5. For v = 4, three are
  // below, giving 0.75.
  int below = 0;
  for (float s : sample) below += s < v;
  return static_cast<float>(below) / static_cast<float>(sample.size());
}

// Outputs start at 7, so every voxel must be written. -2.5 counts against the negative sample with
// its sign flipped: 2 of 4 are below, which gives -0.5. A zero statistic gives 0 in both maps.
TEST(PValueArrays, PositiveAndNegativeStatisticsUseTheirOwnSamples) {
  float null_sample[] = {1, 2, 3, 4};
  float stats[] = {-2.5f, 0.0f, 2.5f};
  float positive[3] = {7, 7, 7}, negative[3] = {7, 7, 7};
  Zv_t_or_z_to_p(3, stats, 4, null_sample, null_sample, positive, negative);
  const float want_pos[] = {0, 0, 0.5f}, want_neg[] = {-0.5f, 0, 0};
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(positive[i], want_pos[i]) << "voxel " << i;
    EXPECT_EQ(negative[i], want_neg[i]) << "voxel " << i;
  }
  // A different negative sample changes only the negative map.
  float wide[] = {1, 2, 2.4f, 4};
  Zv_t_or_z_to_p(3, stats, 4, null_sample, wide, positive, negative);
  // Against {1, 2, 2.4, 4}, 2.5 exceeds three values, giving -0.75.
  EXPECT_EQ(negative[0], -0.75f);
  EXPECT_EQ(positive[2], 0.5f);
}

TEST(PValueArrays, ExtremesZerosAndNaN) {
  float null_sample[] = {1, 2, 3, 4};
  struct Case {
    const char *name;
    float statistic, positive, negative;
  } cases[] = {{"above every null value", 9.0f, 1.0f, 0.0f},
               {"equal to the largest", 4.0f, 0.75f, 0.0f},
               {"at the smallest", 1.0f, 0.0f, 0.0f},
               {"below the smallest", 0.5f, 0.0f, 0.0f},
               {"negative beyond every value", -9.0f, 0.0f, -1.0f},
               {"negative zero", -0.0f, 0.0f, 0.0f},
               {"NaN", kNaN, 0.0f, 0.0f},
               {"infinity", INFINITY, 1.0f, 0.0f}};
  for (const Case &c : cases) {
    float positive = 7, negative = 7, stat = c.statistic;
    Zv_t_or_z_to_p(1, &stat, 4, null_sample, null_sample, &positive, &negative);
    EXPECT_EQ(positive, c.positive) << c.name;
    EXPECT_EQ(negative, c.negative) << c.name;
  }
}

TEST(PValueArrays, OneSidedOutputKeepsValuesAtExactZeros) {
  float null_sample[] = {1, 2, 3, 4};
  float stats[] = {0.0f, -3.0f, 2.5f, kNaN, -0.0f, 5.0f};
  float output[6] = {7, 7, 7, 7, 7, 7};
  // Only the positive sample is used. Zero statistics, -0 included, leave their output entries at
  // 7. A negative statistic or NaN writes 0, and 5 writes 1.
  Zv_t_or_z_to_p2(6, stats, 4, null_sample, output);
  const float expected[] = {7, 0, 0.5f, 0, 7, 1};
  for (int i = 0; i < 6; i++) EXPECT_EQ(output[i], expected[i]) << "voxel " << i;
}

TEST(PValueArrays, AgreeWithCountingOnARandomMap) {
  std::mt19937 rng(7);
  std::normal_distribution<float> normal(0.0f, 2.0f);
  std::vector<float> pos_null(257), neg_null(257), stats(5000);
  for (float &v : pos_null) v = std::fabs(normal(rng));
  for (float &v : neg_null) v = std::fabs(normal(rng)) * 1.5f;
  // Both samples are sorted ascending before they are handed to the functions.
  std::sort(pos_null.begin(), pos_null.end());
  std::sort(neg_null.begin(), neg_null.end());
  // Ties with the null values and exact zeros among the statistics.
  for (size_t i = 0; i < stats.size(); i++) {
    stats[i] = normal(rng) * 2;
    if (i % 50 == 0) stats[i] = pos_null[i % pos_null.size()];
    if (i % 70 == 0) stats[i] = -neg_null[i % neg_null.size()];
    // Zeros are assigned last, so at i = 0, where all three rules apply, the statistic ends as 0.
    if (i % 90 == 0) stats[i] = 0.0f;
  }
  std::vector<float> positive(stats.size()), negative(stats.size()), one_sided(stats.size(), 7.0f);
  Zv_t_or_z_to_p(static_cast<int>(stats.size()), stats.data(), 257, pos_null.data(), neg_null.data(), positive.data(),
                 negative.data());
  Zv_t_or_z_to_p2(static_cast<int>(stats.size()), stats.data(), 257, pos_null.data(), one_sided.data());
  for (size_t i = 0; i < stats.size(); i++) {
    float v = stats[i];
    float want_pos = v > 0 ? count_below(v, pos_null) : 0.0f;
    float want_neg = v < 0 ? -count_below(-v, neg_null) : 0.0f;
    EXPECT_EQ(positive[i], want_pos) << "voxel " << i << " statistic " << v;
    EXPECT_EQ(negative[i], want_neg) << "voxel " << i << " statistic " << v;
    // v == 0 also holds for -0, so those entries must still hold 7.
    EXPECT_EQ(one_sided[i], v == 0 ? 7.0f : want_pos) << "voxel " << i << " statistic " << v;
  }
}

// A saved image read back without the library: header fields and floats.
struct SavedImage {
  // Fields at fixed NIfTI-1 byte offsets: dim at 40, intent_p1 at 56, intent_code at 68 and srow_x
  // at 280. The float voxel data starts at 352, after the 348-byte header and its 4-byte extension
  // flag.
  short dim[8];
  short intent_code;
  float intent_p1;
  float srow_x[4];
  std::vector<float> values;
};

SavedImage read_saved(const std::string &path) {
  std::string bytes = vt::read_gz(path);
  SavedImage image{};
  EXPECT_GE(bytes.size(), 352u) << path;
  // A short file fails the expectation and returns an empty image, so the size checks that follow
  // fail instead of reading past the bytes.
  if (bytes.size() < 352) return image;
  memcpy(image.dim, &bytes[40], sizeof image.dim);
  memcpy(&image.intent_p1, &bytes[56], 4);
  memcpy(&image.intent_code, &bytes[68], 2);
  memcpy(image.srow_x, &bytes[280], sizeof image.srow_x);
  // Every byte after 352 is read as a host-order 4-byte float; a trailing partial float is dropped
  // by the integer division.
  image.values.resize((bytes.size() - 352) / 4);
  memcpy(image.values.data(), &bytes[352], image.values.size() * 4);
  return image;
}

bool exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

// A 4 x 5 x 6 statistic map of both signs with exact zeros and ties.
std::vector<float> small_map() {
  std::vector<float> stats(120);
  // Every 7th voxel is exactly 0. Others take ((i * 37) % 23 - 11) / 2, in halves from -5.5 to
  // 5.5, with repeats. For example, i = 1 gives (14 - 11) / 2 = 1.5.
  for (int i = 0; i < 120; i++) stats[i] = (i % 7 == 0) ? 0.0f : static_cast<float>((i * 37) % 23 - 11) / 2.0f;
  return stats;
}

TEST(PValueImages, OneSidedImageHoldsThePositiveMap) {
  vt::TempDir dir;
  std::vector<float> stats = small_map();
  std::vector<float> null_sample = {0.5f, 1.0f, 1.0f, 2.0f, 3.5f, 4.0f};
  nifti_1_header hdr = vt::make_header(4, 5, 6);
  hdr.intent_code = 3;
  hdr.intent_p1 = 5.0f;
  std::string name = dir.file("res");
  // The single-sample form writes only name.nii.gz. The const_cast exists only because the
  // function takes a char pointer.
  Zv_t_or_z_to_p(120, stats.data(), 6, null_sample.data(), hdr, const_cast<char *>(name.c_str()));
  EXPECT_FALSE(exists(name + "_neg.nii.gz"));
  SavedImage image = read_saved(name + ".nii.gz");
  // 22 is the NIfTI p-value intent; intent_p1 is cleared, while the grid and srow_x come from the
  // caller's header.
  EXPECT_EQ(image.intent_code, 22);
  EXPECT_EQ(image.intent_p1, 0.0f);
  EXPECT_EQ(image.dim[0], 3);
  EXPECT_EQ(image.dim[1], 4);
  EXPECT_EQ(image.dim[3], 6);
  EXPECT_EQ(image.srow_x[0], hdr.srow_x[0]);
  // The caller's header is a copy: its intent stays.
  EXPECT_EQ(hdr.intent_code, 3);
  ASSERT_EQ(image.values.size(), 120u);
  for (int i = 0; i < 120; i++)
    EXPECT_EQ(image.values[i], stats[i] > 0 ? count_below(stats[i], null_sample) : 0.0f) << "voxel " << i;
}

TEST(PValueImages, TwoSidedImagesHoldBothMaps) {
  vt::TempDir dir;
  std::vector<float> stats = small_map();
  std::vector<float> pos_null = {0.5f, 1.0f, 1.0f, 2.0f, 3.5f, 4.0f};
  std::vector<float> neg_null = {1.0f, 1.5f, 2.5f, 2.5f, 3.0f, 5.0f};
  nifti_1_header hdr = vt::make_header(4, 5, 6);
  std::string name = dir.file("res");
  Zv_t_or_z_to_p(120, stats.data(), 6, pos_null.data(), neg_null.data(), hdr, const_cast<char *>(name.c_str()));
  SavedImage positive = read_saved(name + ".nii.gz");
  SavedImage negative = read_saved(name + "_neg.nii.gz");
  EXPECT_EQ(negative.intent_code, 22);
  EXPECT_EQ(negative.intent_p1, 0.0f);
  ASSERT_EQ(positive.values.size(), 120u);
  ASSERT_EQ(negative.values.size(), 120u);
  bool some_negative = false;
  for (int i = 0; i < 120; i++) {
    float v = stats[i];
    EXPECT_EQ(positive.values[i], v > 0 ? count_below(v, pos_null) : 0.0f) << "voxel " << i;
    EXPECT_EQ(negative.values[i], v < 0 ? -count_below(-v, neg_null) : 0.0f) << "voxel " << i;
    // The check ensures the negative image is not all zeros, so the sign of its values is actually
    // tested.
    some_negative |= negative.values[i] < 0;
  }
  EXPECT_TRUE(some_negative);
}

TEST(PValueImages, ZeroStatisticsSaveZeroImages) {
  vt::TempDir dir;
  std::vector<float> stats(120, 0.0f), null_sample = {1, 2, 3, 4};
  nifti_1_header hdr = vt::make_header(4, 5, 6);
  std::string name = dir.file("zeros");
  Zv_t_or_z_to_p(120, stats.data(), 4, null_sample.data(), null_sample.data(), hdr, const_cast<char *>(name.c_str()));
  // Both images are written, all zero, even when no statistic is nonzero.
  for (const char *suffix : {".nii.gz", "_neg.nii.gz"}) {
    SavedImage image = read_saved(name + suffix);
    ASSERT_EQ(image.values.size(), 120u) << suffix;
    for (float v : image.values) ASSERT_EQ(v, 0.0f) << suffix;
  }
}

TEST(PValueImages, OutputNameIsUsedLiterally) {
  // A name with conversion characters must not be read as a format.
  vt::TempDir dir;
  std::vector<float> stats(120, 1.5f), null_sample = {1, 2, 3, 4};
  nifti_1_header hdr = vt::make_header(4, 5, 6);
  std::string name = dir.file("map%s%n%d");
  Zv_t_or_z_to_p(120, stats.data(), 4, null_sample.data(), null_sample.data(), hdr, const_cast<char *>(name.c_str()));
  EXPECT_TRUE(exists(name + ".nii.gz"));
  EXPECT_TRUE(exists(name + "_neg.nii.gz"));
  // 1.5 exceeds one of {1, 2, 3, 4}, giving 0.25.
  EXPECT_EQ(read_saved(name + ".nii.gz").values.at(0), 0.25f);
}

TEST(PValueImages, UnwritablePathIsFatal) {
  std::vector<float> stats(120, 1.5f), null_sample = {1, 2, 3, 4};
  nifti_1_header hdr = vt::make_header(4, 5, 6);
  // Runs in a child, since the failure ends the process; the exit status and its whole standard
  // output are checked.
  vt::Child c = vt::run_in_child([&] {
    char name[] = "/nonexistent-folder/res";
    Zv_t_or_z_to_p(120, stats.data(), 4, null_sample.data(), hdr, name);
  });
  EXPECT_EQ(c.status, 1);
  // The message names the .nii.gz path and the strerror text for ENOENT, because the folder does
  // not exist.
  EXPECT_EQ(c.out,
            "\n\nWARNING: Compressed file '/nonexistent-folder/res.nii.gz' not writable (" + std::string(strerror(ENOENT)) +
                ").\n"
            "The program will close as this problem could cause fatal errors.\n");
}

}  // namespace
