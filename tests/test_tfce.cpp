// Threshold-free cluster enhancement and cluster extents of packed maps:
// hand-worked maps, a brute-force model that labels the map at every distinct
// value, SciPy's labelling, and concurrent calls on one packed grid.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support.h"

namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

struct Dims {
  int nx, ny, nz;
  int n() const { return nx * ny * nz; }
};

// ---------------------------------------------------------------------------
// Brute-force model: label the map at each of its distinct values and add
// that piece's share of the integral, in long double.
// ---------------------------------------------------------------------------

// Grid neighbours of voxel v under connectivity C (6, 18, 26), within the grid.
std::vector<int> grid_neighbours(int v, Dims d, int C) {
  std::vector<int> out;
  int i = v % d.nx, j = (v / d.nx) % d.ny, k = v / (d.nx * d.ny);
  for (int dz = -1; dz <= 1; dz++)
    for (int dy = -1; dy <= 1; dy++)
      for (int dx = -1; dx <= 1; dx++) {
        int axes = (dx != 0) + (dy != 0) + (dz != 0);
        if (axes == 0 || (C == 6 && axes > 1) || (C == 18 && axes > 2)) continue;
        int a = i + dx, b = j + dy, c = k + dz;
        if (a < 0 || b < 0 || c < 0 || a >= d.nx || b >= d.ny || c >= d.nz) continue;
        out.push_back(a + d.nx * (b + d.ny * c));
      }
  return out;
}

// Components of the voxels where `member` holds, by breadth-first search.
std::vector<std::vector<int>> components(const std::vector<char> &member, Dims d, int C) {
  std::vector<std::vector<int>> found;
  std::vector<char> seen(member.size(), 0);
  for (int s = 0; s < d.n(); s++) {
    if (!member[s] || seen[s]) continue;
    std::vector<int> comp = {s};
    seen[s] = 1;
    for (size_t h = 0; h < comp.size(); h++)
      for (int q : grid_neighbours(comp[h], d, C))
        if (member[q] && !seen[q]) {
          seen[q] = 1;
          comp.push_back(q);
        }
    found.push_back(comp);
  }
  return found;
}

// TFCE of z over the voxels where inside holds (the others are not there at
// all), for each sign: at each distinct value t of the sign's magnitudes
// (a the one below, 0 first), every component of {magnitude >= t} of e
// voxels adds e^E (t^(H+1) - a^(H+1)) / (H+1) to each of its voxels.
std::vector<long double> brute_tfce(const std::vector<float> &z, const std::vector<char> &inside, Dims d, double E,
                                    double H, int C) {
  std::vector<long double> out(d.n(), 0.0L);
  for (int sign : {1, -1}) {
    std::vector<float> levels;
    for (int v = 0; v < d.n(); v++)
      if (inside[v] && std::isfinite(z[v]) && sign * z[v] > 0) levels.push_back(sign * z[v]);
    std::sort(levels.begin(), levels.end());
    levels.erase(std::unique(levels.begin(), levels.end()), levels.end());
    long double below = 0.0L;
    for (float t : levels) {
      std::vector<char> member(d.n(), 0);
      for (int v = 0; v < d.n(); v++) member[v] = inside[v] && std::isfinite(z[v]) && sign * z[v] >= t;
      long double piece = (powl(t, H + 1) - powl(below, H + 1)) / (H + 1);
      for (const std::vector<int> &comp : components(member, d, C)) {
        long double share = powl(static_cast<long double>(comp.size()), E) * piece;
        for (int v : comp) out[v] += sign * share;
      }
      below = t;
    }
  }
  return out;
}

// Spacing of floats near v.
double float_ulp(double v) {
  float f = static_cast<float>(std::fabs(v));
  return std::nextafter(f, INFINITY) - f;
}

// The packed voxels (grid indexes) where inside holds, and z there.
struct Packed {
  std::vector<int> voxels;
  std::vector<float> values;
};
Packed pack(const std::vector<float> &z, const std::vector<char> &inside) {
  Packed p;
  for (size_t v = 0; v < z.size(); v++)
    if (inside[v]) {
      p.voxels.push_back(static_cast<int>(v));
      p.values.push_back(z[v]);
    }
  return p;
}

// TFCE through the packed form over the voxels where inside holds; the
// result spread back over the grid (0 outside). *largest gets the return.
std::vector<float> packed_tfce(const std::vector<float> &z, const std::vector<char> &inside, Dims d,
                               const Zv_tfce_options &o, float *largest) {
  Packed p = pack(z, inside);
  short dims[3] = {static_cast<short>(d.nx), static_cast<short>(d.ny), static_cast<short>(d.nz)};
  Zv_packed_grid *grid = Zv_packed_grid_new(dims, static_cast<int>(p.voxels.size()), p.voxels.data());
  Zv_cluster_workspace *work = Zv_cluster_workspace_new(grid);
  EXPECT_NE(work, nullptr);
  std::vector<float> packed_out(p.voxels.size(), 7.0f);
  *largest = Zv_tfce_packed(grid, work, p.values.data(), packed_out.data(), &o);
  Zv_cluster_workspace_free(work);
  Zv_packed_grid_free(grid);
  std::vector<float> out(d.n(), 0.0f);
  for (size_t i = 0; i < p.voxels.size(); i++) out[p.voxels[i]] = packed_out[i];
  return out;
}

// ---------------------------------------------------------------------------
// Hand-worked maps
// ---------------------------------------------------------------------------

TEST(Tfce, HandWorkedMapsGiveTheirIntegrals) {
  const double r2 = std::sqrt(2.0), r3 = std::sqrt(3.0);
  struct Case {
    const char *name;
    Dims dims;
    std::vector<float> z;
    Zv_tfce_options options;
    std::vector<double> expected;
  } cases[] = {
      // One voxel of 2: e = 1 over (0, 2]: 1 * 2^3 / 3.
      {"single voxel", {3, 1, 1}, {0, 2, 0}, {}, {0, 8.0 / 3, 0}},
      // A 2 x 2 plateau of 3: e = 4 over (0, 3]: sqrt(4) * 27 / 3 = 18.
      {"plateau", {2, 2, 1}, {3, 3, 3, 3}, {}, {18, 18, 18, 18}},
      // Two peaks joined by a saddle, the higher one a two-voxel plateau:
      // (0, 1]: all four, sqrt(4) * 1/3; (1, 2]: {3, 3} and {2} apart,
      // sqrt(2) * (8 - 1)/3 and 1 * 7/3; (2, 3]: {3, 3}, sqrt(2) * (27 - 8)/3.
      {"two peaks joined at a saddle",
       {4, 1, 1},
       {3, 3, 1, 2},
       {},
       {2.0 / 3 + r2 * 26 / 3, 2.0 / 3 + r2 * 26 / 3, 2.0 / 3, 2.0 / 3 + 7.0 / 3}},
      // The same map negated: every value negated.
      {"negative saddle",
       {4, 1, 1},
       {-3, -3, -1, -2},
       {},
       {-(2.0 / 3 + r2 * 26 / 3), -(2.0 / 3 + r2 * 26 / 3), -2.0 / 3, -(2.0 / 3 + 7.0 / 3)}},
      // Signs apart: 3 and 2 are not joined through -1. 27/3, -(1/3), 8/3.
      {"signs apart", {3, 1, 1}, {3, -1, 2}, {}, {9, -1.0 / 3, 8.0 / 3}},
      // Three unequal steps, one voxel each: (0, 1]: e = 3, sqrt(3)/3;
      // (1, 2]: e = 2, sqrt(2) * 7/3; (2, 4]: e = 1, (64 - 8)/3.
      {"staircase", {3, 1, 1}, {1, 2, 4}, {}, {r3 / 3, r3 / 3 + r2 * 7 / 3, r3 / 3 + r2 * 7 / 3 + 56.0 / 3}},
      // E = 1, H = 1 on the saddle: pieces e * (b^2 - a^2) / 2:
      // (0, 1]: 4 * 1/2 = 2; (1, 2]: {3, 3}: 2 * 3/2 = 3, {2}: 1 * 3/2;
      // (2, 3]: 2 * 5/2 = 5.
      {"saddle, E 1, H 1", {4, 1, 1}, {3, 3, 1, 2}, {1.0, 1.0, 6}, {10, 10, 2, 3.5}},
      // E = 2, H = 0 on the plateau: 4^2 * 3 = 48.
      {"plateau, E 2, H 0", {2, 2, 1}, {3, 3, 3, 3}, {2.0, 0.0, 6}, {48, 48, 48, 48}},
      // H = 0.5 on one voxel of 4: 4^1.5 / 1.5 = 16/3.
      {"single voxel, H 0.5", {1, 1, 1}, {4}, {0.5, 0.5, 6}, {16.0 / 3}},
      // E = 0: the extent does not count; one voxel of 2 in a 2 x 1 x 1 map
      // of 2 and 1: 8/3 for the 2, 1/3 for the 1.
      {"E 0", {2, 1, 1}, {2, 1}, {0.0, 2.0, 6}, {8.0 / 3, 1.0 / 3}},
      // Two voxels of 2 that share an edge (x and y differ): apart with faces
      // only (8/3 each), joined with edges or corners: sqrt(2) * 8/3.
      {"edge neighbours, C 6", {2, 2, 1}, {2, 0, 0, 2}, {0.5, 2.0, 6}, {8.0 / 3, 0, 0, 8.0 / 3}},
      {"edge neighbours, C 18", {2, 2, 1}, {2, 0, 0, 2}, {0.5, 2.0, 18}, {r2 * 8 / 3, 0, 0, r2 * 8 / 3}},
      {"edge neighbours, C 26", {2, 2, 1}, {2, 0, 0, 2}, {0.5, 2.0, 26}, {r2 * 8 / 3, 0, 0, r2 * 8 / 3}},
      // Corner neighbours (all three axes differ): joined only with C = 26.
      {"corner neighbours, C 18",
       {2, 2, 2},
       {2, 0, 0, 0, 0, 0, 0, 2},
       {0.5, 2.0, 18},
       {8.0 / 3, 0, 0, 0, 0, 0, 0, 8.0 / 3}},
      {"corner neighbours, C 26",
       {2, 2, 2},
       {2, 0, 0, 0, 0, 0, 0, 2},
       {0.5, 2.0, 26},
       {r2 * 8 / 3, 0, 0, 0, 0, 0, 0, r2 * 8 / 3}},
      // The last voxel of a row and the first of the next are not neighbours,
      // though their linear indexes are adjacent; nor are the last voxel of a
      // slice and the first of the next.
      {"no wrap between rows", {3, 2, 1}, {0, 0, 2, 2, 0, 0}, {0.5, 2.0, 26}, {0, 0, 8.0 / 3, 8.0 / 3, 0, 0}},
      {"no wrap between slices", {1, 3, 2}, {0, 0, 2, 2, 0, 0}, {0.5, 2.0, 26}, {0, 0, 8.0 / 3, 8.0 / 3, 0, 0}},
      // NaN and infinite values are outside and cut the line.
      {"NaN outside", {3, 1, 1}, {2, kNaN, 2}, {}, {8.0 / 3, 0, 8.0 / 3}},
      {"infinity outside", {3, 1, 1}, {2, kInf, 2}, {}, {8.0 / 3, 0, 8.0 / 3}},
      {"minus infinity outside", {3, 1, 1}, {-2, -kInf, -2}, {}, {-8.0 / 3, 0, -8.0 / 3}},
  };
  for (const Case &c : cases) {
    ASSERT_EQ(c.z.size(), c.expected.size()) << c.name;
    short dims[3] = {static_cast<short>(c.dims.nx), static_cast<short>(c.dims.ny), static_cast<short>(c.dims.nz)};
    std::vector<float> out(c.z.size(), 7.0f);
    float largest = Zv_tfce(c.dims.n(), c.z.data(), out.data(), dims, &c.options);
    double want_largest = 0;
    for (size_t v = 0; v < out.size(); v++) {
      EXPECT_NEAR(out[v], c.expected[v], 2 * float_ulp(c.expected[v])) << c.name << ", voxel " << v;
      want_largest = std::max(want_largest, std::fabs(c.expected[v]));
    }
    EXPECT_NEAR(largest, want_largest, 2 * float_ulp(want_largest)) << c.name;
  }
}

TEST(Tfce, DefaultsAreHalfTwoAndFaces) {
  const Zv_tfce_options o;
  EXPECT_EQ(o.E, 0.5);
  EXPECT_EQ(o.H, 2.0);
  EXPECT_EQ(o.connectivity, 6);
  // Null options are the defaults: the edge neighbours stay apart.
  short dims[3] = {2, 2, 1};
  std::vector<float> z = {2, 0, 0, 2}, out(4, 7.0f);
  EXPECT_NEAR(Zv_tfce(4, z.data(), out.data(), dims, nullptr), 8.0 / 3, 1e-6);
  EXPECT_NEAR(out[0], 8.0 / 3, 1e-6);
  EXPECT_NEAR(out[3], 8.0 / 3, 1e-6);
}

// ---------------------------------------------------------------------------
// Against the brute-force model
// ---------------------------------------------------------------------------

// A random map with many ties (values on a coarse ladder of both signs, zeros
// and a few NaN) and some smooth structure, so that components merge at many
// levels; and a random mask.
struct RandomCase {
  Dims dims;
  std::vector<float> z;
  std::vector<char> mask;
};

RandomCase random_case(uint32_t seed) {
  std::mt19937 rng(seed);
  RandomCase c;
  c.dims = {4 + static_cast<int>(rng() % 5), 3 + static_cast<int>(rng() % 5), 2 + static_cast<int>(rng() % 5)};
  const int n = c.dims.n();
  std::uniform_real_distribution<double> u(0.0, 1.0);
  // Two bumps plus noise, rounded to quarters: ties everywhere.
  double ci[2], cj[2], ck[2], h[2];
  for (int b = 0; b < 2; b++) {
    ci[b] = u(rng) * c.dims.nx;
    cj[b] = u(rng) * c.dims.ny;
    ck[b] = u(rng) * c.dims.nz;
    h[b] = (b == 0 ? 1 : -1) * (2 + 3 * u(rng));
  }
  c.z.resize(n);
  c.mask.resize(n);
  for (int v = 0; v < n; v++) {
    int i = v % c.dims.nx, j = (v / c.dims.nx) % c.dims.ny, k = v / (c.dims.nx * c.dims.ny);
    double value = 2.0 * (u(rng) - 0.5);
    for (int b = 0; b < 2; b++) {
      double r2 = (i - ci[b]) * (i - ci[b]) + (j - cj[b]) * (j - cj[b]) + (k - ck[b]) * (k - ck[b]);
      value += h[b] * std::exp(-r2 / 6.0);
    }
    c.z[v] = static_cast<float>(std::round(value * 4) / 4);
    if (u(rng) < 0.03) c.z[v] = kNaN;
    c.mask[v] = u(rng) < 0.85;
  }
  return c;
}

// Box-smoothed noise in quarters (ties at every threshold), a few NaN, and a
// mask that leaves out about one voxel in eight, on grids larger than the
// TFCE model needs: clusters of many shapes.
RandomCase smooth_case(uint32_t seed) {
  std::mt19937 rng(seed);
  RandomCase c;
  c.dims = {9 + static_cast<int>(rng() % 8), 8 + static_cast<int>(rng() % 8), 7 + static_cast<int>(rng() % 8)};
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<double> noise(c.dims.n());
  for (double &x : noise) x = u(rng);
  c.z.resize(c.dims.n());
  c.mask.resize(c.dims.n());
  for (int v = 0; v < c.dims.n(); v++) {
    double sum = noise[v];
    for (int q : grid_neighbours(v, c.dims, 26)) sum += noise[q];
    c.z[v] = static_cast<float>(std::round(sum * 1.5) / 4);
    if (u(rng) > 0.96) c.z[v] = kNaN;
    c.mask[v] = u(rng) > -0.75;
  }
  return c;
}

// Every value within 4 float spacings of the model's (the model in long
// double, ours rounded once to float), and the returned largest |TFCE| equal
// to the largest magnitude written.
void expect_matches_model(const std::vector<float> &ours, float largest, const std::vector<long double> &model,
                          const std::string &name) {
  double model_largest = 0, ours_largest = 0;
  for (size_t v = 0; v < ours.size(); v++) {
    double want = static_cast<double>(model[v]);
    ASSERT_NEAR(ours[v], want, 4 * float_ulp(want)) << name << ", voxel " << v;
    model_largest = std::max(model_largest, std::fabs(want));
    ours_largest = std::max(ours_largest, static_cast<double>(std::fabs(ours[v])));
  }
  EXPECT_EQ(largest, static_cast<float>(ours_largest)) << name;
  EXPECT_NEAR(largest, model_largest, 4 * float_ulp(model_largest)) << name;
}

TEST(Tfce, RandomMapsWithTiesMatchTheModelForEachConnectivity) {
  struct Exponents {
    double E, H;
  } exponents[] = {{0.5, 2.0}, {1.0, 1.0}, {2.0 / 3, 2.5}};
  for (int C : {6, 18, 26})
    for (const Exponents &x : exponents)
      for (uint32_t seed = 1; seed <= 6; seed++) {
        RandomCase c = random_case(seed * 97 + C);
        const Zv_tfce_options o{x.E, x.H, C};
        std::string name = "C " + std::to_string(C) + ", E " + std::to_string(x.E) + ", H " + std::to_string(x.H) +
                           ", seed " + std::to_string(seed);
        // Packed under the random mask: voxels outside it are not there.
        float largest;
        std::vector<float> ours = packed_tfce(c.z, c.mask, c.dims, o, &largest);
        expect_matches_model(ours, largest, brute_tfce(c.z, c.mask, c.dims, x.E, x.H, C), name + ", packed");
        // The whole volume.
        short dims[3] = {static_cast<short>(c.dims.nx), static_cast<short>(c.dims.ny), static_cast<short>(c.dims.nz)};
        std::vector<float> whole(c.dims.n(), 7.0f);
        largest = Zv_tfce(c.dims.n(), c.z.data(), whole.data(), dims, &o);
        std::vector<char> all(c.dims.n(), 1);
        expect_matches_model(whole, largest, brute_tfce(c.z, all, c.dims, x.E, x.H, C), name + ", volume");
      }
}

// Hard data for the sums: 1,728 distinct values packed closely (steps of 1e-4
// around 10), among which a few voxels of 1e-3 and a few of 50, so that
// voxels of very small TFCE belong to a cluster whose peak TFCE is eleven
// orders of magnitude larger; and one voxel per row left out so that the map
// merges at many levels. Each value must still carry float precision: within
// 4 float spacings of the model's.
TEST(Tfce, CloseValuesAndHugeRangesKeepTheirPrecision) {
  const Dims d{12, 12, 12};
  std::mt19937 rng(2024);
  std::vector<int> order(d.n());
  for (int v = 0; v < d.n(); v++) order[v] = v;
  std::shuffle(order.begin(), order.end(), rng);
  std::vector<float> z(d.n());
  for (int r = 0; r < d.n(); r++) z[order[r]] = 10.0f + 1e-4f * static_cast<float>(r);
  for (int t = 0; t < 20; t++) z[order[t]] = 1e-3f * (1 + t);
  for (int t = 20; t < 25; t++) z[order[t]] = 50.0f + t;
  for (int row = 0; row < d.ny * d.nz; row++) z[row * d.nx + (row * 5) % d.nx] = 0.0f;
  std::vector<char> all(d.n(), 1);
  for (int C : {6, 26}) {
    Zv_tfce_options o{0.5, 2.0, C};
    float largest;
    std::vector<float> ours = packed_tfce(z, all, d, o, &largest);
    std::vector<long double> model = brute_tfce(z, all, d, 0.5, 2.0, C);
    long double model_largest = 0;
    for (long double m : model) model_largest = std::max(model_largest, fabsl(m));
    for (int v = 0; v < d.n(); v++) {
      double want = static_cast<double>(model[v]);
      ASSERT_NEAR(ours[v], want, 4 * float_ulp(want)) << "C " << C << ", voxel " << v << ", z " << z[v];
    }
    EXPECT_NEAR(largest, static_cast<double>(model_largest), 4 * float_ulp(static_cast<double>(model_largest)));
  }
}

// ---------------------------------------------------------------------------
// Packed grids and workspaces
// ---------------------------------------------------------------------------

TEST(Tfce, MaskPackingGivesTheWholeVolumeResult) {
  // A mask holding every non-zero voxel (NaN counts as inside): TFCE of the
  // values packed by Zv_nifti_to_binary equals that of the whole volume.
  RandomCase c = random_case(5);
  short dims[3] = {static_cast<short>(c.dims.nx), static_cast<short>(c.dims.ny), static_cast<short>(c.dims.nz)};
  std::vector<float> mask(c.dims.n());
  for (int v = 0; v < c.dims.n(); v++) mask[v] = c.z[v] != 0.0f ? (v % 3 == 0 ? kNaN : 1.0f + v) : 0.0f;
  Zv_packed_grid *grid = Zv_packed_grid_from_mask(dims, mask.data());
  ASSERT_NE(grid, nullptr);
  float *volumes[1] = {c.z.data()};
  float *packed = nullptr;
  int count = Zv_nifti_to_binary(volumes, c.dims.n(), mask.data(), &packed);
  ASSERT_EQ(Zv_packed_grid_count(grid), count);
  Zv_cluster_workspace *work = Zv_cluster_workspace_new(grid);
  std::vector<float> packed_out(count);
  float largest = Zv_tfce_packed(grid, work, packed, packed_out.data(), nullptr);
  std::vector<float> whole(c.dims.n());
  EXPECT_EQ(largest, Zv_tfce(c.dims.n(), c.z.data(), whole.data(), dims, nullptr));
  int p = 0;
  for (int v = 0; v < c.dims.n(); v++)
    if (mask[v] != 0.0f) EXPECT_EQ(packed_out[p++], whole[v]) << "voxel " << v;
  free(packed);
  Zv_cluster_workspace_free(work);
  Zv_packed_grid_free(grid);
}

TEST(Tfce, WorkspaceCarriesNothingFromOneCallToTheNext) {
  // One workspace through a sequence of maps, options and cluster extents
  // gives what a fresh workspace gives for each call.
  RandomCase c = random_case(11);
  Packed p = pack(c.z, c.mask);
  const int count = static_cast<int>(p.voxels.size());
  short dims[3] = {static_cast<short>(c.dims.nx), static_cast<short>(c.dims.ny), static_cast<short>(c.dims.nz)};
  Zv_packed_grid *grid = Zv_packed_grid_new(dims, count, p.voxels.data());
  Zv_cluster_workspace *kept = Zv_cluster_workspace_new(grid);
  std::vector<float> negated(p.values);
  for (float &v : negated) v = -v;
  struct Call {
    const char *name;
    const std::vector<float> *z;
    Zv_tfce_options options;
    float threshold;  // > 0: cluster extents instead of TFCE
  } calls[] = {
      {"defaults", &p.values, {}, 0},
      {"E 1, H 1, C 26", &p.values, {1.0, 1.0, 26}, 0},
      {"extents at 1", &p.values, {}, 1.0f},
      {"negated, C 18", &negated, {0.5, 2.0, 18}, 0},
      {"extents at 0.5", &negated, {}, 0.5f},
      {"defaults again", &p.values, {}, 0},
      {"E 2/3, H 3", &negated, {2.0 / 3, 3.0, 6}, 0},
  };
  for (const Call &call : calls) {
    Zv_cluster_workspace *fresh = Zv_cluster_workspace_new(grid);
    if (call.threshold > 0) {
      std::vector<int> a(count, -5), b(count, -5);
      EXPECT_EQ(Zv_cluster_extents_packed(grid, kept, call.z->data(), call.threshold, a.data()),
                Zv_cluster_extents_packed(grid, fresh, call.z->data(), call.threshold, b.data()))
          << call.name;
      EXPECT_EQ(a, b) << call.name;
    } else {
      std::vector<float> a(count, 7.0f), b(count, 7.0f);
      EXPECT_EQ(Zv_tfce_packed(grid, kept, call.z->data(), a.data(), &call.options),
                Zv_tfce_packed(grid, fresh, call.z->data(), b.data(), &call.options))
          << call.name;
      EXPECT_EQ(0, memcmp(a.data(), b.data(), sizeof(float) * count)) << call.name;
      // Without an output array, the same largest value.
      EXPECT_EQ(Zv_tfce_packed(grid, kept, call.z->data(), nullptr, &call.options),
                Zv_tfce_packed(grid, fresh, call.z->data(), nullptr, &call.options))
          << call.name;
    }
    Zv_cluster_workspace_free(fresh);
  }
  Zv_cluster_workspace_free(kept);
  Zv_packed_grid_free(grid);
}

// A workspace serves any packed grid of its sizes and count: two grids of as
// many voxels, at different places, in turn, each call giving what a fresh
// workspace gives.
TEST(Tfce, OneWorkspaceServesGridsOfTheSameSizesAndCount) {
  RandomCase c = smooth_case(31);
  const int n = c.dims.n();
  short dims[3] = {static_cast<short>(c.dims.nx), static_cast<short>(c.dims.ny), static_cast<short>(c.dims.nz)};
  std::vector<int> order(n);
  for (int v = 0; v < n; v++) order[v] = v;
  std::mt19937 rng(31);
  std::vector<int> first(order), second(order);
  std::shuffle(first.begin(), first.end(), rng);
  std::shuffle(second.begin(), second.end(), rng);
  const int count = n * 3 / 4;
  first.resize(count);
  second.resize(count);
  std::sort(first.begin(), first.end());
  std::sort(second.begin(), second.end());
  Zv_packed_grid *grids[2] = {Zv_packed_grid_new(dims, count, first.data()),
                              Zv_packed_grid_new(dims, count, second.data())};
  std::vector<float> values[2];
  for (int v : first) values[0].push_back(c.z[v]);
  for (int v : second) values[1].push_back(c.z[v]);
  Zv_cluster_workspace *shared = Zv_cluster_workspace_new(grids[0]);
  // Every change of grid after every kind of call: TFCE of the first grid,
  // then of the second, extents of the first, of the second, and again.
  for (int round = 0; round < 8; round++) {
    const int g = round % 2;
    const bool extents = (round / 2) % 2 == 1;
    Zv_cluster_workspace *fresh = Zv_cluster_workspace_new(grids[g]);
    if (extents) {
      std::vector<int> a(count), b(count);
      EXPECT_EQ(Zv_cluster_extents_packed(grids[g], shared, values[g].data(), 0.5f, a.data()),
                Zv_cluster_extents_packed(grids[g], fresh, values[g].data(), 0.5f, b.data()))
          << "round " << round;
      EXPECT_EQ(a, b) << "round " << round;
    } else {
      const Zv_tfce_options o{0.5, 2.0, 26};
      std::vector<float> a(count), b(count);
      EXPECT_EQ(Zv_tfce_packed(grids[g], shared, values[g].data(), a.data(), &o),
                Zv_tfce_packed(grids[g], fresh, values[g].data(), b.data(), &o))
          << "round " << round;
      EXPECT_EQ(0, memcmp(a.data(), b.data(), sizeof(float) * count)) << "round " << round;
    }
    Zv_cluster_workspace_free(fresh);
  }
  Zv_cluster_workspace_free(shared);
  Zv_packed_grid_free(grids[0]);
  Zv_packed_grid_free(grids[1]);
}

TEST(Tfce, EmptyMapsAndGridsGiveNothing) {
  short dims[3] = {3, 2, 2};
  Zv_packed_grid *grid = Zv_packed_grid_new(dims, 0, nullptr);
  ASSERT_NE(grid, nullptr);
  EXPECT_EQ(Zv_packed_grid_count(grid), 0);
  Zv_cluster_workspace *work = Zv_cluster_workspace_new(grid);
  ASSERT_NE(work, nullptr);
  EXPECT_EQ(Zv_tfce_packed(grid, work, nullptr, nullptr, nullptr), 0.0f);
  EXPECT_EQ(Zv_cluster_extents_packed(grid, work, nullptr, 2.0f, nullptr), 0);
  Zv_cluster_workspace_free(work);
  Zv_packed_grid_free(grid);
  // A volume of zeros, NaN and values below the threshold.
  std::vector<float> z = {0, kNaN, 0, -0.0f, 0, 1.5f, -1.5f, 0, 0, 0, 0, 0};
  std::vector<float> out(12, 7.0f);
  std::vector<int> sizes(12, 7);
  // The two values below the threshold are not neighbours: 1.5^3 / 3 each.
  EXPECT_FLOAT_EQ(Zv_tfce(12, z.data(), out.data(), dims, nullptr), 1.125f);
  EXPECT_FLOAT_EQ(out[5], 1.125f);
  EXPECT_FLOAT_EQ(out[6], -1.125f);
  EXPECT_EQ(Zv_cluster_extents(12, z.data(), 2.0f, sizes.data(), dims), 0);
  EXPECT_EQ(sizes, std::vector<int>(12, 0));
}

TEST(Tfce, ArgumentsOutOfRangeAreRefused) {
  short dims[3] = {3, 2, 2};
  std::vector<int> voxels = {0, 2, 5, 11};
  Zv_packed_grid *grid = Zv_packed_grid_new(dims, 4, voxels.data());
  ASSERT_NE(grid, nullptr);
  Zv_cluster_workspace *work = Zv_cluster_workspace_new(grid);
  std::vector<int> other_voxels = {0, 1, 2};
  Zv_packed_grid *other = Zv_packed_grid_new(dims, 3, other_voxels.data());
  Zv_cluster_workspace *other_work = Zv_cluster_workspace_new(other);
  std::vector<float> z = {1, 2, 3, 4};
  std::vector<float> out(4, 7.0f);

  struct GridCase {
    const char *name;
    std::vector<short> dims;
    std::vector<int> voxels;
  } grid_cases[] = {
      {"decreasing indexes", {3, 2, 2}, {0, 5, 2}},
      {"repeated index", {3, 2, 2}, {0, 2, 2}},
      {"index past the grid", {3, 2, 2}, {0, 12}},
      {"negative index", {3, 2, 2}, {-1, 3}},
      {"zero size", {3, 0, 2}, {}},
      {"negative size", {-3, 2, 2}, {}},
  };
  for (const GridCase &c : grid_cases)
    EXPECT_EQ(Zv_packed_grid_new(c.dims.data(), static_cast<int>(c.voxels.size()), c.voxels.data()), nullptr) << c.name;
  EXPECT_EQ(Zv_packed_grid_new(dims, -1, voxels.data()), nullptr) << "negative count";
  EXPECT_EQ(Zv_packed_grid_new(dims, 2, nullptr), nullptr) << "no voxel list";
  EXPECT_EQ(Zv_packed_grid_new(nullptr, 0, nullptr), nullptr) << "no sizes";
  EXPECT_EQ(Zv_packed_grid_from_mask(dims, nullptr), nullptr) << "no mask";
  short huge[3] = {32000, 32000, 4};
  EXPECT_EQ(Zv_packed_grid_new(huge, 0, nullptr), nullptr) << "grid beyond int indexes";
  EXPECT_EQ(Zv_cluster_workspace_new(nullptr), nullptr);
  EXPECT_EQ(Zv_packed_grid_count(nullptr), -1);

  struct OptionCase {
    const char *name;
    Zv_tfce_options options;
  } option_cases[] = {
      {"E negative", {-0.5, 2.0, 6}},    {"E NaN", {NAN, 2.0, 6}},          {"E infinite", {INFINITY, 2.0, 6}},
      {"H at -1", {0.5, -1.0, 6}},       {"H NaN", {0.5, NAN, 6}},          {"H infinite", {0.5, INFINITY, 6}},
      {"connectivity 8", {0.5, 2.0, 8}}, {"connectivity 0", {0.5, 2.0, 0}},
  };
  for (const OptionCase &c : option_cases) {
    EXPECT_EQ(Zv_tfce_packed(grid, work, z.data(), out.data(), &c.options), -1.0f) << c.name;
    std::vector<float> volume(12, 1.0f), volume_out(12, 7.0f);
    EXPECT_EQ(Zv_tfce(12, volume.data(), volume_out.data(), dims, &c.options), -1.0f) << c.name;
    EXPECT_EQ(volume_out, std::vector<float>(12, 7.0f)) << c.name << ": output untouched";
  }
  EXPECT_EQ(Zv_tfce_packed(nullptr, work, z.data(), out.data(), nullptr), -1.0f) << "no grid";
  EXPECT_EQ(Zv_tfce_packed(grid, nullptr, z.data(), out.data(), nullptr), -1.0f) << "no workspace";
  EXPECT_EQ(Zv_tfce_packed(grid, other_work, z.data(), out.data(), nullptr), -1.0f) << "workspace for another count";
  EXPECT_EQ(Zv_tfce_packed(grid, work, nullptr, out.data(), nullptr), -1.0f) << "no map";
  EXPECT_EQ(out, std::vector<float>(4, 7.0f)) << "output untouched";

  for (float threshold : {0.0f, -1.0f, kNaN})
    EXPECT_EQ(Zv_cluster_extents_packed(grid, work, z.data(), threshold, nullptr), -1) << "threshold " << threshold;
  EXPECT_EQ(Zv_cluster_extents_packed(nullptr, work, z.data(), 1.0f, nullptr), -1) << "no grid";
  EXPECT_EQ(Zv_cluster_extents_packed(grid, other_work, z.data(), 1.0f, nullptr), -1) << "workspace for another count";
  EXPECT_EQ(Zv_cluster_extents_packed(grid, work, nullptr, 1.0f, nullptr), -1) << "no map";

  std::vector<float> volume(12, 1.0f);
  std::vector<int> sizes(12, 7);
  EXPECT_EQ(Zv_tfce(11, volume.data(), nullptr, dims, nullptr), -1.0f) << "count not the grid's";
  EXPECT_EQ(Zv_tfce(12, nullptr, nullptr, dims, nullptr), -1.0f) << "no volume";
  EXPECT_EQ(Zv_cluster_extents(13, volume.data(), 1.0f, sizes.data(), dims), -1) << "count not the grid's";
  EXPECT_EQ(Zv_cluster_extents(12, volume.data(), 0.0f, sizes.data(), dims), -1) << "threshold 0";
  EXPECT_EQ(sizes, std::vector<int>(12, 7)) << "sizes untouched";

  Zv_cluster_workspace_free(other_work);
  Zv_packed_grid_free(other);
  Zv_cluster_workspace_free(work);
  Zv_packed_grid_free(grid);
  Zv_cluster_workspace_free(nullptr);
  Zv_packed_grid_free(nullptr);
}

// ---------------------------------------------------------------------------
// Cluster extents
// ---------------------------------------------------------------------------

TEST(ClusterExtents, HandBuiltMapsGiveTheirClusterSizes) {
  struct Case {
    const char *name;
    Dims dims;
    std::vector<float> z;
    float threshold;
    std::vector<int> sizes;
    int largest;
  } cases[] = {
      {"threshold is inclusive", {4, 1, 1}, {2, 1.99f, 2, 2}, 2, {1, 0, 2, 2}, 2},
      {"signs apart", {4, 1, 1}, {3, -3, -3, 3}, 2, {1, 2, 2, 1}, 2},
      {"negative side inclusive", {3, 1, 1}, {-2, -2, -1.99f}, 2, {2, 2, 0}, 2},
      {"corners join", {2, 2, 2}, {3, 0, 0, 0, 0, 0, 0, 3}, 2, {2, 0, 0, 0, 0, 0, 0, 2}, 2},
      {"NaN cuts", {3, 1, 1}, {3, kNaN, 3}, 2, {1, 0, 1}, 1},
      {"infinities count", {3, 1, 1}, {kInf, 3, -kInf}, 2, {2, 2, 1}, 2},
      {"no wrap between rows", {3, 2, 1}, {0, 0, 3, 3, 0, 0}, 2, {0, 0, 1, 1, 0, 0}, 1},
      {"no wrap between slices", {1, 3, 2}, {0, 0, 3, 3, 0, 0}, 2, {0, 0, 1, 1, 0, 0}, 1},
      // A U whose arms are seen apart first and join at the bottom row.
      {"U-shaped cluster", {3, 3, 1}, {3, 0, 3, 3, 0, 3, 3, 3, 3}, 2, {7, 0, 7, 7, 0, 7, 7, 7, 7}, 7},
  };
  for (const Case &c : cases) {
    short dims[3] = {static_cast<short>(c.dims.nx), static_cast<short>(c.dims.ny), static_cast<short>(c.dims.nz)};
    std::vector<int> sizes(c.z.size(), -5);
    EXPECT_EQ(Zv_cluster_extents(c.dims.n(), c.z.data(), c.threshold, sizes.data(), dims), c.largest) << c.name;
    EXPECT_EQ(sizes, c.sizes) << c.name;
  }
}

// Cluster sizes per voxel from scipy.ndimage.label with a 3 x 3 x 3 structure,
// {z >= t} and {z <= -t} labelled apart; voxels outside the mask do not exist.
std::vector<int> scipy_sizes(const std::vector<float> &z, const std::vector<char> &mask, Dims d, float t) {
  vt::TempDir dir;
  std::vector<float> masked(z);
  for (size_t v = 0; v < z.size(); v++)
    if (!mask[v]) masked[v] = kNaN;
  vt::write_file(dir.file("map.f32"),
                 std::string(reinterpret_cast<const char *>(masked.data()), sizeof(float) * masked.size()));
  vt::write_file(dir.file("sizes.py"),
                 "import sys\n"
                 "import numpy as np\n"
                 "from scipy import ndimage\n"
                 "nx, ny, nz = (int(a) for a in sys.argv[2:5])\n"
                 "t = np.float32(sys.argv[5])\n"
                 "z = np.fromfile(sys.argv[1], dtype=np.float32).reshape(nz, ny, nx)\n"
                 "sizes = np.zeros(z.shape, dtype=np.int32)\n"
                 "with np.errstate(invalid='ignore'):\n"
                 "    parts = (z >= t, z <= -t)\n"
                 "for part in parts:\n"
                 "    labels, k = ndimage.label(part, np.ones((3, 3, 3), dtype=bool))\n"
                 "    counts = np.bincount(labels.ravel())\n"
                 "    sizes[part] = counts[labels[part]]\n"
                 "sizes.tofile(sys.argv[6])\n");
  char threshold[40];
  snprintf(threshold, sizeof threshold, "%.9g", t);
  vt::Child c = vt::run_program({"/usr/bin/python3", dir.file("sizes.py"), dir.file("map.f32"), std::to_string(d.nx),
                                 std::to_string(d.ny), std::to_string(d.nz), threshold, dir.file("sizes.i32")});
  EXPECT_EQ(c.status, 0) << c.err;
  std::string bytes = vt::read_file(dir.file("sizes.i32"));
  std::vector<int> sizes(bytes.size() / sizeof(int));
  if (!bytes.empty()) memcpy(sizes.data(), bytes.data(), bytes.size());
  return sizes;
}

TEST(ClusterExtents, RandomMapsMatchScipyLabelling) {
  struct Case {
    uint32_t seed;
    float threshold;
  } cases[] = {{3, 0.75f}, {4, 1.0f}, {7, 0.5f}, {8, 1.25f}, {9, 0.25f}, {12, 2.0f}};
  for (const Case &k : cases) {
    RandomCase c = smooth_case(k.seed);
    std::string name = "seed " + std::to_string(k.seed) + ", threshold " + std::to_string(k.threshold);
    short dims[3] = {static_cast<short>(c.dims.nx), static_cast<short>(c.dims.ny), static_cast<short>(c.dims.nz)};

    // The whole volume.
    std::vector<char> all(c.dims.n(), 1);
    std::vector<int> want = scipy_sizes(c.z, all, c.dims, k.threshold);
    ASSERT_EQ(static_cast<int>(want.size()), c.dims.n()) << name;
    std::vector<int> sizes(c.dims.n(), -5);
    int largest = Zv_cluster_extents(c.dims.n(), c.z.data(), k.threshold, sizes.data(), dims);
    EXPECT_EQ(sizes, want) << name << ", volume";
    EXPECT_EQ(largest, *std::max_element(want.begin(), want.end())) << name << ", volume";
    EXPECT_GT(largest, 1) << name << ": the map should hold clusters of several voxels";

    // Packed under the mask.
    want = scipy_sizes(c.z, c.mask, c.dims, k.threshold);
    Packed p = pack(c.z, c.mask);
    Zv_packed_grid *grid = Zv_packed_grid_new(dims, static_cast<int>(p.voxels.size()), p.voxels.data());
    Zv_cluster_workspace *work = Zv_cluster_workspace_new(grid);
    std::vector<int> packed_sizes(p.voxels.size(), -5);
    largest = Zv_cluster_extents_packed(grid, work, p.values.data(), k.threshold, packed_sizes.data());
    std::vector<int> spread(c.dims.n(), 0);
    for (size_t i = 0; i < p.voxels.size(); i++) spread[p.voxels[i]] = packed_sizes[i];
    EXPECT_EQ(spread, want) << name << ", packed";
    EXPECT_EQ(largest, *std::max_element(want.begin(), want.end())) << name << ", packed";
    EXPECT_EQ(Zv_cluster_extents_packed(grid, work, p.values.data(), k.threshold, nullptr), largest) << name;
    Zv_cluster_workspace_free(work);
    Zv_packed_grid_free(grid);
  }
}

// On maps whose clusters keep off the grid's outermost layer, the cluster
// report's labelling (which finds neighbours by linear offset) gives the same
// clusters, one sign at a time.
TEST(ClusterExtents, AgreeWithTheReportLabellingAwayFromTheGridFaces) {
  for (uint32_t seed : {21u, 22u, 23u}) {
    RandomCase c = smooth_case(seed);
    const Dims d = c.dims;
    for (int v = 0; v < d.n(); v++) {
      int i = v % d.nx, j = (v / d.nx) % d.ny, k = v / (d.nx * d.ny);
      if (i == 0 || j == 0 || k == 0 || i == d.nx - 1 || j == d.ny - 1 || k == d.nz - 1) c.z[v] = 0.0f;
    }
    short dims[3] = {static_cast<short>(d.nx), static_cast<short>(d.ny), static_cast<short>(d.nz)};
    const float threshold = 0.75f;
    std::vector<int> sizes(d.n());
    int largest = Zv_cluster_extents(d.n(), c.z.data(), threshold, sizes.data(), dims);
    std::vector<int> report(d.n(), 0);
    int report_largest = 0;
    for (int sign : {1, -1}) {
      std::vector<float> part(d.n()), labels(d.n(), 0.0f), sums(d.n());
      std::vector<int> counts(d.n());
      for (int v = 0; v < d.n(); v++) part[v] = sign * c.z[v] >= threshold ? 1.0f : 0.0f;
      Zv_connected_components_labeling(d.n(), d.n(), part.data(), labels.data(), counts.data(), sums.data(), dims);
      for (int v = 0; v < d.n(); v++)
        if (labels[v] > 0) {
          report[v] = counts[static_cast<int>(labels[v]) - 1];
          report_largest = std::max(report_largest, report[v]);
        }
    }
    EXPECT_EQ(sizes, report) << "seed " << seed;
    EXPECT_EQ(largest, report_largest) << "seed " << seed;
    EXPECT_GT(largest, 1) << "seed " << seed;
  }
}

// ---------------------------------------------------------------------------
// Threads
// ---------------------------------------------------------------------------

// Several threads, each with its own workspace, share one packed grid; each
// computes TFCE and cluster extents of its own maps, and every result equals
// the one computed alone, bit for bit.
TEST(TfceThreads, ConcurrentCallsOnOneGridGiveTheResultsOfOneThread) {
  const Dims d{14, 13, 12};
  std::mt19937 rng(77);
  std::uniform_real_distribution<double> u(-3.0, 3.0);
  std::vector<int> voxels;
  for (int v = 0; v < d.n(); v++)
    if (v % 7 != 3) voxels.push_back(v);
  const int count = static_cast<int>(voxels.size());
  short dims[3] = {static_cast<short>(d.nx), static_cast<short>(d.ny), static_cast<short>(d.nz)};
  Zv_packed_grid *grid = Zv_packed_grid_new(dims, count, voxels.data());
  ASSERT_NE(grid, nullptr);
  const int kThreads = 4, kMaps = 6;
  std::vector<std::vector<float>> maps(kThreads * kMaps, std::vector<float>(count));
  for (auto &m : maps)
    for (float &x : m) x = static_cast<float>(u(rng));
  const Zv_tfce_options o{0.5, 2.0, 26};

  // Alone.
  std::vector<std::vector<float>> alone(maps.size(), std::vector<float>(count));
  std::vector<std::vector<int>> alone_sizes(maps.size(), std::vector<int>(count));
  Zv_cluster_workspace *work = Zv_cluster_workspace_new(grid);
  for (size_t m = 0; m < maps.size(); m++) {
    Zv_tfce_packed(grid, work, maps[m].data(), alone[m].data(), &o);
    Zv_cluster_extents_packed(grid, work, maps[m].data(), 1.5f, alone_sizes[m].data());
  }
  Zv_cluster_workspace_free(work);

  std::vector<std::vector<float>> together(maps.size(), std::vector<float>(count));
  std::vector<std::vector<int>> together_sizes(maps.size(), std::vector<int>(count));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++)
    threads.emplace_back([&, t] {
      Zv_cluster_workspace *own = Zv_cluster_workspace_new(grid);
      for (int k = 0; k < kMaps; k++) {
        int m = t * kMaps + k;
        Zv_tfce_packed(grid, own, maps[m].data(), together[m].data(), &o);
        Zv_cluster_extents_packed(grid, own, maps[m].data(), 1.5f, together_sizes[m].data());
      }
      Zv_cluster_workspace_free(own);
    });
  for (std::thread &t : threads) t.join();
  for (size_t m = 0; m < maps.size(); m++) {
    EXPECT_EQ(0, memcmp(alone[m].data(), together[m].data(), sizeof(float) * count)) << "map " << m;
    EXPECT_EQ(alone_sizes[m], together_sizes[m]) << "map " << m;
  }
  Zv_packed_grid_free(grid);
}

}  // namespace
