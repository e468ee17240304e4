// P-value maps of t or z statistics against null samples.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "support.h"

namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();

// Complementary p-value by counting: the fraction of the sample strictly
// below v (every value below v gives 1 even when v ties nothing).
float count_below(float v, const std::vector<float> &sample) {
  int below = 0;
  for (float s : sample) below += s < v;
  return static_cast<float>(below) / static_cast<float>(sample.size());
}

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
  std::sort(pos_null.begin(), pos_null.end());
  std::sort(neg_null.begin(), neg_null.end());
  // Ties with the null values and exact zeros among the statistics.
  for (size_t i = 0; i < stats.size(); i++) {
    stats[i] = normal(rng) * 2;
    if (i % 50 == 0) stats[i] = pos_null[i % pos_null.size()];
    if (i % 70 == 0) stats[i] = -neg_null[i % neg_null.size()];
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
    EXPECT_EQ(one_sided[i], v == 0 ? 7.0f : want_pos) << "voxel " << i << " statistic " << v;
  }
}

}  // namespace
