// Connected components and cluster order; grouping of points by distance.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

#include "support.h"

namespace {


// ---------------------------------------------------------------------------
// Literal reference of the labelling: one pass in storage order in which every
// merge relabels all earlier voxels, then the carried sort and renumbering.
// ---------------------------------------------------------------------------

struct Labelling {
  int K = 0;
  std::vector<float> labels;
  std::vector<int> sizes;
  std::vector<float> sums;
};

void reference_offsets(int *o, int nx, int ny) {
  int nxy = nx * ny;
  const int table[13] = {-1,       1 - nx,   -nx,          -nx - 1,       nx - nxy + 1, nx - nxy, nx - nxy - 1,
                         1 - nxy, -nxy,     -nxy - 1,     -nxy - nx + 1, -nxy - nx,    -nxy - nx - 1};
  memcpy(o, table, sizeof table);
}

// sizes and sums start filled with `fill` so that untouched entries show.
Labelling reference_labelling(const std::vector<float> &values, short *imgdim, int capacity, float fill) {
  int n = static_cast<int>(values.size());
  Labelling r;
  r.labels.assign(n, 0.0f);
  r.sizes.assign(capacity, static_cast<int>(fill));
  r.sums.assign(capacity, fill);
  int o[13];
  reference_offsets(o, imgdim[0], imgdim[1]);
  int L = 0;
  for (int j = 0; j < n; j++) {
    if (!(values[j] > 0)) continue;
    int b = 0;
    for (int t = 0; t < 13; t++) {
      int k = j + o[t];
      if (k < 0 || k >= n) continue;
      int d = static_cast<int>(r.labels[k]);
      if (d == 0) continue;
      if (b == 0) {
        b = d;
      } else if (d != b) {
        for (int m = 0; m < j; m++)
          if (r.labels[m] == static_cast<float>(d)) r.labels[m] = static_cast<float>(b);
        r.sizes[b - 1] += r.sizes[d - 1];
        r.sums[b - 1] += r.sums[d - 1];
        r.sizes[d - 1] = 0;
        r.sums[d - 1] = 0;
      }
    }
    if (b == 0) {
      L++;
      r.sizes[L - 1] = 1;
      r.sums[L - 1] = values[j];
      r.labels[j] = static_cast<float>(L);
    } else {
      r.sizes[b - 1] += 1;
      r.sums[b - 1] += values[j];
      r.labels[j] = static_cast<float>(b);
    }
  }
  if (L == 0) return r;
  std::vector<int> order(L), rank(L);
  for (int i = 0; i < L; i++) order[i] = i;
  innerZv_sort_float_desc_and_order_two_int(&r.sums[0], &r.sums[L - 1], &r.sizes[0], &r.sizes[L - 1], &order[0],
                                            &order[L - 1]);
  for (int i = 0; i < L; i++) rank[order[i]] = i;
  for (int j = 0; j < n; j++)
    if (r.labels[j] != 0) r.labels[j] = static_cast<float>(rank[static_cast<int>(r.labels[j]) - 1] + 1);
  r.K = r.sizes[L - 1] != 0 ? L : 0;
  if (r.K == 0)
    for (int i = L - 1; i >= 0; i--)
      if (r.sizes[i] != 0) {
        r.K = i + 1;
        break;
      }
  return r;
}

Labelling run_labelling(const std::vector<float> &values, short *imgdim, int capacity, float fill) {
  Labelling r;
  r.labels.assign(values.size(), 0.0f);
  r.sizes.assign(capacity, static_cast<int>(fill));
  r.sums.assign(capacity, fill);
  std::vector<float> copy = values;
  r.K = Zv_connected_components_labeling(static_cast<int>(values.size()), capacity, copy.data(), r.labels.data(),
                                         r.sizes.data(), r.sums.data(), imgdim);
  return r;
}

int count_positive(const std::vector<float> &v) {
  int c = 0;
  for (float x : v) c += x > 0;
  return c;
}

uint32_t bits(float f) {
  uint32_t b;
  memcpy(&b, &f, 4);
  return b;
}

void expect_same(const Labelling &want, const Labelling &got, const std::string &what) {
  ASSERT_EQ(got.K, want.K) << what;
  ASSERT_EQ(got.sizes, want.sizes) << what;
  for (size_t i = 0; i < want.sums.size(); i++)
    ASSERT_EQ(bits(got.sums[i]), bits(want.sums[i])) << what << " sum " << i;
  for (size_t j = 0; j < want.labels.size(); j++) ASSERT_EQ(got.labels[j], want.labels[j]) << what << " voxel " << j;
}

// ---------------------------------------------------------------------------
// Labelling: identity with the reference
// ---------------------------------------------------------------------------

TEST(ConnectedComponents, MatchesTheRelabellingProcedureOnRandomMaps) {
  struct Kind {
    const char *name;
    short nx, ny, nz;
    double density;
    int levels;  // 0: binary map (sums equal sizes), else that many values
  };
  const Kind kinds[] = {
      {"binary dense", 9, 8, 7, 0.45, 0},    {"binary sparse", 12, 10, 6, 0.2, 0},
      {"binary thin rows", 3, 17, 9, 0.5, 0}, {"few levels", 10, 9, 8, 0.4, 3},
      {"binary larger", 24, 20, 10, 0.3, 0},  {"two levels larger", 22, 19, 11, 0.33, 2},
      {"many levels", 11, 7, 9, 0.35, 1000},  {"single row grid", 40, 1, 1, 0.6, 2},
      {"flat slices", 13, 11, 1, 0.5, 0},     {"tiny grid", 2, 2, 2, 0.7, 2},
  };
  std::mt19937 rng(20240611);
  for (const Kind &kind : kinds) {
    short imgdim[3] = {kind.nx, kind.ny, kind.nz};
    int n = kind.nx * kind.ny * kind.nz;
    for (int trial = 0; trial < 40; trial++) {
      std::uniform_real_distribution<double> u(0, 1);
      std::vector<float> values(n);
      for (float &v : values) {
        double r = u(rng);
        if (r >= kind.density) {
          // Outside: zero, negative or NaN.
          v = r > 0.95 ? NAN : (r > 0.9 ? -1.5f : 0.0f);
        } else if (kind.levels == 0) {
          v = 1.0f;
        } else {
          v = 0.1f + static_cast<float>(rng() % kind.levels) * 0.37f;
        }
      }
      int capacity = count_positive(values) + 3;
      std::string what = std::string(kind.name) + " trial " + std::to_string(trial);
      expect_same(reference_labelling(values, imgdim, capacity, -7.0f), run_labelling(values, imgdim, capacity, -7.0f),
                  what);
    }
  }
}

// Combs and staircases: many provisional clusters merged late, the case in
// which relabelling does most of its work.
TEST(ConnectedComponents, MatchesTheRelabellingProcedureOnCombsAndStaircases) {
  short imgdim[3] = {16, 14, 6};
  int nx = 16, ny = 14, nz = 6, n = nx * ny * nz;
  struct Pattern {
    const char *name;
    bool (*inside)(int i, int j, int k);
  };
  const Pattern patterns[] = {
      {"comb joined at the far row", [](int i, int j, int) { return i % 2 == 0 || j == 13; }},
      {"teeth joined in the next slice", [](int i, int j, int k) { return k % 2 == 1 ? true : (i % 2 == 0 && j % 2 == 0); }},
      {"teeth opened over an empty slice, merged by the plane above",
       [](int i, int j, int k) { return k % 3 == 2 || (k % 3 == 1 && i % 2 == 0 && j % 2 == 0); }},
      {"staircase", [](int i, int j, int k) { return (i + j + k) % 5 == 0 || (i + 2 * j) % 7 == 0; }},
      {"reversed comb", [](int i, int j, int) { return i % 3 == 2 || j == 12 || (i == 15 && j % 2 == 0); }},
  };
  for (const Pattern &p : patterns) {
    for (int weighting = 0; weighting < 3; weighting++) {
      std::vector<float> values(n, 0.0f);
      for (int k = 0; k < nz; k++)
        for (int j = 0; j < ny; j++)
          for (int i = 0; i < nx; i++)
            if (p.inside(i, j, k))
              values[i + nx * (j + ny * k)] = weighting == 0 ? 1.0f : (weighting == 1 ? 0.1f * (1 + (i * 7 + j) % 5) : 1e-3f + i);
      int capacity = count_positive(values);
      std::string what = std::string(p.name) + " weighting " + std::to_string(weighting);
      expect_same(reference_labelling(values, imgdim, capacity, -7.0f), run_labelling(values, imgdim, capacity, -7.0f),
                  what);
    }
  }
}

// ---------------------------------------------------------------------------
// Labelling: cases worked by hand
// ---------------------------------------------------------------------------

struct Grid {
  short imgdim[3];
  int n() const { return imgdim[0] * imgdim[1] * imgdim[2]; }
  int at(int i, int j, int k) const { return i + imgdim[0] * (j + imgdim[1] * k); }
};

TEST(ConnectedComponents, NoPositiveVoxelLeavesEverythingAsItWas) {
  Grid g{{4, 4, 3}};
  std::vector<float> values(g.n(), 0.0f);
  values[5] = -2.0f;
  values[9] = NAN;
  std::vector<float> labels(g.n(), 0.0f);
  std::vector<int> sizes(4, 99);
  std::vector<float> sums(4, 99.0f);
  EXPECT_EQ(Zv_connected_components_labeling(g.n(), 4, values.data(), labels.data(), sizes.data(), sums.data(),
                                             g.imgdim),
            0);
  EXPECT_EQ(labels, std::vector<float>(g.n(), 0.0f));
  EXPECT_EQ(sizes, std::vector<int>(4, 99));
  EXPECT_EQ(sums, std::vector<float>(4, 99.0f));
  EXPECT_EQ(Zv_connected_components_labeling(0, 4, values.data(), labels.data(), sizes.data(), sums.data(),
                                             g.imgdim),
            0);
}

TEST(ConnectedComponents, HandWorkedMaps) {
  // Grid 5 x 4 x 3; each case lists positive voxels (i, j, k, value) and the
  // expected clusters in numbering order: size, sum, and one member each.
  struct Voxel {
    int i, j, k;
    float v;
  };
  struct Expected {
    int size;
    float sum;
    int i, j, k;
  };
  struct Case {
    const char *name;
    std::vector<Voxel> voxels;
    std::vector<Expected> clusters;
  };
  const Case cases[] = {
      {"one voxel", {{2, 1, 1, 3.5f}}, {{1, 3.5f, 2, 1, 1}}},
      {"corner contact joins", {{1, 1, 1, 1}, {2, 2, 2, 1}}, {{2, 2.0f, 1, 1, 1}}},
      // Equal sums: the carried sort moves the first of two equal keys last.
      {"negative between stays apart", {{0, 1, 0, 1}, {2, 1, 0, 1}}, {{1, 1.0f, 2, 1, 0}, {1, 1.0f, 0, 1, 0}}},
      {"numbered by sum not size",
       {{0, 0, 0, 1}, {1, 0, 0, 1}, {2, 0, 0, 1}, {0, 3, 2, 5}},
       {{1, 5.0f, 0, 3, 2}, {3, 3.0f, 1, 0, 0}}},
      {"row end touches next row start", {{4, 1, 1, 2}, {0, 2, 1, 1}}, {{2, 3.0f, 4, 1, 1}}},
      {"U shape counted once",
       // Two arms seen first as separate clusters, joined by the bottom row.
       {{0, 0, 0, 1}, {0, 1, 0, 1}, {0, 2, 0, 1}, {3, 0, 0, 2}, {3, 1, 0, 2}, {3, 2, 0, 2},
        {1, 3, 0, 1}, {2, 3, 0, 1}, {2, 1, 2, 0.5f}},
       {{8, 11.0f, 2, 3, 0}, {1, 0.5f, 2, 1, 2}}},
  };
  for (const Case &c : cases) {
    Grid g{{5, 4, 3}};
    std::vector<float> values(g.n(), 0.0f);
    for (const Voxel &v : c.voxels) values[g.at(v.i, v.j, v.k)] = v.v;
    // A negative value and a NaN in every map, away from the cases' voxels.
    if (values[g.at(1, 1, 0)] == 0) values[g.at(1, 1, 0)] = -3.0f;
    Labelling r = run_labelling(values, g.imgdim, static_cast<int>(c.voxels.size()), 0.0f);
    ASSERT_EQ(r.K, static_cast<int>(c.clusters.size())) << c.name;
    for (int k = 0; k < r.K; k++) {
      EXPECT_EQ(r.sizes[k], c.clusters[k].size) << c.name << " cluster " << k + 1;
      EXPECT_EQ(r.sums[k], c.clusters[k].sum) << c.name << " cluster " << k + 1;
      EXPECT_EQ(r.labels[g.at(c.clusters[k].i, c.clusters[k].j, c.clusters[k].k)], k + 1.0f) << c.name;
    }
    for (size_t e = r.K; e < r.sizes.size(); e++) {
      EXPECT_EQ(r.sizes[e], 0) << c.name;
      EXPECT_EQ(r.sums[e], 0.0f) << c.name;
    }
    int labelled = 0;
    for (int j = 0; j < g.n(); j++) {
      labelled += r.labels[j] != 0;
      if (!(values[j] > 0)) EXPECT_EQ(r.labels[j], 0.0f) << c.name << " voxel " << j;
    }
    EXPECT_EQ(labelled, static_cast<int>(c.voxels.size())) << c.name;
  }
}

TEST(ConnectedComponents, NaNBetweenPositiveVoxelsNeverJoinsThem) {
  Grid g{{5, 3, 3}};
  std::vector<float> values(g.n(), 0.0f);
  values[g.at(0, 1, 1)] = 2.0f;
  values[g.at(1, 1, 1)] = NAN;
  values[g.at(2, 1, 1)] = 1.0f;
  Labelling r = run_labelling(values, g.imgdim, 2, 0.0f);
  ASSERT_EQ(r.K, 2);
  EXPECT_EQ(r.labels[g.at(0, 1, 1)], 1.0f);
  EXPECT_EQ(r.labels[g.at(1, 1, 1)], 0.0f);
  EXPECT_EQ(r.labels[g.at(2, 1, 1)], 2.0f);
}

// On a volume shorter than the neighbourhood's reach every offset points
// before the array: the voxels must still be labelled, reading nothing outside.
TEST(ConnectedComponents, VolumeShorterThanTheNeighbourhoodIsLabelled) {
  short imgdim[3] = {91, 109, 91};
  std::vector<float> values = {1.0f, 0.0f, 2.0f, 3.0f};
  Labelling r = run_labelling(values, imgdim, 3, 0.0f);
  Labelling want = reference_labelling(values, imgdim, 3, 0.0f);
  expect_same(want, r, "short volume");
  EXPECT_EQ(r.K, 2);
  EXPECT_EQ(r.labels, (std::vector<float>{2.0f, 0.0f, 1.0f, 1.0f}));
}

// A label array that is not zero on entry cannot lead the labelling astray:
// only positive voxels are labelled and the rest are cleared.
TEST(ConnectedComponents, GarbageInTheLabelArrayIsOverwritten) {
  Grid g{{4, 4, 2}};
  std::vector<float> values(g.n(), 0.0f);
  values[g.at(1, 1, 1)] = 1.0f;
  std::vector<float> labels(g.n(), 12345.0f);
  std::vector<int> sizes(1);
  std::vector<float> sums(1);
  ASSERT_EQ(Zv_connected_components_labeling(g.n(), 1, values.data(), labels.data(), sizes.data(), sums.data(),
                                             g.imgdim),
            1);
  for (int j = 0; j < g.n(); j++) EXPECT_EQ(labels[j], j == g.at(1, 1, 1) ? 1.0f : 0.0f) << j;
}

// ---------------------------------------------------------------------------
// Point grouping
// ---------------------------------------------------------------------------

// Literal reference: phase 1 in list order, phase 2 repeated passes, then
// members sorted.
std::vector<std::vector<int>> reference_groups(const std::vector<voxel> &p) {
  auto near = [&](int a, int b) {
    float dx = static_cast<float>(p[a].x - p[b].x), dy = static_cast<float>(p[a].y - p[b].y),
          dz = static_cast<float>(p[a].z - p[b].z);
    return (dx * dx + dy * dy) + dz * dz <= 64.0f;
  };
  std::vector<std::vector<int>> groups;
  for (int i = 0; i < static_cast<int>(p.size()); i++) {
    bool placed = false;
    for (auto &g : groups) {
      for (int m : g)
        if (near(i, m)) {
          g.push_back(i);
          placed = true;
          break;
        }
      if (placed) break;
    }
    if (!placed) groups.push_back({i});
  }
  bool merged = true;
  while (merged) {
    merged = false;
    for (size_t a = 0; a < groups.size(); a++) {
      size_t b = a + 1;
      while (b < groups.size()) {
        bool found = false;
        for (int x : groups[a]) {
          for (int y : groups[b])
            if (near(x, y)) {
              found = true;
              break;
            }
          if (found) break;
        }
        if (found) {
          groups[a].insert(groups[a].end(), groups[b].begin(), groups[b].end());
          groups.erase(groups.begin() + b);
          merged = true;
        } else {
          b++;
        }
      }
    }
  }
  for (auto &g : groups) std::sort(g.begin(), g.end());
  return groups;
}

std::vector<std::vector<int>> run_groups(std::vector<voxel> p) {
  int n = static_cast<int>(p.size());
  std::vector<int *> groups(n + 1, nullptr);
  int sentinel = 0;
  groups[n] = &sentinel;
  int G = Zv_cluster_sorted_voxels(groups.data(), n, p.data());
  std::vector<std::vector<int>> out;
  for (int g = 0; g < G; g++) {
    out.emplace_back(groups[g] + 1, groups[g] + 1 + groups[g][0]);
    free(groups[g]);
  }
  for (int g = G; g < n; g++) EXPECT_EQ(groups[g], nullptr) << "pointer " << g << " was touched";
  return out;
}

TEST(PointGrouping, MatchesThePairwiseProcedureOnRandomPoints) {
  std::mt19937 rng(77);
  struct Spread {
    const char *name;
    int range;
    int count;
  };
  const Spread spreads[] = {{"with repeats", 3, 80}, {"dense", 20, 60}, {"medium", 50, 120}, {"sparse", 200, 80}, {"negative and wide", 3000, 50}};
  for (const Spread &s : spreads) {
    for (int trial = 0; trial < 20; trial++) {
      std::vector<voxel> p(s.count);
      for (voxel &v : p) {
        v.x = static_cast<short>(static_cast<int>(rng() % (2 * s.range + 1)) - s.range);
        v.y = static_cast<short>(static_cast<int>(rng() % (2 * s.range + 1)) - s.range);
        v.z = static_cast<short>(static_cast<int>(rng() % (2 * s.range + 1)) - s.range);
      }
      EXPECT_EQ(run_groups(p), reference_groups(p)) << s.name << " trial " << trial;
    }
  }
}

TEST(PointGrouping, HandWorkedLists) {
  struct Case {
    const char *name;
    std::vector<voxel> points;
    std::vector<std::vector<int>> groups;
  };
  const Case cases[] = {
      {"empty", {}, {}},
      {"distance 8 joins", {{0, 0, 0}, {8, 0, 0}}, {{0, 1}}},
      {"squared distance 64 joins", {{0, 0, 0}, {0, 0, 8}}, {{0, 1}}},
      {"squared distance 65 stays apart", {{0, 0, 0}, {8, 1, 0}}, {{0}, {1}}},
      {"far points joined by a later one", {{0, 0, 0}, {14, 0, 0}, {30, 0, 0}, {7, 0, 0}}, {{0, 1, 3}, {2}}},
      {"groups ordered by first member", {{100, 0, 0}, {0, 0, 0}, {104, 3, 0}, {-5, 0, 1}}, {{0, 2}, {1, 3}}},
      {"chain across cube edges", {{-9, -9, -9}, {-1, -9, -9}, {7, -9, -9}, {15, -9, -9}, {-200, 300, 5}},
       {{0, 1, 2, 3}, {4}}},
      {"extreme coordinates", {{-32768, -32768, -32768}, {32767, 32767, 32767}, {-32760, -32768, -32768}},
       {{0, 2}, {1}}},
  };
  for (const Case &c : cases) EXPECT_EQ(run_groups(c.points), c.groups) << c.name;
}

// Repeated points: copies sit at distance 0 and join; the result is the same
// as for the reference on a short list, and a long list of copies is grouped
// the same way.
TEST(PointGrouping, RepeatedPointsJoinTheirCopies) {
  const voxel near_a{10, 10, 10}, near_b{14, 10, 10}, far{40, 10, 10};
  std::vector<voxel> shortlist = {far, near_a, far, near_b, near_a, far};
  EXPECT_EQ(run_groups(shortlist), reference_groups(shortlist));
  std::vector<voxel> p;
  std::vector<int> first, second;
  for (int i = 0; i < 30000; i++) {
    p.push_back(i % 3 == 0 ? far : (i % 3 == 1 ? near_a : near_b));
    (i % 3 == 0 ? first : second).push_back(i);
  }
  EXPECT_EQ(run_groups(p), (std::vector<std::vector<int>>{first, second}));
}

// Running out of memory ends the process with the allocators' message and
// status 1, whichever work array could not be had.
TEST(PointGrouping, RunningOutOfMemoryIsReportedAsInsufficientMemory) {
  if (vt::kAddressSanitizer) GTEST_SKIP() << "no address-space limit under AddressSanitizer";
  // Three million isolated points: the work arrays need far more than 40 MB.
  const int n = 3000000;
  std::vector<voxel> p(n);
  for (int i = 0; i < n; i++)
    p[i] = {static_cast<short>(9 * (i % 1000) - 9000), static_cast<short>(9 * ((i / 1000) % 1000) - 9000),
            static_cast<short>(9 * (i / 1000000))};
  std::vector<int *> groups(n);
  vt::Child c = vt::run_in_child([&] {
    vt::limit_address_space_to_current_plus(40L << 20);
    Zv_cluster_sorted_voxels(groups.data(), n, p.data());
  });
  EXPECT_TRUE(c.exited) << "signal " << c.signal;
  EXPECT_EQ(c.status, 1);
  EXPECT_EQ(c.out, "\n\nWARNING: Insufficient memory\n.\nThe program will close as this problem could cause fatal errors.\n");
}

TEST(PointGrouping, OneGroupHoldsTheCountAndEveryPosition) {
  std::vector<voxel> p;
  for (int i = 0; i < 30; i++) p.push_back({static_cast<short>(i * 3), static_cast<short>(i % 2), 0});
  std::vector<int> all(30);
  for (int i = 0; i < 30; i++) all[i] = i;
  EXPECT_EQ(run_groups(p), std::vector<std::vector<int>>{all});
}

}  // namespace
