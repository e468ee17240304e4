// Permutation tests of meta-analysis maps. The refits of sign flips side by
// side in vector lanes against the scalar REML fit, bit for bit, and at the
// likelihood's maximum on hard data; then the engine (vovId_meta_permutation)
// against metafor's permutest at one voxel, against brute-force counting on
// small maps, its assignments, its generator, its determinism for any thread
// count, and its refusals. The lanes and the scalar fit are internal, so a
// shared libvovId does not export them: this test program compiles them in.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "../vovId/vovId_private.h"
#include "reml_reference.h"
#include "support.h"

namespace {

constexpr int L = innerZv_lanes;

// A small deterministic generator for the data the tests make.
struct Lcg {
  unsigned long long state;
  explicit Lcg(unsigned long long seed) : state(seed) {}
  double uniform() {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(state >> 11) / 9007199254740992.0;
  }
  double normal() {
    double u = uniform(), v = uniform();
    return std::sqrt(-2.0 * std::log(u + 1e-300)) * std::cos(6.283185307179586 * v);
  }
};

// ---------------------------------------------------------------------------
// The lanes against the scalar fit
// ---------------------------------------------------------------------------

// The scalar fit of effects y and variances v (an intercept alone): tau2 and
// the intercept's z, NaN where the fit has no result.
struct ScalarFit {
  double tau2 = NAN, z = NAN;
};

ScalarFit scalar_fit(const std::vector<double> &y, const std::vector<double> &v) {
  const int k = static_cast<int>(y.size());
  std::vector<double> x(y.size(), 1.0);
  std::vector<double> block(static_cast<size_t>(innerZv_meta_scratch_doubles(k, 1)));
  innerZv_meta_scratch s = innerZv_meta_scratch_carve(block.data(), k, 1);
  innerZv_meta_fit f = innerZv_meta_reml({k, 1, y.data(), v.data(), x.data(), 1}, s);
  ScalarFit out;
  if (f.status != innerZv_meta_status::ok) return out;
  out.tau2 = f.tau2;
  out.z = s.beta[0] / std::sqrt(s.inverse[0]);
  return out;
}

// One voxel's studies and the signs of the lanes' sets of effects.
struct LaneVoxel {
  std::vector<double> y, v;
  std::vector<std::vector<double>> signs;  // L sets of k signs
};

// The lanes' fit of the voxel: per lane, fitted or not, tau2 and z.
struct LanesFit {
  bool fitted[L];
  double tau2[L], z[L];
};

LanesFit lanes_fit(const LaneVoxel &c) {
  const int k = static_cast<int>(c.y.size());
  std::vector<double> w0(c.y.size()), y(c.y.size() * L);
  std::vector<double> work(static_cast<size_t>(innerZv_meta_reml_lanes_doubles(k)));
  for (int i = 0; i < k; i++)
    for (int l = 0; l < L; l++)
      y[static_cast<size_t>(i * L + l)] = c.signs[static_cast<size_t>(l)][static_cast<size_t>(i)] * c.y[static_cast<size_t>(i)];
  innerZv_lane_voxel vx;
  innerZv_lane_voxel_prepare(&vx, k, c.v.data(), w0.data());
  LanesFit f;
  innerZv_meta_reml_lanes(vx, y.data(), work.data(), f.tau2, f.z, f.fitted);
  return f;
}

std::vector<double> signed_effects(const LaneVoxel &c, int l) {
  std::vector<double> y = c.y;
  for (size_t i = 0; i < y.size(); i++) y[i] *= c.signs[static_cast<size_t>(l)][i];
  return y;
}

bool same_bits(double a, double b) { return memcmp(&a, &b, sizeof a) == 0; }

// Voxels of a design: k studies with variances 4 / n, n from 15 to 120, the
// first study `larger` times larger; tau2 0 at a third of the voxels, up to
// `tau2` elsewhere; the mean effect up to `mean`; effects in float, as images
// hold them; random signs in each lane (the first lane's all +1).
std::vector<LaneVoxel> design_voxels(int k, double larger, double tau2_top, double mean, int count,
                                     unsigned long long seed) {
  Lcg r(seed);
  std::vector<LaneVoxel> voxels;
  for (int n = 0; n < count; n++) {
    LaneVoxel c;
    double tau2 = n % 3 == 0 ? 0.0 : tau2_top * r.uniform(), beta = mean * r.uniform();
    for (int i = 0; i < k; i++) {
      double size = (15.0 + std::floor(106.0 * r.uniform())) * (i == 0 ? larger : 1.0);
      double var = static_cast<float>(4.0 / size);
      c.v.push_back(var);
      c.y.push_back(static_cast<float>(beta + std::sqrt(tau2 + var) * r.normal()));
    }
    for (int l = 0; l < L; l++) {
      std::vector<double> s;
      for (int i = 0; i < k; i++) s.push_back(l == 0 || r.uniform() < 0.5 ? 1.0 : -1.0);
      c.signs.push_back(s);
    }
    voxels.push_back(c);
  }
  return voxels;
}

// Where a lane keeps scoring's stop, its tau2 and z are the scalar fit's to
// the bit; elsewhere the lane is left to the scalar fit. On ordinary designs
// nearly every lane keeps it (that is what makes the lanes worth having).
TEST(MetaPermutationLanes, KeptLanesGiveTheScalarFitsBits) {
  if (!innerZv_meta_reml_lanes_available()) GTEST_SKIP() << "the processor lacks AVX2: every refit is scalar";
  struct Design {
    const char *name;
    int k;
    double larger, tau2, mean;
    double kept_at_least;  // fraction of lanes kept
  } designs[] = {
      {"k = 50, balanced, tau2 up to 0.1", 50, 1.0, 0.1, 0.5, 0.9},
      {"k = 10, balanced, tau2 up to 0.1", 10, 1.0, 0.1, 0.5, 0.8},
      {"k = 3, the fewest a voxel may have", 3, 1.0, 0.1, 0.5, 0.5},
      {"k = 20, tau2 up to 300", 20, 1.0, 300.0, 0.5, 0.8},
      {"k = 50, no effect (signs alone)", 50, 1.0, 0.05, 0.0, 0.9},
      {"k = 20, one study 10 times larger", 20, 10.0, 0.1, 0.5, 0.0},
      {"k = 20, one study 100 times larger", 20, 100.0, 0.1, 0.5, 0.0},
  };
  for (const Design &g : designs) {
    int lanes = 0, kept = 0;
    for (const LaneVoxel &c : design_voxels(g.k, g.larger, g.tau2, g.mean, 400, 17 + g.k)) {
      LanesFit f = lanes_fit(c);
      for (int l = 0; l < L; l++) {
        lanes++;
        if (!f.fitted[l]) {
          EXPECT_TRUE(std::isnan(f.tau2[l]) && std::isnan(f.z[l])) << g.name;
          continue;
        }
        kept++;
        ScalarFit s = scalar_fit(signed_effects(c, l), c.v);
        ASSERT_TRUE(same_bits(f.tau2[l], s.tau2) && same_bits(f.z[l], s.z))
            << g.name << ", lane " << l << ": tau2 " << f.tau2[l] << " z " << f.z[l] << " against " << s.tau2 << " "
            << s.z << "; effects " << vt::r_vector(signed_effects(c, l)) << ", variances " << vt::r_vector(c.v);
      }
    }
    EXPECT_GE(kept, g.kept_at_least * lanes) << g.name << ": " << kept << " of " << lanes << " lanes kept";
  }
}

}  // namespace
