// Local peaks of a map inside one region of a label map.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "support.h"

namespace {

// Holds one call's results: count is what the library returned. Both arrays have room for `room`
// entries, all set to -5 beforehand, so a test can tell which entries were written.
struct Peaks {
  int count;
  std::vector<int> indexes;
  std::vector<float> values;
};

// Takes mask and map by value and hands the library pointers into these copies. The voxel count
// passed is map.size(), and the arrays are prefilled with -5 so that entries past the returned
// count can be checked as untouched.
Peaks run_peaks(std::vector<float> mask, std::vector<float> map, int selecting, short *imgdim, int room) {
  Peaks p;
  p.indexes.assign(room, -5);
  p.values.assign(room, -5.0f);
  p.count = Zv_threshold_find_local_peaks(p.indexes.data(), p.values.data(), static_cast<int>(map.size()),
                                          mask.data(), map.data(), selecting, imgdim);
  return p;
}

// Literal reference for voxels whose whole neighbourhood lies in the array.
Peaks reference_peaks(const std::vector<float> &mask, const std::vector<float> &map, int selecting, short *imgdim,
                      int room) {
  int nx = imgdim[0], nxy = imgdim[0] * imgdim[1];
  // Thirteen offsets, each used with both signs, reach all 26 neighbours. The first four are
  // in-plane, the other nine reach the slice before. For a 9 x 8 x 7 grid (nx 9, nxy 72), -1 - nxy
  // - nx is -82, and its mirror +82 reaches the next slice.
  const int o[13] = {-1,       1 - nx,   -nx,      -nx - 1,       nx - nxy + 1, nx - nxy, nx - nxy - 1,
                     1 - nxy, -nxy,     -nxy - 1, -nxy - nx + 1, -nxy - nx,    -nxy - nx - 1};
  Peaks p;
  p.indexes.assign(room, -5);
  p.values.assign(room, -5.0f);
  p.count = 0;
  for (int j = 0; j < static_cast<int>(map.size()); j++) {
    // The float mask is compared with the region number turned into a float, so only voxels
    // labelled exactly `selecting` are considered.
    if (mask[j] != static_cast<float>(selecting)) continue;
    float v = map[j];
    bool peak = true;
    for (int t = 0; t < 13 && peak; t++)
      if (map[j + o[t]] > v || map[j - o[t]] > v) peak = false;
    if (!peak) continue;
    p.indexes[p.count] = j;
    p.values[p.count] = v;
    p.count++;
  }
  // Sorts values in descending order and moves indexes along with them. It is given the first and
  // last elements as inclusive bounds, so it runs only when there are two or more peaks.
  if (p.count > 1)
    innerZv_sort_float_desc_and_order_one_int(&p.values[0], &p.values[p.count - 1], &p.indexes[0],
                                              &p.indexes[p.count - 1]);
  return p;
}

struct Grid {
  short imgdim[3];
  int n() const { return imgdim[0] * imgdim[1] * imgdim[2]; }
  // x varies fastest. For the 9 x 8 x 7 grid, at(1, 2, 3) = 1 + 9 * (2 + 8 * 3) = 235.
  int at(int i, int j, int k) const { return i + imgdim[0] * (j + imgdim[1] * k); }
};

TEST(LocalPeaks, MatchTheComparisonRuleOnRandomInteriorRegions) {
  Grid g{{9, 8, 7}};
  std::mt19937 rng(5);
  for (int trial = 0; trial < 60; trial++) {
    std::vector<float> map(g.n()), mask(g.n(), 0.0f);
    // With 2 levels, values are 0 and 1 on odd trials and -2 and -1 on even ones, since even
    // trials subtract 2 and so also cover negative maps.
    int levels = trial % 3 == 0 ? 2 : 6;  // few levels: plateaus and ties
    for (float &v : map) v = static_cast<float>(rng() % levels) - (trial % 2 ? 0.0f : 2.0f);
    // Select voxels two slices away from the first and last, where the whole
    // neighbourhood lies in the array.
    for (int k = 2; k < 5; k++)
      for (int j = 0; j < 8; j++)
        for (int i = 0; i < 9; i++) mask[g.at(i, j, k)] = static_cast<float>(1 + rng() % 3);
    for (int selecting = 1; selecting <= 3; selecting++) {
      // Room for every voxel, so no count can overflow. Comparing whole vectors also checks that
      // the -5 entries past the count are the same in both results.
      Peaks want = reference_peaks(mask, map, selecting, g.imgdim, g.n());
      Peaks got = run_peaks(mask, map, selecting, g.imgdim, g.n());
      ASSERT_EQ(got.count, want.count) << "trial " << trial;
      EXPECT_EQ(got.indexes, want.indexes) << "trial " << trial << " region " << selecting;
      EXPECT_EQ(got.values, want.values) << "trial " << trial << " region " << selecting;
    }
  }
}

TEST(LocalPeaks, HandWorkedRegions) {
  // Grid 6 x 5 x 5; map values listed, everything else 0; mask 1 on the
  // listed region voxels, 2 on `other` voxels.
  struct Set {
    int i, j, k;
    float v;
  };
  struct Case {
    const char *name;
    std::vector<Set> map;
    std::vector<Set> region;  // v unused
    std::vector<Set> other;
    std::vector<int> expected;  // peak positions as (i, j, k) packed by Grid::at
  };
  Grid g{{6, 5, 5}};
  // Two equal maxima are both peaks, listed with the higher index first. A voxel of another region
  // still counts as a neighbour, so (2,2,2) at 2 falls to the 9 beside it. In turn (1,2,2) at 1
  // falls to that 2, which leaves no peak.
  const Case cases[] = {
      {"single high voxel", {{2, 2, 2, 5}}, {{2, 2, 2, 0}}, {}, {g.at(2, 2, 2)}},
      {"no voxel selected", {{2, 2, 2, 5}}, {}, {}, {}},
      {"two equal maxima side by side",
       {{2, 2, 2, 5}, {3, 2, 2, 5}, {1, 2, 2, 1}},
       {{1, 2, 2, 0}, {2, 2, 2, 0}, {3, 2, 2, 0}},
       {},
       {g.at(3, 2, 2), g.at(2, 2, 2)}},
      {"region rising to a higher voxel of another region",
       {{1, 2, 2, 1}, {2, 2, 2, 2}, {3, 2, 2, 9}},
       {{1, 2, 2, 0}, {2, 2, 2, 0}},
       {{3, 2, 2, 0}},
       {}},
      {"highest first",
       {{1, 1, 2, 3}, {4, 3, 2, 7}},
       {{1, 1, 2, 0}, {4, 3, 2, 0}},
       {},
       {g.at(4, 3, 2), g.at(1, 1, 2)}},
      {"NaN neighbour never rejects", {{2, 2, 2, 1}, {2, 3, 2, NAN}}, {{2, 2, 2, 0}}, {}, {g.at(2, 2, 2)}},
      {"NaN voxel is never a peak", {{2, 2, 2, NAN}}, {{2, 2, 2, 0}}, {}, {}},
  };
  for (const Case &c : cases) {
    std::vector<float> map(g.n(), 0.0f), mask(g.n(), 0.0f);
    for (const Set &s : c.map) map[g.at(s.i, s.j, s.k)] = s.v;
    for (const Set &s : c.region) mask[g.at(s.i, s.j, s.k)] = 1.0f;
    for (const Set &s : c.other) mask[g.at(s.i, s.j, s.k)] = 2.0f;
    // Room 8 exceeds every expected count; the loop below checks that entries 8 - count onwards
    // still hold -5.
    Peaks p = run_peaks(mask, map, 1, g.imgdim, 8);
    ASSERT_EQ(p.count, static_cast<int>(c.expected.size())) << c.name;
    for (int i = 0; i < p.count; i++) {
      EXPECT_EQ(p.indexes[i], c.expected[i]) << c.name << " peak " << i;
      EXPECT_EQ(p.values[i], map[c.expected[i]]) << c.name << " peak " << i;
    }
    for (size_t i = p.count; i < 8; i++) EXPECT_EQ(p.indexes[i], -5) << c.name << " entry " << i << " written";
  }
  // With zero voxels, nothing is selected, the count is 0 and no entry is written.
  Peaks none = run_peaks({}, {}, 1, g.imgdim, 2);
  EXPECT_EQ(none.count, 0);
  EXPECT_EQ(none.indexes[0], -5);
}

// Selected voxels at both ends of the array: neighbours beyond the ends are
// absent. The arrays sit inside larger buffers whose outside values are
// higher than anything inside, so a read beyond either end would reject the
// voxel.
TEST(LocalPeaks, NeighboursBeyondTheArrayAreAbsent) {
  Grid g{{5, 4, 3}};
  // With 5 x 4 x 3 the farthest neighbour lies nxy + nx + 1 = 26 voxels away. A pad of 64 on each
  // side therefore holds every read beyond either end.
  int n = g.n(), pad = 64;
  // Padding is labelled 1 with values of 1000, so it would both be selected and outrank the two
  // inner voxels if it were read.
  std::vector<float> map_buffer(n + 2 * pad, 1000.0f), mask_buffer(n + 2 * pad, 1.0f);
  float *map = map_buffer.data() + pad;
  float *mask = mask_buffer.data() + pad;
  for (int j = 0; j < n; j++) {
    map[j] = 0.0f;
    mask[j] = 0.0f;
  }
  map[0] = 4.0f;
  mask[0] = 1.0f;
  map[n - 1] = 3.0f;
  mask[n - 1] = 1.0f;
  int indexes[4];
  float values[4];
  ASSERT_EQ(Zv_threshold_find_local_peaks(indexes, values, n, mask, map, 1, g.imgdim), 2);
  EXPECT_EQ(indexes[0], 0);
  EXPECT_EQ(values[0], 4.0f);
  EXPECT_EQ(indexes[1], n - 1);
  EXPECT_EQ(values[1], 3.0f);
}

// Every cluster of the labelling has its maximum as first peak.
TEST(LocalPeaks, FirstPeakOfEveryClusterIsItsMaximum) {
  Grid g{{12, 11, 10}};
  std::mt19937 rng(11);
  for (int trial = 0; trial < 20; trial++) {
    std::vector<float> map(g.n(), 0.0f), labels(g.n(), 0.0f);
    for (int k = 1; k < 9; k++)
      for (int j = 1; j < 10; j++)
        for (int i = 1; i < 11; i++)
          if (rng() % 3 == 0) map[g.at(i, j, k)] = 0.5f + static_cast<float>(rng() % 7);
    std::vector<int> sizes(g.n());
    std::vector<float> sums(g.n());
    // Labels are floats 1..K; sizes[k - 1] is used as cluster k's voxel count, and a cluster
    // cannot have more peaks than voxels.
    int K = Zv_connected_components_labeling(g.n(), g.n(), map.data(), labels.data(), sizes.data(), sums.data(),
                                             g.imgdim);
    ASSERT_GT(K, 0);
    for (int k = 1; k <= K; k++) {
      float highest = 0;
      for (int j = 0; j < g.n(); j++)
        if (labels[j] == k && map[j] > highest) highest = map[j];
      Peaks p = run_peaks(labels, map, k, g.imgdim, sizes[k - 1]);
      ASSERT_GE(p.count, 1) << "trial " << trial << " cluster " << k;
      // Entry 0 is the largest peak after the descending sort, so it must equal the cluster's
      // highest value.
      EXPECT_EQ(p.values[0], highest) << "trial " << trial << " cluster " << k;
      EXPECT_EQ(labels[p.indexes[0]], static_cast<float>(k));
    }
  }
}

}  // namespace
