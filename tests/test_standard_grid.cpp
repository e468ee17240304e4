// Standard 2 mm grid, voxel distances, nearest non-zero voxel and the
// neighbourhood offsets.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "support.h"

namespace {

voxel V(int x, int y, int z) { return voxel{static_cast<short>(x), static_cast<short>(y), static_cast<short>(z)}; }

// The standard grid written out literally: integer positions, a 16-bit row
// number, and the box with two layers left out on every face.
int reference_index(voxel v) {
  if (v.x < -86 || v.x > 86 || v.y < -122 || v.y > 86 || v.z < -68 || v.z > 104) return -1;
  int i = (90 - v.x) / 2, j = (v.y + 126) / 2, k = (v.z + 72) / 2;
  return i + 91 * (j + 109 * k);
}

voxel reference_voxel(int index) {
  int i = index % 91;
  short q = static_cast<short>(index / 91);
  return V(90 - 2 * i, 2 * (q % 109) - 126, 2 * (q / 109) - 72);
}

void expect_same(voxel a, voxel b, const std::string &what) {
  EXPECT_EQ(a.x, b.x) << what;
  EXPECT_EQ(a.y, b.y) << what;
  EXPECT_EQ(a.z, b.z) << what;
}

TEST(StandardGrid, WorkedPointsMapToTheirIndexes) {
  struct Case {
    const char *name;
    voxel v;
    int index;
  } cases[] = {
      {"origin", V(0, 0, 0), 45 + 91 * 63 + 9919 * 36},
      {"lowest corner of the box", V(86, -122, -68), 20022},
      {"highest corner of the box", V(-86, 86, 104), 88 + 91 * 106 + 9919 * 88},
      {"x one past the right face", V(87, 0, 0), -1},
      {"x one past the left face", V(-87, 0, 0), -1},
      {"y one past the front face", V(0, 87, 0), -1},
      {"y one below the back face", V(0, -123, 0), -1},
      {"z one past the top", V(0, 0, 105), -1},
      {"z one below the bottom", V(0, 0, -69), -1},
      {"odd point joins (2, 0, 0)", V(1, 1, 1), 44 + 91 * 63 + 9919 * 36},
      {"most negative coordinates", V(-32768, -32768, -32768), -1},
      {"most positive coordinates", V(32767, 32767, 32767), -1},
  };
  for (const Case &c : cases) EXPECT_EQ(Zv_index_from_voxel(c.v), c.index) << c.name;
}

TEST(StandardGrid, EveryPointOfTheBoxFollowsTheIntegerFormula) {
  for (int z = -70; z <= 106; z++)
    for (int y = -124; y <= 88; y++)
      for (int x = -88; x <= 88; x++) {
        voxel v = V(x, y, z);
        int got = Zv_index_from_voxel(v), want = reference_index(v);
        if (got != want) {
          ADD_FAILURE() << "point (" << x << ", " << y << ", " << z << "): " << got << " instead of " << want;
          return;
        }
      }
}

TEST(StandardGrid, EveryIndexMapsToItsMillimetresAndInsideTheBoxBack) {
  struct Case {
    const char *name;
    int index;
    voxel v;
  } cases[] = {
      {"first index", 0, V(90, -126, -72)},
      {"last index", 902628, V(-90, 90, 108)},
      {"origin", 362862, V(0, 0, 0)},
      // Past the last index the lattice simply continues: one slice higher.
      {"one past the last index", 902629, V(90, -126, 110)},
  };
  for (const Case &c : cases) expect_same(Zv_voxel_from_index(c.index), c.v, c.name);

  int inside = 0;
  for (int index = 0; index < 902629; index++) {
    voxel v = Zv_voxel_from_index(index), want = reference_voxel(index);
    if (v.x != want.x || v.y != want.y || v.z != want.z) {
      ADD_FAILURE() << "index " << index;
      return;
    }
    int back = Zv_index_from_voxel(v);
    if (back != -1) {
      inside++;
      ASSERT_EQ(back, index) << "round trip of index " << index;
    }
  }
  // Positions 2..88 along x and z, 2..106 along y keep a full margin.
  EXPECT_EQ(inside, 87 * 105 * 87);
}

TEST(VoxelDistance, SquaresAndSumsInSinglePrecisionInTheWrittenOrder) {
  struct Case {
    const char *name;
    voxel a, b;
    float d2;
  } cases[] = {
      {"worked value", V(0, 0, 0), V(2, -2, 4), 24.0f},
      {"same point", V(5, -7, 9), V(5, -7, 9), 0.0f},
      {"3-4-12 triangle", V(3, 4, 12), V(0, 0, 0), 169.0f},
      // 4097^2 = 16,785,409 is a tie between floats 16,785,408 and 16,785,410
      // and rounds to even; adding 1 twice ties again each time, so the
      // result stays 16,785,408 (the exact sum would round to 16,785,412).
      {"rounded after every step", V(4097, 1, 1), V(0, 0, 0), 16785408.0f},
      // 65,535^2 = 4,294,836,225 rounds to 4,294,836,224 (floats step by 256
      // there); doubling is exact.
      {"extreme coordinates", V(32767, 32767, 0), V(-32768, -32768, 0), 8589672448.0f},
  };
  for (const Case &c : cases) EXPECT_EQ(Zv_voxel_distance2(c.a, c.b), c.d2) << c.name;
}

// The nearest-region search written out literally: every index converted with
// the image-grid conversion, distances in wide integers.
int reference_nearest(voxel v, int count, const float *values, short *dim, float *step, float *origin) {
  if (count <= 0) return 0;
  int best = 0;
  float best_d = std::numeric_limits<float>::max();
  for (int i = 0; i < count; i++) {
    if (values[i] == 0.0f) continue;
    voxel p = Zv_voxel_from_index(i, dim, step, origin);
    int64_t dx = p.x - v.x, dy = p.y - v.y, dz = p.z - v.z;
    float d = static_cast<float>(dx * dx + dy * dy + dz * dz);
    if (d == 0.0f) return i;
    if (d < best_d) {
      best = i;
      best_d = d;
    }
  }
  return best;
}

TEST(NearestRegion, FindsTheNearestNonZeroVoxelWithTiesToTheLowerIndex) {
  // 5 x 4 x 3 grid, 2 mm steps, x decreasing: position (i, j, k) is at
  // (4 - 2i, 2j - 2, 2k - 2), index i + 5j + 20k.
  short dim[3] = {5, 4, 3};
  float step[3] = {-2, 2, 2}, origin[3] = {4, -2, -2};
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char *name;
    voxel v;
    std::vector<std::pair<int, float>> nonzero;
    int count;
    int want;
  } cases[] = {
      {"value at the point itself", V(0, 0, 0), {{2 + 5 + 20, 1.0f}}, 60, 27},
      {"all zero", V(0, 0, 0), {}, 60, 0},
      {"count zero", V(0, 0, 0), {{27, 1.0f}}, 0, 0},
      {"negative count", V(0, 0, 0), {{27, 1.0f}}, -3, 0},
      {"NaN counts as non-zero", V(0, 0, 0), {{59, 1.0f}, {28, nan}}, 60, 28},
      {"negative values count", V(4, -2, -2), {{59, 2.0f}, {30, -1.0f}}, 60, 30},
      // (1, 0, 0) lies 1 mm from positions i = 1 (x 2) and i = 2 (x 0).
      {"tie goes to the lower index", V(1, 0, 0), {{27, 1.0f}, {26, 1.0f}}, 60, 26},
      {"tie in reverse storage", V(1, 0, 0), {{26, 1.0f}, {27, 1.0f}}, 60, 26},
      {"values past count are ignored", V(0, 0, 0), {{5, 1.0f}, {27, 1.0f}}, 20, 5},
      {"point far outside the grid", V(-1000, 0, 0), {{0, 1.0f}, {4, 1.0f}}, 60, 4},
  };
  for (const Case &c : cases) {
    std::vector<float> values(60, 0.0f);
    for (auto &nz : c.nonzero) values[nz.first] = nz.second;
    EXPECT_EQ(Zv_nearest_region(c.v, c.count, values.data(), dim, step, origin), c.want) << c.name;
  }
}

TEST(NearestRegion, MatchesTheLiteralSearchOnRandomMaps) {
  struct Grid {
    const char *name;
    short dim[3];
    float step[3], origin[3];
    int count;
  } grids[] = {
      {"2 mm grid", {13, 11, 9}, {-2, 2, 2}, {12, -10, -8}, 13 * 11 * 9},
      {"fractional steps", {10, 9, 8}, {-1.5f, 1.25f, 2.5f}, {7.3f, -5.1f, -9.9f}, 10 * 9 * 8},
      {"count short of the grid", {7, 6, 5}, {1, 1, 1}, {-3, -3, -2}, 100},
      {"count beyond the grid", {7, 6, 5}, {1, 1, 1}, {-3, -3, -2}, 7 * 6 * 5 + 50},
  };
  std::mt19937 rng(12345);
  for (Grid &g : grids) {
    std::vector<float> values(g.count);
    for (int trial = 0; trial < 40; trial++) {
      std::uniform_real_distribution<float> u(0, 1);
      float density = trial % 4 == 0 ? 0.002f : 0.05f;
      for (float &x : values) x = u(rng) < density ? 1.0f : 0.0f;
      std::uniform_int_distribution<int> c(-20, 20);
      voxel v = V(c(rng), c(rng), c(rng));
      EXPECT_EQ(Zv_nearest_region(v, g.count, values.data(), g.dim, g.step, g.origin),
                reference_nearest(v, g.count, values.data(), g.dim, g.step, g.origin))
          << g.name << ", trial " << trial;
    }
  }
}

TEST(NearestRegion, DistancesBeyondTheIntRangeDoNotWrap) {
  // Squared distances here exceed 2^32; wrapped 32-bit arithmetic would rank
  // them arbitrarily.
  short dim[3] = {3, 1, 1};
  float step[3] = {1, 1, 1}, origin[3] = {-32000, -32000, -32000};
  float values[3] = {1, 0, 1};
  EXPECT_EQ(Zv_nearest_region(V(32767, 32767, 32767), 3, values, dim, step, origin), 2);
  EXPECT_EQ(Zv_nearest_region(V(-32768, -32768, -32768), 3, values, dim, step, origin), 0);
}

TEST(NeighbourOffsets, StandardGridOffsetsAreTheWorkedValues) {
  short dim[3] = {91, 109, 91};
  int offsets[13];
  Zv_set_img_neighbours(offsets, dim);
  const int want[13] = {-1, -90, -91, -92, -9827, -9828, -9829, -9918, -9919, -9920, -10009, -10010, -10011};
  for (int e = 0; e < 13; e++) EXPECT_EQ(offsets[e], want[e]) << "entry " << e;
}

TEST(NeighbourOffsets, EachEntryStepsToItsNeighbourInTheBlock) {
  // Decode each offset from an interior voxel of a small grid back into a
  // step and compare with the table of steps.
  const int steps[13][3] = {{-1, 0, 0},  {1, -1, 0},  {0, -1, 0},  {-1, -1, 0}, {1, 1, -1},
                            {0, 1, -1},  {-1, 1, -1}, {1, 0, -1},  {0, 0, -1},  {-1, 0, -1},
                            {1, -1, -1}, {0, -1, -1}, {-1, -1, -1}};
  short dim[3] = {6, 5, 4};
  int offsets[13];
  Zv_set_img_neighbours(offsets, dim);
  const int ci = 2, cj = 2, ck = 2, centre = ci + 6 * (cj + 5 * ck);
  for (int e = 0; e < 13; e++) {
    int n = centre + offsets[e];
    int i = n % 6, j = (n / 6) % 5, k = n / 30;
    EXPECT_EQ(i - ci, steps[e][0]) << "entry " << e;
    EXPECT_EQ(j - cj, steps[e][1]) << "entry " << e;
    EXPECT_EQ(k - ck, steps[e][2]) << "entry " << e;
    EXPECT_LT(offsets[e], 0) << "entry " << e << " reaches a smaller index";
  }
}

}  // namespace
