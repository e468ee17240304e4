// Separable Gaussian smoothing with voxel-integrated weights.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "support.h"

namespace {

// Standard normal distribution function, independent of the library.
double phi(double z) { return 0.5 * std::erfc(-z / std::sqrt(2.0)); }

// Mass of N(0, sigma^2) over the voxel d voxels from the centre.
double mass(int d, double step, double sigma) {
  // Only the voxel width counts, so a negative step gives the same weights. For example, mass(0,
  // 2, 2) = phi(0.5) - phi(-0.5), about 0.3829.
  double w = std::fabs(step);
  return phi((d + 0.5) * w / sigma) - phi((d - 0.5) * w / sigma);
}

// Holds a grid with x varying fastest, then y, then z. Its dims and step arrays are passed
// directly to Zv_smooth3d.
struct Volume {
  short dims[3];
  float step[3];
  std::vector<float> v;
  Volume(int nx, int ny, int nz, float sx, float sy, float sz)
      : dims{static_cast<short>(nx), static_cast<short>(ny), static_cast<short>(nz)}, step{sx, sy, sz},
        v(static_cast<size_t>(nx) * ny * nz) {}
  // The z term is widened to size_t before multiplying. For dims 4 x 4 x 4, at(1, 2, 3) = 1 + 4 *
  // (2 + 4 * 3) = 57.
  size_t at(int x, int y, int z) const { return x + dims[0] * (y + static_cast<size_t>(dims[1]) * z); }
};

std::vector<float> smooth(Volume &vol, float sigma) {
  // The output starts filled with -123 so that any voxel the call leaves unwritten stands out when
  // the results are compared.
  std::vector<float> out(vol.v.size(), -123.0f);
  Zv_smooth3d(vol.v.data(), out.data(), sigma, vol.dims, vol.step);
  return out;
}

// The full three-dimensional kernel applied voxel by voxel in double: every
// neighbour within the radius of each axis, weights renormalised over the
// neighbours that exist.
std::vector<double> direct_triple_sum(const Volume &vol, double sigma) {
  const int nx = vol.dims[0], ny = vol.dims[1], nz = vol.dims[2];
  int r[3];
  // The reach covers four sigma on each axis. With sigma 2.2 and step -1.5 it is ceil(5.87) = 6,
  // so on a 9-voxel line the kernel crosses both borders.
  for (int a = 0; a < 3; a++) r[a] = static_cast<int>(std::ceil(4.0 * sigma / std::fabs(vol.step[a])));
  std::vector<double> out(vol.v.size());
  for (int z = 0; z < nz; z++)
    for (int y = 0; y < ny; y++)
      for (int x = 0; x < nx; x++) {
        double num = 0, den = 0;
        // Neighbours are clipped to the grid. Dividing by den, the sum of the clipped weights,
        // keeps a constant volume constant at the borders.
        for (int c = std::max(0, z - r[2]); c <= std::min(nz - 1, z + r[2]); c++)
          for (int b = std::max(0, y - r[1]); b <= std::min(ny - 1, y + r[1]); b++)
            for (int a = std::max(0, x - r[0]); a <= std::min(nx - 1, x + r[0]); a++) {
              double w = mass(std::abs(a - x), vol.step[0], sigma) * mass(std::abs(b - y), vol.step[1], sigma) *
                         mass(std::abs(c - z), vol.step[2], sigma);
              num += w * vol.v[vol.at(a, b, c)];
              den += w;
            }
        out[vol.at(x, y, z)] = num / den;
      }
  return out;
}

// The written procedure, one position at a time: float weights from the
// library's normal distribution function, a 16-bit radius, sums in
// increasing k from 0 in single precision, each pass from a copy.
std::vector<float> literal_smooth(const Volume &vol, float sigma) {
  const int n[3] = {vol.dims[0], vol.dims[1], vol.dims[2]};
  const size_t stride[3] = {1, static_cast<size_t>(n[0]), static_cast<size_t>(n[0]) * n[1]};
  std::vector<float> cur = vol.v;
  for (int a = 0; a < 3; a++) {
    float width = std::fabs(vol.step[a]);
    // For sigma 2 on 1 mm voxels, r = 8. On a 9-voxel line every other voxel then lies within
    // reach.
    short r = static_cast<short>(std::ceil(4.0f * sigma / width));
    // Weights are made for every distance a line can hold, 0 to n - 1. Distances beyond r are
    // skipped in the sum instead.
    std::vector<float> w(n[a]);
    for (int d = 0; d < n[a]; d++)
      w[d] = static_cast<float>(Zv_pz((d + 0.5) * width / sigma) - Zv_pz((d - 0.5) * width / sigma));
    // Each pass reads from cur and writes to next. Later lines on the same axis therefore never
    // see values already smoothed in this pass.
    std::vector<float> next = cur;
    for (size_t start = 0; start < cur.size(); start++) {
      // Visit each line once, from its first voxel.
      size_t pos = (start / stride[a]) % n[a];
      if (pos != 0) continue;
      std::vector<float> line(n[a]);
      for (int j = 0; j < n[a]; j++) line[j] = cur[start + j * stride[a]];
      for (int j = 0; j < n[a]; j++) {
        float num = 0.0f, den = 0.0f;
        // Summing k upward from 0 in float fixes the rounding order. The comparison with the
        // library is bit for bit, so that order matters.
        for (int k = 0; k < n[a]; k++) {
          int d = std::abs(k - j);
          if (d > r) continue;
          num += line[k] * w[d];
          den += w[d];
        }
        next[start + j * stride[a]] = num / den;
      }
    }
    // The next axis smooths the result of this one, in the order x, y, z.
    cur = next;
  }
  return cur;
}

// This compares bit patterns, so 0.0 and -0.0 count as different. NaN results are matched
// separately in the loop below.
bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(Smoothing, EqualsTheWrittenProcedureBitForBit) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char *name;
    int nx, ny, nz;
    float sx, sy, sz, sigma;
    bool special;  // sprinkle NaN, infinities and signed zeros
  } cases[] = {
      {"isotropic 2 mm, sigma 4", 23, 19, 17, -2, 2, 2, 4, false},
      {"anisotropic steps", 16, 13, 11, -1.5f, 2.5f, 3.0f, 3.3f, false},
      {"kernel wider than every line", 6, 5, 4, 1, 1, 1, 5, false},
      {"radius exactly one line", 9, 9, 9, 1, 1, 1, 2, false},
      {"one voxel along x", 1, 8, 7, 2, 2, 2, 2, false},
      {"single slice", 12, 10, 1, 2, 2, 2, 3, false},
      {"tiny sigma", 8, 7, 6, 2, 2, 2, 0.1f, false},
      {"special values", 14, 12, 10, 2, 2, 2, 2.5f, true},
  };
  // A fixed seed gives the same input volumes on every run.
  std::mt19937 rng(7);
  std::normal_distribution<float> g(0, 10);
  for (const Case &c : cases) {
    Volume vol(c.nx, c.ny, c.nz, c.sx, c.sy, c.sz);
    for (float &x : vol.v) x = g(rng);
    if (c.special) {
      vol.v[vol.at(2, 3, 4)] = nan;
      vol.v[vol.at(10, 1, 8)] = -0.0f;
      vol.v[vol.at(0, 0, 0)] = 0.0f;
      vol.v[vol.at(13, 11, 9)] = std::numeric_limits<float>::infinity();
      for (int x = 0; x < c.nx; x++) vol.v[vol.at(x, 6, 2)] = -0.0f;
    }
    std::vector<float> got = smooth(vol, c.sigma), want = literal_smooth(vol, c.sigma);
    size_t differ = 0, first = 0;
    for (size_t i = 0; i < got.size(); i++)
      if (!same_bits(got[i], want[i]) && !(std::isnan(got[i]) && std::isnan(want[i])) && differ++ == 0) first = i;
    EXPECT_EQ(differ, 0u) << c.name << ": first at " << first << ", " << got[first] << " vs " << want[first];
  }
}

TEST(Smoothing, MatchesTheDirectTripleSumWithTheSameWeights) {
  struct Case {
    const char *name;
    int nx, ny, nz;
    float sx, sy, sz, sigma;
  } cases[] = {
      {"isotropic", 11, 10, 9, -2, 2, 2, 2.5f},
      {"anisotropic, borders inside the kernel", 9, 8, 7, -1.5f, 2, 3, 2.2f},
  };
  std::mt19937 rng(99);
  std::uniform_real_distribution<float> u(-5, 5);
  for (const Case &c : cases) {
    Volume vol(c.nx, c.ny, c.nz, c.sx, c.sy, c.sz);
    for (float &x : vol.v) x = u(rng);
    std::vector<float> got = smooth(vol, c.sigma);
    std::vector<double> want = direct_triple_sum(vol, c.sigma);
    // The float separable passes are checked against the double triple sum, so a small tolerance
    // is allowed.
    for (size_t i = 0; i < got.size(); i++) ASSERT_NEAR(got[i], want[i], 2e-5) << c.name << ", voxel " << i;
  }
}

TEST(Smoothing, ConstantVolumeStaysConstantBordersIncluded) {
  struct Case {
    const char *name;
    int nx, ny, nz;
    float sigma;
  } cases[] = {
      {"ordinary kernel", 7, 6, 5, 3},
      // A radius of 40,000 voxels does not fit 16 bits; it must still cover
      // the line rather than wrap to a negative reach.
      {"radius beyond 16 bits", 7, 6, 5, 10000},
  };
  for (const Case &c : cases) {
    // The negative y step also checks that the sign is ignored.
    Volume vol(c.nx, c.ny, c.nz, 1, -1, 1);
    for (float &x : vol.v) x = 3.25f;
    std::vector<float> out = smooth(vol, c.sigma);
    for (size_t i = 0; i < out.size(); i++) ASSERT_NEAR(out[i], 3.25f, 3.25f * 1e-6f) << c.name << ", voxel " << i;
  }
}

TEST(Smoothing, DeltaSpreadsIntoTheSeparableKernelAndStopsAtTheRadius) {
  // sigma 2 mm on 2 mm voxels: radius 4, w[0] = phi(0.5) - phi(-0.5).
  Volume vol(15, 15, 15, 2, 2, 2);
  vol.v[vol.at(7, 7, 7)] = 1.0f;
  std::vector<float> out = smooth(vol, 2);
  // With sigma equal to the voxel size, r = ceil(4 * 2 / 2) = 4.
  EXPECT_NEAR(mass(0, 2, 2), 0.3829, 1e-4);
  double norm = 0;
  // The centre is 7 voxels from every border, more than the radius, so all 9 taps exist on each
  // axis. Each pass divides by this same sum.
  for (int d = -4; d <= 4; d++) norm += mass(std::abs(d), 2, 2);
  for (int dx = -7; dx <= 7; dx++)
    for (int dy : {0, 2, -3}) {
      // Offsets past 4 lie outside the radius along x and receive nothing. The y offsets 0, 2 and
      // -3 stay within reach.
      double want = std::abs(dx) > 4 ? 0.0
                                     : mass(std::abs(dx), 2, 2) * mass(std::abs(dy), 2, 2) * mass(0, 2, 2) /
                                           (norm * norm * norm);
      EXPECT_NEAR(out[vol.at(7 + dx, 7 + dy, 7)], want, 1e-7) << "offset " << dx << ", " << dy;
    }
  EXPECT_EQ(out[vol.at(7, 7, 12)], 0.0f) << "five voxels away along z";
  EXPECT_GT(out[vol.at(7, 7, 11)], 0.0f) << "four voxels away along z";
}

TEST(Smoothing, SignOfTheVoxelSizesDoesNotMatter) {
  // Each axis has its sign flipped between a and b. The outputs must match bit for bit.
  Volume a(10, 9, 8, -2, 2, 3), b(10, 9, 8, 2, -2, -3);
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(0, 1);
  for (size_t i = 0; i < a.v.size(); i++) a.v[i] = b.v[i] = u(rng);
  std::vector<float> oa = smooth(a, 3), ob = smooth(b, 3);
  for (size_t i = 0; i < oa.size(); i++) ASSERT_TRUE(same_bits(oa[i], ob[i])) << "voxel " << i;
}

TEST(Smoothing, SingleSliceIsSmoothedInPlaneOnly) {
  // With nz = 1 the z pass divides a single weighted term by its weight,
  // which returns the value within one rounding.
  Volume slab(12, 10, 1, 2, 2, 2);
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> u(1, 2);
  for (float &x : slab.v) x = u(rng);
  std::vector<float> out = smooth(slab, 3);
  // The triple sum divides the single z weight out too, so it serves as the in-plane reference.
  std::vector<double> want = direct_triple_sum(slab, 3);
  for (size_t i = 0; i < out.size(); i++) ASSERT_NEAR(out[i], want[i], 1e-5) << "voxel " << i;
}

TEST(Smoothing, TinySigmaReturnsTheInput) {
  Volume vol(8, 7, 6, 2, 2, 2);
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> u(-100, 100);
  for (float &x : vol.v) x = u(rng);
  // With sigma 0.1 on 2 mm voxels, r = 1. The nearest neighbour's voxel lies 10 to 30 sigma out,
  // so its weight is negligible beside the centre's.
  std::vector<float> out = smooth(vol, 0.1f);
  for (size_t i = 0; i < out.size(); i++) ASSERT_NEAR(out[i], vol.v[i], std::fabs(vol.v[i]) * 1e-6f) << i;
}

TEST(Smoothing, EmptyGridLeavesTheOutputUntouched) {
  for (int axis = 0; axis < 3; axis++) {
    short dims[3] = {4, 4, 4};
    // One axis of length zero leaves no voxels. The call must not write a single value into out.
    dims[axis] = 0;
    float step[3] = {2, 2, 2};
    std::vector<float> in(64, 1.0f), out(64, -7.0f);
    Zv_smooth3d(in.data(), out.data(), 2, dims, step);
    for (float x : out) ASSERT_EQ(x, -7.0f) << "axis " << axis;
  }
}

TEST(Smoothing, InputAndOutputMayBeTheSameArray) {
  Volume vol(13, 9, 7, -2, 2, 2);
  std::mt19937 rng(17);
  std::uniform_real_distribution<float> u(-1, 1);
  for (float &x : vol.v) x = u(rng);
  std::vector<float> separate = smooth(vol, 3);
  // This smooths in place. The result must match bit for bit the one written to a separate array.
  Zv_smooth3d(vol.v.data(), vol.v.data(), 3, vol.dims, vol.step);
  for (size_t i = 0; i < separate.size(); i++) ASSERT_TRUE(same_bits(separate[i], vol.v[i])) << i;
}

}  // namespace

namespace {

// Work memory that cannot be had ends with the allocators' message and
// status 1, not an abort: a 4000 x 4000 slice needs a 64 MB work block.
TEST(Smoothing, RunningOutOfMemoryIsReportedAsInsufficientMemory) {
  // This is skipped because AddressSanitizer reserves far more address space than the limit
  // allows.
  if (vt::kAddressSanitizer) GTEST_SKIP() << "no address-space limit under AddressSanitizer";
  Volume vol(4000, 4000, 1, 1, 1, 1);
  vt::Child c = vt::run_in_child([&] {
    // The 64 MB volume already exists before the limit is set, and only 16 MiB more may be mapped.
    // The work block therefore cannot be allocated.
    vt::limit_address_space_to_current_plus(16L << 20);
    Zv_smooth3d(vol.v.data(), vol.v.data(), 1.0f, vol.dims, vol.step);
  });
  EXPECT_TRUE(c.exited) << "signal " << c.signal;
  EXPECT_EQ(c.status, 1);
  // Exactly this text must appear on the output, then exit status 1.
  EXPECT_EQ(c.out, "\n\nWARNING: Insufficient memory\n.\nThe program will close as this problem could cause fatal errors.\n");
}

}  // namespace
