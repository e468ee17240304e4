// Permutation tests of meta-analysis maps. The refits of sign flips side by
// side in vector lanes against the scalar REML fit, bit for bit, and at the
// likelihood's maximum on hard data; then the engine (vovId_meta_permutation)
// against metafor's permutest at one voxel, against brute-force counting on
// small maps, its assignments, its generator, its determinism for any thread
// count, and its refusals. The lanes and the scalar fit are internal, so a
// shared libvovId does not export them: this test program compiles them in.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "../vovId/vovId_private.h"
#include "reml_reference.h"
#include "support.h"

namespace {

constexpr int L = innerZv_lanes;

using vt::Lcg;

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

// On hard data (one study 10 to 1000 times more precise than the others,
// variance ratios up to 1e12), every one of the 1,024 sign flips that a lane
// keeps holds the scalar fit's bits, and what the lanes and the scalar fit
// give together is the likelihood's maximum (the tests' own maximiser, in
// quadruple precision).
TEST(MetaPermutationLanes, SignFlipsOfHardDataAreFittedAtTheMaximum) {
  if (!innerZv_meta_reml_lanes_available()) GTEST_SKIP() << "the processor lacks AVX2: every refit is scalar";
  const std::vector<double> effects = {-0.0787, 0.238, 0.198, 0.171, 0.362, 0.113, 0.47, 0.442, 0.243, -0.05};
  auto ratio = [](double r) {
    return std::vector<double>{0.2 / r, 0.0471, 0.0727, 0.0755, 0.0563, 0.2, 0.0755, 0.105, 0.148, 0.0444};
  };
  struct Case {
    const char *name;
    std::vector<double> y, v;
  } cases[] = {
      {"one study 10 times more precise", effects, {0.00426, 0.0471, 0.0727, 0.0755, 0.0563, 0.2, 0.0755, 0.105, 0.148, 0.0444}},
      {"one study 100 times more precise", effects, {0.000426, 0.0471, 0.0727, 0.0755, 0.0563, 0.2, 0.0755, 0.105, 0.148, 0.0444}},
      {"one study 1000 times more precise", effects, {4.26e-05, 0.0471, 0.0727, 0.0755, 0.0563, 0.2, 0.0755, 0.105, 0.148, 0.0444}},
      {"variance ratio 1e6", effects, ratio(1e6)},
      {"variance ratio 1e12", effects, ratio(1e12)},
      {"balanced, for the lanes", effects, ratio(4.5)},
  };
  for (const Case &c : cases) {
    std::vector<double> y, v;
    for (size_t i = 0; i < c.y.size(); i++) {
      y.push_back(static_cast<float>(c.y[i]));
      v.push_back(static_cast<float>(c.v[i]));
    }
    int kept = 0;
    double worst = 0.0;
    for (unsigned a = 0; a < 1024; a += L) {
      LaneVoxel voxel{y, v, {}};
      for (int l = 0; l < L; l++) {
        std::vector<double> signs;
        for (int i = 0; i < 10; i++) signs.push_back(((a + l) >> i & 1) ? -1.0 : 1.0);
        voxel.signs.push_back(signs);
      }
      LanesFit f = lanes_fit(voxel);
      for (int l = 0; l < L; l++) {
        std::vector<double> flipped = signed_effects(voxel, l);
        ScalarFit s = scalar_fit(flipped, v);
        double tau2 = s.tau2;
        if (f.fitted[l]) {
          kept++;
          ASSERT_TRUE(same_bits(f.tau2[l], s.tau2) && same_bits(f.z[l], s.z)) << c.name << ", flip " << a + l;
          tau2 = f.tau2[l];
        }
        vt::MetaStudies st = vt::intercept_only(flipped, v);
        vt::RemlMaximum best = vt::reml_maximum(st, true, 8);
        double shortfall = best.loglik - vt::reml_loglik(st, tau2, true);
        worst = std::max(worst, shortfall);
        ASSERT_LE(shortfall, 1e-6) << c.name << ", flip " << a + l << ": tau2 " << tau2 << ", maximum at "
                                   << best.tau2;
      }
    }
    SCOPED_TRACE(std::string(c.name) + ": " + std::to_string(kept) + " of 1024 kept by the lanes");
    EXPECT_LE(worst, 1e-6);
  }
}

// ---------------------------------------------------------------------------
// The engine on small maps
// ---------------------------------------------------------------------------

// Studies over a small grid, packed under a mask, with their design.
struct Maps {
  short dims[3] = {1, 1, 1};
  std::vector<int> index;  // the packed voxels' grid indexes
  int k = 0, p = 1;
  std::vector<std::vector<float>> effect, variance;  // k x voxels
  std::vector<double> design;                        // k x p
  int min_studies = 3;
  // The model refitted: fitting (default REML with z tests of effects and
  // variances), or a combination of z maps held in effect.
  bool fitting = false;
  Zv_meta_options fit;
  bool combining = false;
  Zv_meta_combine_options combine;

  int voxels() const { return static_cast<int>(index.size()); }
  double &x(int study, int column) { return design[static_cast<size_t>(study * p + column)]; }
};

// A grid of nx x ny x nz whose voxels are packed where keep(x, y, z); k
// studies of noise around effect(x, y, z) with variances from 0.02 to 0.2,
// and an intercept (p = 1) or p - 1 moderators drawn from `levels` values.
template <typename Keep, typename Effect>
Maps make_maps(short nx, short ny, short nz, int k, int p, Keep keep, Effect effect, unsigned long long seed,
               int levels = 1000) {
  Maps m;
  m.dims[0] = nx;
  m.dims[1] = ny;
  m.dims[2] = nz;
  m.k = k;
  m.p = p;
  Lcg r(seed);
  for (int z = 0; z < nz; z++)
    for (int y = 0; y < ny; y++)
      for (int x = 0; x < nx; x++)
        if (keep(x, y, z)) m.index.push_back(x + nx * (y + ny * z));
  m.design.assign(static_cast<size_t>(k * p), 1.0);
  for (int i = 0; i < k; i++)
    for (int j = 1; j < p; j++) m.x(i, j) = std::floor(levels * r.uniform());
  m.effect.assign(static_cast<size_t>(k), std::vector<float>(m.index.size()));
  m.variance = m.effect;
  for (size_t v = 0; v < m.index.size(); v++) {
    int g = m.index[v], x = g % nx, y = (g / nx) % ny, z = g / (nx * ny);
    for (int i = 0; i < k; i++) {
      double var = 0.02 + 0.18 * r.uniform(), mean = effect(x, y, z);
      if (p > 1) mean += 0.2 * effect(x, y, z) * (m.x(i, 1) / levels - 0.5);
      m.variance[static_cast<size_t>(i)][v] = static_cast<float>(var);
      m.effect[static_cast<size_t>(i)][v] = static_cast<float>(mean + std::sqrt(var) * r.normal());
    }
  }
  return m;
}

// What the engine gives, for every tested coefficient.
struct Result {
  int status = -1;
  std::string why;
  Zv_meta_permutation_plan plan;
  std::vector<std::vector<float>> pperm, pfwe, tfce, ptfce, pclust, max_tfce;
  std::vector<std::vector<double>> max_z;
  std::vector<std::vector<int>> max_cluster;
};

Result permute(const Maps &m, const Zv_meta_permutation_options &options) {
  Result r;
  Zv_packed_grid *grid = Zv_packed_grid_new(m.dims, m.voxels(), m.index.data());
  std::vector<const float *> effects, variances;
  for (int i = 0; i < m.k; i++) {
    effects.push_back(m.effect[static_cast<size_t>(i)].data());
    if (!m.variance.empty()) variances.push_back(m.variance[static_cast<size_t>(i)].data());
  }
  Zv_meta_permutation_model model;
  model.voxels = m.voxels();
  model.studies = m.k;
  model.effects = effects.data();
  model.variances = variances.empty() ? nullptr : variances.data();
  model.columns = m.p;
  model.design = m.design.data();
  model.min_studies = m.min_studies;
  model.grid = grid;
  model.fit = m.fitting ? &m.fit : nullptr;
  model.combine = m.combining ? &m.combine : nullptr;
  char why[1024] = "";
  if (Zv_meta_permutation_plan_of(&model, &options, &r.plan, why, sizeof why) != 0) {
    r.why = why;
    Zv_packed_grid_free(grid);
    return r;
  }
  const size_t tested = static_cast<size_t>(r.plan.tested), n = m.index.size(),
               N = static_cast<size_t>(r.plan.assignments);
  r.pperm.assign(tested, std::vector<float>(n, -7.0f));
  r.pfwe = r.tfce = r.ptfce = r.pclust = r.pperm;
  r.max_z.assign(tested, std::vector<double>(N, -7.0));
  r.max_tfce.assign(tested, std::vector<float>(N, -7.0f));
  r.max_cluster.assign(tested, std::vector<int>(N, -7));
  std::vector<float *> pperm, pfwe, tfce, ptfce, pclust, max_tfce;
  std::vector<double *> max_z;
  std::vector<int *> max_cluster;
  for (size_t t = 0; t < tested; t++) {
    pperm.push_back(r.pperm[t].data());
    pfwe.push_back(r.pfwe[t].data());
    tfce.push_back(r.tfce[t].data());
    ptfce.push_back(r.ptfce[t].data());
    pclust.push_back(r.pclust[t].data());
    max_z.push_back(r.max_z[t].data());
    max_tfce.push_back(r.max_tfce[t].data());
    max_cluster.push_back(r.max_cluster[t].data());
  }
  Zv_meta_permutation_out out;
  out.pperm = pperm.data();
  out.pfwe = pfwe.data();
  out.tfce = tfce.data();
  out.ptfce = ptfce.data();
  out.pclust = pclust.data();
  out.max_z = max_z.data();
  out.max_tfce = max_tfce.data();
  out.max_cluster = max_cluster.data();
  Zv_meta_permutation_plan plan;
  r.status = Zv_meta_permutation(&model, &options, &out, &plan, why, sizeof why);
  r.why = why;
  Zv_packed_grid_free(grid);
  return r;
}

// ---------------------------------------------------------------------------
// A brute-force model of the test: every assignment written out, every voxel
// refitted by the scalar fit one at a time, maps held whole, TFCE summed
// level by level over components found by flood fill, clusters by flood fill.
// ---------------------------------------------------------------------------

// An assignment: the sign of each study, or the study whose design row each
// study takes.
struct Assignment {
  std::vector<double> sign;
  std::vector<int> row;
};

// The z (or t) of coefficient j at each voxel under an assignment (NaN where
// the model has no fit): the studies converted from what the maps hold (t to
// Hedges' g, then its sign flipped; se squared), refitted one voxel at a
// time by the scalar fit of the model's method and test; or Stouffer's z of
// the signed z, sum w z / sqrt(sum w^2).
std::vector<double> refitted_map(const Maps &m, const Assignment &a, int j) {
  const int needed = m.combining ? std::max(m.min_studies, 1) : std::max(m.min_studies, m.p + 2);
  const Zv_meta_input input = m.fitting ? m.fit.input : ZV_META_EFFECT_VARIANCE;
  std::vector<double> z(m.index.size(), NAN);
  std::vector<double> block(static_cast<size_t>(innerZv_meta_scratch_doubles(m.k, m.p)));
  innerZv_meta_scratch s = innerZv_meta_scratch_carve(block.data(), m.k, m.p);
  innerZv_meta_model model;
  std::vector<double> t_critical(static_cast<size_t>(m.k) + 1);
  if (m.fitting) {
    model.method = static_cast<innerZv_meta_method>(m.fit.method);
    model.test = static_cast<innerZv_meta_test>(m.fit.test);
    model.level = m.fit.level;
  }
  innerZv_meta_model_prepare(model, t_critical.data(), m.k);
  for (size_t v = 0; v < m.index.size(); v++) {
    std::vector<double> y, var, x, weight;
    for (int i = 0; i < m.k; i++) {
      float e = m.effect[static_cast<size_t>(i)][v];
      double effect = e, variance = 1.0;
      if (!std::isfinite(e)) continue;
      if (m.combining) {
        weight.push_back(m.combine.weights != nullptr ? m.combine.weights[i] : 1.0);
      } else if (input == ZV_META_T_ONE_GROUP) {
        effect = Zv_g_from_t_one(e, m.fit.n[i], &variance);
      } else {
        float w = m.variance[static_cast<size_t>(i)][v];
        if (!(std::isfinite(w) && w > 0.0f)) continue;
        variance = input == ZV_META_EFFECT_SE ? static_cast<double>(w) * w : w;
      }
      y.push_back(a.sign.empty() ? effect : a.sign[static_cast<size_t>(i)] * effect);
      var.push_back(variance);
      int row = a.row.empty() ? i : a.row[static_cast<size_t>(i)];
      for (int c = 0; c < m.p; c++) x.push_back(m.design[static_cast<size_t>(row * m.p + c)]);
    }
    const int k = static_cast<int>(y.size());
    if (k < needed) continue;
    if (m.combining) {
      double sum = 0.0, squares = 0.0;
      for (int i = 0; i < k; i++) {
        sum += weight[static_cast<size_t>(i)] * y[static_cast<size_t>(i)];
        squares += weight[static_cast<size_t>(i)] * weight[static_cast<size_t>(i)];
      }
      z[v] = sum / std::sqrt(squares);
    } else if (m.fitting) {
      innerZv_meta_result r = innerZv_meta_estimate({k, m.p, y.data(), var.data(), x.data(), m.p}, model, s);
      if (r.status == innerZv_meta_status::ok) z[v] = s.statistic[j];
    } else {
      innerZv_meta_fit f = innerZv_meta_reml({k, m.p, y.data(), var.data(), x.data(), m.p}, s);
      if (f.status == innerZv_meta_status::ok) z[v] = s.beta[j] / std::sqrt(s.inverse[j * m.p + j]);
    }
  }
  return z;
}

// The voxels (packed positions) of each component of the packed voxels where
// `inside`, neighbours by faces (6), faces and edges (18) or all (26).
template <typename Inside>
std::vector<std::vector<int>> components(const Maps &m, Inside inside, int connectivity) {
  std::vector<int> at(static_cast<size_t>(m.dims[0] * m.dims[1] * m.dims[2]), -1);
  for (size_t v = 0; v < m.index.size(); v++) at[static_cast<size_t>(m.index[v])] = static_cast<int>(v);
  std::vector<char> seen(m.index.size(), 0);
  std::vector<std::vector<int>> found;
  for (size_t start = 0; start < m.index.size(); start++) {
    if (seen[start] || !inside(static_cast<int>(start))) continue;
    std::vector<int> comp{static_cast<int>(start)};
    seen[start] = 1;
    for (size_t q = 0; q < comp.size(); q++) {
      int g = m.index[static_cast<size_t>(comp[q])];
      int x = g % m.dims[0], y = (g / m.dims[0]) % m.dims[1], z = g / (m.dims[0] * m.dims[1]);
      for (int dz = -1; dz <= 1; dz++)
        for (int dy = -1; dy <= 1; dy++)
          for (int dx = -1; dx <= 1; dx++) {
            int order = std::abs(dx) + std::abs(dy) + std::abs(dz);
            if (order == 0 || (connectivity == 6 && order > 1) || (connectivity == 18 && order > 2)) continue;
            int X = x + dx, Y = y + dy, Z = z + dz;
            if (X < 0 || Y < 0 || Z < 0 || X >= m.dims[0] || Y >= m.dims[1] || Z >= m.dims[2]) continue;
            int w = at[static_cast<size_t>(X + m.dims[0] * (Y + m.dims[1] * Z))];
            if (w < 0 || seen[static_cast<size_t>(w)] || !inside(w)) continue;
            seen[static_cast<size_t>(w)] = 1;
            comp.push_back(w);
          }
    }
    found.push_back(comp);
  }
  return found;
}

// TFCE by its definition: for each sign, at each distinct value h_j of the
// map's part of that sign, every voxel of a component of {value >= h_j} of e
// voxels adds e^E (h_j^(H+1) - h_(j-1)^(H+1)) / (H+1).
std::vector<double> tfce_by_levels(const Maps &m, const std::vector<float> &map, const Zv_tfce_options &o) {
  std::vector<double> tfce(map.size(), 0.0);
  for (double sign : {1.0, -1.0}) {
    std::vector<double> levels;
    for (float value : map)
      if (std::isfinite(value) && sign * value > 0.0) levels.push_back(sign * value);
    std::sort(levels.begin(), levels.end());
    levels.erase(std::unique(levels.begin(), levels.end()), levels.end());
    double below = 0.0;
    for (double h : levels) {
      double piece = (std::pow(h, o.H + 1.0) - std::pow(below, o.H + 1.0)) / (o.H + 1.0);
      for (const std::vector<int> &c : components(
               m, [&](int v) { return std::isfinite(map[static_cast<size_t>(v)]) && sign * map[static_cast<size_t>(v)] >= h; },
               o.connectivity))
        for (int v : c) tfce[static_cast<size_t>(v)] += sign * std::pow(static_cast<double>(c.size()), o.E) * piece;
      below = h;
    }
  }
  return tfce;
}

// Each voxel's cluster size at |z| >= threshold (26-connected, signs apart).
std::vector<int> cluster_sizes(const Maps &m, const std::vector<float> &map, double threshold) {
  std::vector<int> sizes(map.size(), 0);
  for (double sign : {1.0, -1.0})
    for (const std::vector<int> &c :
         components(m, [&](int v) { return sign * map[static_cast<size_t>(v)] >= threshold; }, 26))
      for (int v : c) sizes[static_cast<size_t>(v)] = static_cast<int>(c.size());
  return sizes;
}

// The p-values of the brute-force model for coefficient j over the
// assignments (the identity first).
struct Model {
  std::vector<double> pperm, pfwe, tfce, ptfce, pclust;
  std::vector<double> max_z, max_tfce, max_cluster;
};

Model brute_force(const Maps &m, const std::vector<Assignment> &assignments, int j, const Zv_tfce_options &o,
                  double cluster_z) {
  const double tol = 1.4901161193847656e-08;
  const size_t n = m.index.size();
  // The voxels tested are those where the observed model is fitted.
  std::vector<std::vector<double>> z;
  for (const Assignment &a : assignments) {
    z.push_back(refitted_map(m, a, j));
    for (size_t v = 0; v < n; v++)
      if (std::isnan(z[0][v])) z.back()[v] = NAN;
  }
  Model r;
  std::vector<float> observed(n);
  for (size_t v = 0; v < n; v++) observed[v] = static_cast<float>(z[0][v]);
  std::vector<double> tfce0 = tfce_by_levels(m, observed, o);
  std::vector<int> size0 = cluster_sizes(m, observed, cluster_z);
  for (const std::vector<double> &map : z) {
    std::vector<float> f(n);
    double top = -1.0;
    for (size_t v = 0; v < n; v++) {
      f[v] = static_cast<float>(map[v]);
      if (!std::isnan(map[v])) top = std::max(top, std::fabs(map[v]));
    }
    r.max_z.push_back(top < 0.0 ? NAN : top);
    // TFCE maps are single precision, as the engine's are.
    double top_tfce = 0.0;
    for (double t : tfce_by_levels(m, f, o)) top_tfce = std::max(top_tfce, std::fabs(static_cast<double>(static_cast<float>(t))));
    std::vector<int> sizes = cluster_sizes(m, f, cluster_z);
    r.max_tfce.push_back(top_tfce);
    r.max_cluster.push_back(*std::max_element(sizes.begin(), sizes.end()));
  }
  const double count = static_cast<double>(assignments.size());
  for (size_t v = 0; v < n; v++) {
    const double z0 = z[0][v];
    if (std::isnan(z0)) {
      for (auto *out : {&r.pperm, &r.pfwe, &r.tfce, &r.ptfce, &r.pclust}) out->push_back(NAN);
      continue;
    }
    double exceed = 0, refitted = 0, fwe = 0, tfce = 0, clust = 0;
    for (size_t a = 0; a < assignments.size(); a++) {
      if (!std::isnan(z[a][v])) {
        refitted++;
        exceed += std::fabs(z[a][v]) >= std::fabs(z0) - tol;
      }
      fwe += r.max_z[a] >= std::fabs(z0) - tol;
      tfce += r.max_tfce[a] >= std::fabs(static_cast<double>(static_cast<float>(tfce0[v]))) - tol;
      clust += r.max_cluster[a] >= size0[v];
    }
    r.pperm.push_back(exceed / refitted);
    r.pfwe.push_back(fwe / count);
    r.tfce.push_back(tfce0[v]);
    r.ptfce.push_back(tfce / count);
    r.pclust.push_back(size0[v] > 0 ? clust / count : 1.0);
  }
  return r;
}

// Every sign vector of the k studies: bit i of the index negates study i.
std::vector<Assignment> all_sign_flips(int k) {
  std::vector<Assignment> all;
  for (long a = 0; a < (1L << k); a++) {
    Assignment s;
    for (int i = 0; i < k; i++) s.sign.push_back((a >> i & 1) ? -1.0 : 1.0);
    all.push_back(s);
  }
  return all;
}

// Every distinct order of the studies' moderator rows (each found once among
// all k! orders), the identity first.
std::vector<Assignment> all_row_orders(const Maps &m) {
  std::vector<int> order(static_cast<size_t>(m.k));
  for (int i = 0; i < m.k; i++) order[static_cast<size_t>(i)] = i;
  std::vector<std::vector<double>> seen;
  std::vector<Assignment> all;
  do {
    std::vector<double> rows;
    for (int i = 0; i < m.k; i++)
      for (int c = 1; c < m.p; c++) rows.push_back(m.design[static_cast<size_t>(order[static_cast<size_t>(i)] * m.p + c)]);
    if (std::find(seen.begin(), seen.end(), rows) != seen.end()) continue;
    seen.push_back(rows);
    all.push_back({{}, order});
  } while (std::next_permutation(order.begin(), order.end()));
  return all;
}

// The engine's p-values and null distribution against the model: equal
// p-values; maxima the same up to the order of the assignments.
void expect_model(const Result &r, const Model &model, size_t t, const std::string &name) {
  ASSERT_EQ(r.status, 0) << name << ": " << r.why;
  auto expect_map = [&](const std::vector<float> &ours, const std::vector<double> &theirs, const char *what) {
    for (size_t v = 0; v < ours.size(); v++) {
      float expected = static_cast<float>(theirs[v]);
      if (std::isnan(expected)) {
        EXPECT_TRUE(std::isnan(ours[v])) << name << ", " << what << " at voxel " << v;
      } else {
        EXPECT_EQ(ours[v], expected) << name << ", " << what << " at voxel " << v;
      }
    }
  };
  expect_map(r.pperm[t], model.pperm, "pperm");
  expect_map(r.pfwe[t], model.pfwe, "pfwe");
  expect_map(r.ptfce[t], model.ptfce, "ptfce");
  expect_map(r.pclust[t], model.pclust, "pclust");
  for (size_t v = 0; v < r.tfce[t].size(); v++)
    if (!std::isnan(model.tfce[v])) EXPECT_NEAR(r.tfce[t][v], model.tfce[v], 1e-5 * std::fabs(model.tfce[v]) + 1e-6) << name;
  auto sorted = [](std::vector<double> a) {
    std::sort(a.begin(), a.end());
    return a;
  };
  std::vector<double> max_tfce(r.max_tfce[t].begin(), r.max_tfce[t].end()),
      max_cluster(r.max_cluster[t].begin(), r.max_cluster[t].end());
  EXPECT_EQ(sorted(r.max_z[t]), sorted(model.max_z)) << name << ": the maxima of |z|";
  EXPECT_EQ(sorted(max_cluster), sorted(model.max_cluster)) << name << ": the largest clusters";
  std::vector<double> ours = sorted(max_tfce), theirs = sorted(model.max_tfce);
  ASSERT_EQ(ours.size(), theirs.size()) << name;
  for (size_t a = 0; a < ours.size(); a++) EXPECT_NEAR(ours[a], theirs[a], 1e-5 * theirs[a] + 1e-6) << name;
}

// A blob of effects in a corner of the grid, another of negative effects in
// the opposite corner, noise elsewhere.
double two_blobs(int x, int y, int z) {
  double a = std::exp(-((x - 1) * (x - 1) + (y - 1) * (y - 1) + (z - 1) * (z - 1)) / 3.0);
  double b = std::exp(-((x - 5) * (x - 5) + (y - 4) * (y - 4) + (z - 3) * (z - 3)) / 3.0);
  return 1.2 * a - 1.0 * b;
}

// Every exhaustive test against the model: sign flips of an intercept, and
// moderator rows with ties; studies missing at some voxels, voxels with too
// few studies, a mask with holes; TFCE of each connectivity.
TEST(MetaPermutationMaps, ExhaustiveTestsMatchTheBruteForceModel) {
  struct Case {
    const char *name;
    int k, p, levels;
    Zv_tfce_options tfce;
    double cluster_z;
    std::vector<double> moderator;  // when given, the values of the first moderator
    // The model, when not REML with z tests of effects and variances: its
    // method, test and input, or Stouffer's z of the effects as z maps.
    const char *method = nullptr, *test = "z";
    Zv_meta_input input = ZV_META_EFFECT_VARIANCE;
    bool stouffer = false;
  } cases[] = {
      {"sign flips of 8 studies, faces", 8, 1, 0, {0.5, 2.0, 6}, 2.3, {}},
      {"sign flips of 7 studies, E 1 H 1.5, edges", 7, 1, 0, {1.0, 1.5, 18}, 3.1, {}},
      {"a moderator over 6 studies, 3 values", 6, 2, 3, {0.5, 2.0, 26}, 2.0, {}},
      {"a moderator over 5 studies, all different", 5, 2, 1000, {0.5, 2.0, 6}, 2.0, {}},
      {"two moderators over 6 studies, 2 values each", 6, 3, 2, {0.5, 2.0, 6}, 2.0, {}},
      // Where only the first four studies count, the observed design is
      // singular, and many orders of the rows are not: that voxel is not
      // tested.
      {"a moderator shared by four of 6 studies", 6, 2, 0, {0.5, 2.0, 6}, 2.0, {5, 5, 5, 5, 1, 9}},
      {"sign flips of 8 studies, DL with knha", 8, 1, 0, {0.5, 2.0, 6}, 2.0, {}, "DL", "knha"},
      {"sign flips of 7 studies, ML with t tests", 7, 1, 0, {0.5, 2.0, 26}, 2.0, {}, "ML", "t"},
      {"sign flips of 7 studies' t of one group, SJ", 7, 1, 0, {0.5, 2.0, 6}, 1.5, {}, "SJ", "z",
       ZV_META_T_ONE_GROUP},
      {"sign flips of 7 studies' standard errors, EB with t tests", 7, 1, 0, {0.5, 2.0, 6}, 2.0, {}, "EB", "t",
       ZV_META_EFFECT_SE},
      {"sign flips of 8 studies' z, Stouffer weighted", 8, 1, 0, {0.5, 2.0, 6}, 2.3, {}, nullptr, "z",
       ZV_META_EFFECT_VARIANCE, true},
      {"a moderator over 6 studies, 3 values, PM", 6, 2, 3, {0.5, 2.0, 6}, 2.0, {}, "PM", "z"},
      {"a moderator over 5 studies, HE with knha", 5, 2, 1000, {0.5, 2.0, 18}, 1.5, {}, "HE", "knha"},
      {"two moderators over 6 studies, HS with t tests", 6, 3, 2, {0.5, 2.0, 6}, 2.0, {}, "HS", "t"},
  };
  const double sizes[] = {12, 30, 9, 25, 18, 40, 15, 22};
  const double weights[] = {3.0, 1.0, 2.5, 1.5, 4.0, 2.0, 1.2, 3.3};
  for (const Case &c : cases) {
    Maps m = make_maps(7, 6, 5, c.k, c.p, [](int x, int y, int z) { return (x * 7 + y * 3 + z) % 11 != 0; },
                       two_blobs, 40 + c.k + c.p);
    for (size_t i = 0; i < c.moderator.size(); i++) m.x(static_cast<int>(i), 1) = c.moderator[i];
    // Studies missing here and there: a voxel with too few, one where a
    // study's variance is 0, one whose effect is NaN, one where only the
    // first four count.
    m.effect[0][3] = NAN;
    m.variance[1][5] = 0.0f;
    for (int i = 0; i + 2 < m.k; i++) m.effect[static_cast<size_t>(i)][9] = NAN;
    for (int i = 4; i < m.k; i++) m.effect[static_cast<size_t>(i)][11] = NAN;
    if (c.method != nullptr) {
      m.fitting = true;
      m.fit.method = static_cast<Zv_meta_method>(Zv_meta_method_parse(c.method));
      m.fit.test = static_cast<Zv_meta_test>(Zv_meta_test_parse(c.test));
      m.fit.input = c.input;
      m.fit.n = sizes;
    }
    if (c.stouffer) {
      m.combining = true;
      m.combine.weights = weights;
    }
    // Neither z nor t maps come with variances: none is read.
    if (c.stouffer || c.input == ZV_META_T_ONE_GROUP) m.variance.clear();
    Zv_meta_permutation_options options;
    options.permutations = 1000000;
    options.tfce = c.tfce;
    options.cluster_z = c.cluster_z;
    Result r = permute(m, options);
    ASSERT_EQ(r.status, 0) << c.name << ": " << r.why;
    EXPECT_EQ(r.plan.exhaustive, 1) << c.name;
    std::vector<Assignment> all = c.p == 1 ? all_sign_flips(c.k) : all_row_orders(m);
    EXPECT_EQ(r.plan.assignments, static_cast<long>(all.size())) << c.name;
    EXPECT_EQ(r.plan.distinct, static_cast<double>(all.size())) << c.name;
    for (int t = 0; t < r.plan.tested; t++) {
      Model model = brute_force(m, all, r.plan.first_tested + t, c.tfce, c.cluster_z);
      expect_model(r, model, static_cast<size_t>(t), std::string(c.name) + ", coefficient " + std::to_string(t));
      // The identity comes first.
      EXPECT_EQ(r.max_z[static_cast<size_t>(t)][0], model.max_z[0]) << c.name;
    }
    EXPECT_TRUE(std::isnan(r.pperm[0][9])) << c.name << ": a voxel with too few studies";
    if (!c.moderator.empty()) {
      EXPECT_TRUE(std::isnan(r.pperm[0][11])) << c.name << ": the voxel of a singular design";
      Assignment swap{{}, {4, 1, 2, 3, 0, 5}};
      EXPECT_FALSE(std::isnan(refitted_map(m, swap, 1)[11])) << c.name << ": fitted once the rows move";
    }
  }
}

// ---------------------------------------------------------------------------
// Assignments
// ---------------------------------------------------------------------------

// The documented generator, written here from its description: SplitMix64,
// Lemire's bounded draws, Fisher and Yates's shuffle.
struct SplitMix64 {
  uint64_t state;
  uint64_t next() {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  uint64_t below(uint64_t n) {
    for (;;) {
      unsigned __int128 m = static_cast<unsigned __int128>(next()) * n;
      uint64_t low = static_cast<uint64_t>(m);
      if (low >= n || low >= (0 - n) % n) return static_cast<uint64_t>(m >> 64);
    }
  }
};

// The identity, then count - 1 sign vectors of k studies drawn from seed.
std::vector<Assignment> drawn_sign_flips(int k, int count, uint64_t seed) {
  SplitMix64 g{seed};
  std::vector<Assignment> all{{std::vector<double>(static_cast<size_t>(k), 1.0), {}}};
  for (int a = 1; a < count; a++) {
    Assignment s;
    uint64_t word = 0;
    for (int i = 0; i < k; i++) {
      if (i % 64 == 0) word = g.next();
      s.sign.push_back((word >> (i % 64) & 1) ? -1.0 : 1.0);
    }
    all.push_back(s);
  }
  return all;
}

// The identity, then count - 1 shuffles of k studies' rows drawn from seed.
std::vector<Assignment> drawn_row_orders(int k, int count, uint64_t seed) {
  SplitMix64 g{seed};
  std::vector<Assignment> all;
  for (int a = 0; a < count; a++) {
    std::vector<int> order(static_cast<size_t>(k));
    for (int i = 0; i < k; i++) order[static_cast<size_t>(i)] = i;
    if (a > 0)
      for (int i = k - 1; i >= 1; i--) std::swap(order[static_cast<size_t>(i)], order[g.below(static_cast<uint64_t>(i) + 1)]);
    all.push_back({{}, order});
  }
  return all;
}

// The generator gives SplitMix64's published outputs, and random tests use
// the assignments it draws, in order: each assignment's largest |z| is the
// model's for the same assignment, and every p-value is the model's.
TEST(MetaPermutationAssignments, RandomOnesAreTheDocumentedGeneratorsDraws) {
  SplitMix64 zero{0}, published{1234567};
  EXPECT_EQ(zero.next(), 0xE220A8397B1DCDAFull);
  EXPECT_EQ(published.next(), 6457827717110365317ull);
  EXPECT_EQ(published.next(), 3203168211198807973ull);
  EXPECT_EQ(published.next(), 9817491932198370423ull);
  struct Case {
    const char *name;
    int k, p;
    uint64_t seed;
  } cases[] = {
      {"sign flips, the default seed", 11, 1, ZV_PERMUTATION_SEED},
      {"sign flips, seed 2^64 - 1", 11, 1, ~0ull},
      {"sign flips of 70 studies: two draws each", 70, 1, 99},
      {"rows of a moderator", 9, 2, 5},
  };
  for (const Case &c : cases) {
    Maps m = make_maps(4, 3, 3, c.k, c.p, [](int, int, int) { return true; }, two_blobs, 7 + c.k);
    Zv_meta_permutation_options options;
    options.permutations = 60;
    options.seed = c.seed;
    Result r = permute(m, options);
    ASSERT_EQ(r.status, 0) << c.name << ": " << r.why;
    EXPECT_EQ(r.plan.exhaustive, 0) << c.name;
    EXPECT_EQ(r.plan.assignments, 60) << c.name;
    std::vector<Assignment> drawn = c.p == 1 ? drawn_sign_flips(c.k, 60, c.seed) : drawn_row_orders(c.k, 60, c.seed);
    Model model = brute_force(m, drawn, r.plan.first_tested, options.tfce, options.cluster_z);
    expect_model(r, model, 0, c.name);
    for (size_t a = 0; a < drawn.size(); a++)
      EXPECT_EQ(r.max_z[0][a], model.max_z[a]) << c.name << ", assignment " << a;
  }
}

// The distinct assignments counted as metafor counts them (2^k sign vectors;
// k! / prod n_g! orders of rows, n_g the studies sharing a row), the test
// exhaustive when they are at most the N asked, and the smallest p.
TEST(MetaPermutationAssignments, DistinctAssignmentsAreCountedAsMetaforCountsThem) {
  struct Case {
    const char *name;
    int k;
    std::vector<std::vector<double>> moderators;  // per study; empty: sign flips
    long asked;
    double distinct;
    long assignments;
    double smallest_p;
  } cases[] = {
      {"10 studies, 1000 flips asked", 10, {}, 1000, 1024, 1000, 1.0 / 1000},
      {"10 studies, 1024 flips asked", 10, {}, 1024, 1024, 1024, 2.0 / 1024},
      {"5 studies: 32 flips, p at least 1/16", 5, {}, 1000, 32, 32, 2.0 / 32},
      {"70 studies: uncounted", 70, {}, 5000, INFINITY, 5000, 1.0 / 5000},
      {"5 distinct values", 5, {{1}, {2}, {3}, {4}, {5}}, 1000, 120, 120, 1.0 / 120},
      {"5 values, two pairs tied", 5, {{1}, {1}, {2}, {2}, {3}}, 1000, 30, 30, 1.0 / 30},
      {"5 values, four tied", 5, {{3}, {3}, {3}, {7}, {3}}, 1000, 5, 5, 1.0 / 5},
      {"two moderators, rows tied 3, 2, 1", 6, {{1, 0}, {1, 0}, {2, 0}, {2, 1}, {2, 1}, {1, 0}}, 1000, 60, 60, 1.0 / 60},
      {"rows equal in one column only", 6, {{1, 0}, {1, 1}, {1, 2}, {1, 3}, {2, 0}, {2, 1}}, 1000, 720, 720, 1.0 / 720},
      {"7 distinct values, fewer asked", 7, {{1}, {2}, {3}, {4}, {5}, {6}, {7}}, 2000, 5040, 2000, 1.0 / 2000},
      {"30 distinct values: uncounted", 30, {}, 1000, INFINITY, 1000, 1.0 / 1000},
  };
  for (Case &c : cases) {
    const int p = c.moderators.empty() ? (std::string(c.name).find("30 distinct") == 0 ? 2 : 1)
                                       : 1 + static_cast<int>(c.moderators[0].size());
    Maps m = make_maps(2, 2, 1, c.k, p, [](int, int, int) { return true; }, two_blobs, 3);
    for (int i = 0; i < c.k; i++)
      for (int j = 1; j < p; j++) m.x(i, j) = c.moderators.empty() ? i : c.moderators[static_cast<size_t>(i)][static_cast<size_t>(j - 1)];
    Zv_meta_permutation_options options;
    options.permutations = c.asked;
    Result r;
    char why[512];
    Zv_packed_grid *grid = Zv_packed_grid_new(m.dims, m.voxels(), m.index.data());
    std::vector<const float *> effects, variances;
    for (int i = 0; i < m.k; i++) {
      effects.push_back(m.effect[static_cast<size_t>(i)].data());
      variances.push_back(m.variance[static_cast<size_t>(i)].data());
    }
    Zv_meta_permutation_model model;
    model.voxels = m.voxels();
    model.studies = m.k;
    model.effects = effects.data();
    model.variances = variances.data();
    model.columns = m.p;
    model.design = m.design.data();
    model.grid = grid;
    ASSERT_EQ(Zv_meta_permutation_plan_of(&model, &options, &r.plan, why, sizeof why), 0) << c.name << ": " << why;
    Zv_packed_grid_free(grid);
    EXPECT_EQ(r.plan.sign_flips, p == 1 ? 1 : 0) << c.name;
    EXPECT_EQ(r.plan.tested, p == 1 ? 1 : p - 1) << c.name;
    EXPECT_EQ(r.plan.first_tested, p == 1 ? 0 : 1) << c.name;
    EXPECT_EQ(r.plan.participants, c.k) << c.name;
    EXPECT_EQ(r.plan.distinct, c.distinct) << c.name;
    EXPECT_EQ(r.plan.exhaustive, c.distinct <= c.asked ? 1 : 0) << c.name;
    EXPECT_EQ(r.plan.assignments, c.assignments) << c.name;
    EXPECT_DOUBLE_EQ(r.plan.smallest_p, c.smallest_p) << c.name;
  }
}

// A study whose design row is not finite never counts and is not assigned:
// the test is that of the other studies.
TEST(MetaPermutationAssignments, StudiesWithoutAFiniteDesignRowTakeNoPart) {
  Maps full = make_maps(5, 4, 3, 7, 2, [](int, int, int) { return true; }, two_blobs, 21, 4);
  Maps part = full;
  part.k = 8;
  part.design.push_back(1.0);
  part.design.push_back(NAN);
  part.effect.push_back(std::vector<float>(full.index.size(), 5.0f));
  part.variance.push_back(std::vector<float>(full.index.size(), 0.1f));
  Zv_meta_permutation_options options;
  options.permutations = 100000;
  Result a = permute(full, options), b = permute(part, options);
  ASSERT_EQ(a.status, 0) << a.why;
  ASSERT_EQ(b.status, 0) << b.why;
  EXPECT_EQ(b.plan.participants, 7);
  EXPECT_EQ(b.plan.assignments, a.plan.assignments);
  EXPECT_EQ(b.pperm, a.pperm);
  EXPECT_EQ(b.pfwe, a.pfwe);
  EXPECT_EQ(b.max_z, a.max_z);
}

// ---------------------------------------------------------------------------
// Threads, progress and refusals
// ---------------------------------------------------------------------------

struct Progress {
  std::vector<long> done;
  long total = 0;
  pthread_t caller;
  bool other_thread = false;
};

void record_progress(long done, long total, void *context) {
  Progress &p = *static_cast<Progress *>(context);
  p.done.push_back(done);
  p.total = total;
  if (!pthread_equal(pthread_self(), p.caller)) p.other_thread = true;
}

// The same seed gives the same bytes for 1, 2, 3 and 8 threads, over several
// batches of assignments; progress comes from the calling thread, rises and
// ends at N.
TEST(MetaPermutationThreads, AnyThreadCountGivesTheSameBytes) {
  struct Case {
    const char *name;
    int p;
    long permutations;
    const char *method = nullptr;  // with knha tests; null: REML with z tests
  } cases[] = {{"sign flips", 1, 300},
               {"rows of a moderator", 2, 90},
               {"sign flips, DL with knha", 1, 300, "DL"},
               {"rows of a moderator, PM with knha", 2, 90, "PM"}};
  for (const Case &c : cases) {
    Maps m = make_maps(14, 12, 10, 12, c.p, [](int x, int y, int z) { return (x + 2 * y + 3 * z) % 7 != 0; },
                       [](int x, int y, int z) { return two_blobs(x / 2, y / 2, z / 2); }, 77);
    for (int i = 0; i < 4; i++) m.effect[static_cast<size_t>(i)][static_cast<size_t>(i * 97)] = NAN;
    if (c.method != nullptr) {
      m.fitting = true;
      m.fit.method = static_cast<Zv_meta_method>(Zv_meta_method_parse(c.method));
      m.fit.test = ZV_META_TEST_KNHA;
    }
    Result first;
    for (int threads : {1, 2, 3, 8}) {
      Zv_meta_permutation_options options;
      options.permutations = c.permutations;
      options.seed = 12345;
      options.threads = threads;
      Progress progress;
      progress.caller = pthread_self();
      options.progress = record_progress;
      options.context = &progress;
      Result r = permute(m, options);
      ASSERT_EQ(r.status, 0) << c.name << ": " << r.why;
      EXPECT_FALSE(progress.other_thread) << c.name;
      ASSERT_FALSE(progress.done.empty()) << c.name;
      EXPECT_TRUE(std::is_sorted(progress.done.begin(), progress.done.end())) << c.name;
      EXPECT_EQ(progress.done.back(), c.permutations) << c.name;
      EXPECT_EQ(progress.total, c.permutations) << c.name;
      if (threads == 1) {
        first = r;
        continue;
      }
      std::string name = std::string(c.name) + ", " + std::to_string(threads) + " threads";
      auto same = [](const auto &a, const auto &b) {
        return a.size() == b.size() && (a.empty() || memcmp(a.data(), b.data(), a.size() * sizeof a[0]) == 0);
      };
      for (int t = 0; t < r.plan.tested; t++) {
        size_t u = static_cast<size_t>(t);
        EXPECT_TRUE(same(r.pperm[u], first.pperm[u]) && same(r.pfwe[u], first.pfwe[u]) &&
                    same(r.tfce[u], first.tfce[u]) && same(r.ptfce[u], first.ptfce[u]) &&
                    same(r.pclust[u], first.pclust[u]))
            << name;
        EXPECT_TRUE(same(r.max_z[u], first.max_z[u]) && same(r.max_tfce[u], first.max_tfce[u]) &&
                    same(r.max_cluster[u], first.max_cluster[u]))
            << name;
      }
    }
  }
}

// Arguments out of range are refused with the reason, and nothing is
// written.
TEST(MetaPermutationArguments, AreRefusedWithTheirReasonAndNothingWritten) {
  Maps base = make_maps(4, 4, 2, 6, 1, [](int, int, int) { return true; }, two_blobs, 8);
  struct Case {
    const char *name;
    void (*spoil)(Maps &, Zv_meta_permutation_options &);
    const char *reason;
  } cases[] = {
      {"one assignment", [](Maps &, Zv_meta_permutation_options &o) { o.permutations = 1; }, "at least 2 assignments"},
      {"E below 0", [](Maps &, Zv_meta_permutation_options &o) { o.tfce.E = -0.5; }, "TFCE needs"},
      {"H of -1", [](Maps &, Zv_meta_permutation_options &o) { o.tfce.H = -1.0; }, "TFCE needs"},
      {"connectivity 8", [](Maps &, Zv_meta_permutation_options &o) { o.tfce.connectivity = 8; }, "TFCE needs"},
      {"cluster threshold 0", [](Maps &, Zv_meta_permutation_options &o) { o.cluster_z = 0.0; }, "threshold"},
      {"cluster threshold NaN", [](Maps &, Zv_meta_permutation_options &o) { o.cluster_z = NAN; }, "threshold"},
      {"threads below 0", [](Maps &, Zv_meta_permutation_options &o) { o.threads = -1; }, "thread count"},
      {"fewer studies than needed", [](Maps &m, Zv_meta_permutation_options &) { m.min_studies = 7; },
       "needs 7 studies"},
      {"too few finite design rows",
       [](Maps &m, Zv_meta_permutation_options &) {
         for (int i = 0; i < 4; i++) m.design[static_cast<size_t>(i)] = INFINITY;
       },
       "needs 3 studies"},
      {"a method out of range",
       [](Maps &m, Zv_meta_permutation_options &) {
         m.fitting = true;
         m.fit.method = static_cast<Zv_meta_method>(9);
       },
       "options are out of range"},
      {"a level of 100",
       [](Maps &m, Zv_meta_permutation_options &) {
         m.fitting = true;
         m.fit.level = 100.0;
       },
       "options are out of range"},
      {"t statistics without sizes",
       [](Maps &m, Zv_meta_permutation_options &) {
         m.fitting = true;
         m.fit.input = ZV_META_T_ONE_GROUP;
       },
       "sample sizes (n)"},
      {"t statistics of a study of 2",
       [](Maps &m, Zv_meta_permutation_options &) {
         static const double n[6] = {10, 12, 2, 15, 9, 11};
         m.fitting = true;
         m.fit.input = ZV_META_T_ONE_GROUP;
         m.fit.n = n;
       },
       "Study 3's sample size is too small"},
      {"a combination with a moderator",
       [](Maps &m, Zv_meta_permutation_options &) {
         m.combining = true;
         m.p = 2;
         m.design.assign(12, 1.0);
         for (int i = 0; i < 6; i++) m.design[static_cast<size_t>(2 * i + 1)] = i;
       },
       "no moderators"},
      {"a combination and a model", [](Maps &m, Zv_meta_permutation_options &) { m.combining = m.fitting = true; },
       "no model"},
      {"a combination out of range",
       [](Maps &m, Zv_meta_permutation_options &) {
         m.combining = true;
         m.combine.method = static_cast<Zv_meta_combination>(2);
       },
       "combination 2 is out of range"},
      {"a weight of 0",
       [](Maps &m, Zv_meta_permutation_options &) {
         static const double w[6] = {1, 2, 0, 1, 1, 1};
         m.combining = true;
         m.combine.weights = w;
       },
       "Study 3's weight"},
      {"effects without variances", [](Maps &m, Zv_meta_permutation_options &) { m.variance.clear(); },
       "missing array"},
  };
  for (const Case &c : cases) {
    Maps m = base;
    Zv_meta_permutation_options options;
    c.spoil(m, options);
    Result r = permute(m, options);
    EXPECT_EQ(r.status, -1) << c.name;
    EXPECT_NE(r.why.find(c.reason), std::string::npos) << c.name << ": " << r.why;
    for (const std::vector<float> &map : r.pperm)
      for (float value : map) EXPECT_EQ(value, -7.0f) << c.name;
  }
  // A grid of another count, and no grid at all.
  Maps m = base;
  std::vector<const float *> effects, variances;
  for (int i = 0; i < m.k; i++) {
    effects.push_back(m.effect[static_cast<size_t>(i)].data());
    variances.push_back(m.variance[static_cast<size_t>(i)].data());
  }
  std::vector<int> fewer(m.index.begin(), m.index.end() - 1);
  Zv_packed_grid *grid = Zv_packed_grid_new(m.dims, static_cast<int>(fewer.size()), fewer.data());
  Zv_meta_permutation_model model;
  model.voxels = m.voxels();
  model.studies = m.k;
  model.effects = effects.data();
  model.variances = variances.data();
  model.design = m.design.data();
  Zv_meta_permutation_options options;
  Zv_meta_permutation_out out;
  char why[256];
  for (const Zv_packed_grid *g : {static_cast<const Zv_packed_grid *>(grid), static_cast<const Zv_packed_grid *>(nullptr)}) {
    model.grid = g;
    EXPECT_EQ(Zv_meta_permutation(&model, &options, &out, nullptr, why, sizeof why), -1);
    EXPECT_NE(std::string(why).find("grid"), std::string::npos) << why;
  }
  Zv_packed_grid_free(grid);
  EXPECT_EQ(Zv_meta_permutation(nullptr, &options, &out, nullptr, why, sizeof why), -1);
  EXPECT_EQ(Zv_meta_permutation(&model, &options, nullptr, nullptr, why, sizeof why), -1);
}

// The critical value at a level: the statistic a voxel must exceed for a
// family-wise p of at most alpha, worked out by hand on 40 maxima 1..40
// (and NaN ones left out).
TEST(MetaPermutationCritical, IsTheMaximumThatTheLevelLetsThrough) {
  std::vector<double> maxima;
  for (int a = 40; a >= 1; a--) maxima.push_back(a);
  maxima.insert(maxima.begin() + 7, NAN);
  struct Case {
    double alpha, critical;
  } cases[] = {
      {0.05, 38},      // p = 2/40 for a statistic above 38: at most 0.05; above 37, 3/40 is not
      {0.025, 39},     // 1/40
      {0.02, 40},      // not even 1/40: beyond every maximum
      {0.5, 20},       // 20/40
      {1.0, -INFINITY},  // every statistic
  };
  for (const Case &c : cases)
    EXPECT_EQ(Zv_fwe_critical(static_cast<long>(maxima.size()), maxima.data(), c.alpha), c.critical) << c.alpha;
  double none[2] = {NAN, NAN};
  EXPECT_TRUE(std::isnan(Zv_fwe_critical(2, none, 0.05)));
  EXPECT_TRUE(std::isnan(Zv_fwe_critical(0, maxima.data(), 0.05)));
}

// The null distribution's CSV reads back to the same values, NA where an
// assignment had no fitted voxel; a plan or maxima missing are refused.
TEST(MetaPermutationNull, CsvReadsBackToTheSameValues) {
  Zv_meta_permutation_plan plan;
  plan.tested = 2;
  plan.first_tested = 1;
  plan.assignments = 4;
  std::vector<double> z1 = {4.123456789012345, 0.1 + 0.2, NAN, 1e-300}, z2 = {2.5, 1.0 / 3.0, 7.0, 3.0};
  std::vector<float> t1 = {1234.5678f, 0.0f, 9.0f, 3.4e38f}, t2 = {1.0f / 3.0f, 2.0f, 3.0f, 4.0f};
  std::vector<int> c1 = {17, 0, -1, 902629}, c2 = {1, 2, 3, 4};
  double *z[] = {z1.data(), z2.data()};
  float *t[] = {t1.data(), t2.data()};
  int *c[] = {c1.data(), c2.data()};
  Zv_meta_permutation_out out;
  out.max_z = z;
  out.max_tfce = t;
  out.max_cluster = c;
  vt::TempDir dir;
  char why[512];
  ASSERT_EQ(Zv_meta_permutation_write_null(dir.file("null.csv").c_str(), &plan, &out, why, sizeof why), 0) << why;
  std::istringstream in(vt::read_file(dir.file("null.csv")));
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "assignment,max_abs_z1,max_abs_tfce1,max_cluster1,max_abs_z2,max_abs_tfce2,max_cluster2");
  for (long a = 0; a < 4; a++) {
    ASSERT_TRUE(std::getline(in, line));
    std::vector<std::string> f;
    std::stringstream fields(line);
    for (std::string x; std::getline(fields, x, ',');) f.push_back(x);
    ASSERT_EQ(f.size(), 7u) << line;
    EXPECT_EQ(f[0], std::to_string(a));
    for (int m = 0; m < 2; m++) {
      if (std::isnan(z[m][a])) {
        EXPECT_EQ(f[1 + 3 * m] + f[2 + 3 * m] + f[3 + 3 * m], "NANANA") << line;
        continue;
      }
      EXPECT_TRUE(same_bits(strtod(f[1 + 3 * m].c_str(), nullptr), z[m][a])) << line;
      EXPECT_EQ(strtof(f[2 + 3 * m].c_str(), nullptr), t[m][a]) << line;
      EXPECT_EQ(std::stoi(f[3 + 3 * m]), c[m][a]) << line;
    }
  }
  EXPECT_FALSE(std::getline(in, line));
  out.max_tfce = nullptr;
  EXPECT_EQ(Zv_meta_permutation_write_null(dir.file("other.csv").c_str(), &plan, &out, why, sizeof why), -1);
  EXPECT_NE(access(dir.file("other.csv").c_str(), F_OK), 0);
  out.max_tfce = t;
  EXPECT_EQ(Zv_meta_permutation_write_null(dir.file("no/such/folder.csv").c_str(), &plan, &out, why, sizeof why), -1);
  EXPECT_NE(std::string(why).find("no/such/folder.csv"), std::string::npos) << why;
}

// ---------------------------------------------------------------------------
// One voxel against metafor's permutest
// ---------------------------------------------------------------------------

// permutest(rma(yi, vi, method = M, test = T), exact = TRUE), with and
// without a moderator, on small tables: the distinct assignments metafor
// counts and its p-value, equal to the engine's at a voxel holding those
// studies.
TEST(MetaPermutationMetafor, OneVoxelGivesPermutestsExactP) {
  const char kRscript[] = "/usr/bin/Rscript";
  if (access(kRscript, X_OK) != 0) GTEST_SKIP() << kRscript << " is not installed (Debian package r-base-core)";
  struct Case {
    const char *name;
    std::vector<double> y, v, x;  // x empty: intercept only
    const char *method = "REML", *test = "z";
    // metafor's Fisher scoring stops on the boundary (it warns that it may
    // have got stuck) for orders of these rows whose ML likelihood peaks
    // well inside: each refit then takes the likelihood's maximum, found in
    // base R from a fine grid of tau2 refined by optimize(), as the p of ML.
    bool maximum = false;
  } cases[] = {
      {"5 studies: too few for 0.05", {0.32, 0.11, 0.58, -0.05, 0.41}, {0.02, 0.05, 0.03, 0.04, 0.025}, {}},
      {"8 studies, tau2 > 0", {0.32, 0.11, 0.58, -0.05, 0.41, 0.27, 0.9, 0.05}, {0.02, 0.05, 0.03, 0.04, 0.025, 0.06, 0.08, 0.03}, {}},
      {"9 studies, tau2 = 0", {0.30, 0.28, 0.35, 0.22, 0.31, 0.26, 0.33, 0.29, 0.27}, {0.04, 0.05, 0.03, 0.06, 0.05, 0.04, 0.07, 0.05, 0.04}, {}},
      {"10 studies, an effect near 0", {0.12, -0.31, 0.25, -0.08, 0.41, -0.2, 0.05, 0.33, -0.15, 0.02}, {0.03, 0.05, 0.04, 0.06, 0.05, 0.02, 0.07, 0.04, 0.03, 0.05}, {}},
      {"12 studies", {0.32, 0.11, 0.58, -0.05, 0.41, 0.27, 0.9, 0.05, 0.36, 0.12, 0.44, 0.2}, {0.02, 0.05, 0.03, 0.04, 0.025, 0.06, 0.08, 0.03, 0.045, 0.05, 0.07, 0.035}, {}},
      {"5 studies, a moderator", {0.32, 0.11, 0.58, -0.05, 0.41}, {0.02, 0.05, 0.03, 0.04, 0.025}, {30, 45, 22, 61, 38}},
      {"6 studies, a moderator with ties", {0.2, 0.45, 0.1, 0.6, 0.35, 0.05}, {0.03, 0.04, 0.05, 0.03, 0.06, 0.04}, {1, 2, 1, 3, 2, 1}},
      {"7 studies, a moderator with one tie", {0.32, 0.11, 0.58, -0.05, 0.41, 0.27, 0.9}, {0.02, 0.05, 0.03, 0.04, 0.025, 0.06, 0.08}, {1, 2, 2, 3, 5, 8, 9}},
      // Other estimators and tests: metafor permutes the statistic its test
      // reports, t with t and knha tests.
      {"8 studies, DL with knha", {0.32, 0.11, 0.58, -0.05, 0.41, 0.27, 0.9, 0.05}, {0.02, 0.05, 0.03, 0.04, 0.025, 0.06, 0.08, 0.03}, {}, "DL", "knha"},
      {"10 studies, an effect near 0, HE with t tests", {0.12, -0.31, 0.25, -0.08, 0.41, -0.2, 0.05, 0.33, -0.15, 0.02}, {0.03, 0.05, 0.04, 0.06, 0.05, 0.02, 0.07, 0.04, 0.03, 0.05}, {}, "HE", "t"},
      {"9 studies, SJ with knha", {0.30, 0.28, 0.35, 0.22, 0.31, 0.26, 0.33, 0.29, 0.27}, {0.04, 0.05, 0.03, 0.06, 0.05, 0.04, 0.07, 0.05, 0.04}, {}, "SJ", "knha"},
      {"6 studies, a moderator with ties, PM with knha", {0.2, 0.45, 0.1, 0.6, 0.35, 0.05}, {0.03, 0.04, 0.05, 0.03, 0.06, 0.04}, {1, 2, 1, 3, 2, 1}, "PM", "knha"},
      {"7 studies, a moderator, HS", {0.32, 0.11, 0.58, -0.05, 0.41, 0.27, 0.9}, {0.02, 0.05, 0.03, 0.04, 0.025, 0.06, 0.08}, {1, 2, 2, 3, 5, 8, 9}, "HS", "z"},
      // One study 100 times more precise than the rest: the iterative
      // estimators at their hardest under every sign flip.
      {"8 studies, one 100x more precise, ML with t tests", {0.32, 0.11, 0.58, -0.05, 0.41, 0.27, 0.9, 0.05}, {0.0003, 0.05, 0.03, 0.04, 0.025, 0.06, 0.08, 0.03}, {}, "ML", "t"},
      {"9 studies, one 100x more precise, PM", {0.12, -0.31, 0.25, -0.08, 0.41, -0.2, 0.05, 0.33, -0.15}, {0.03, 0.05, 0.0004, 0.06, 0.05, 0.02, 0.07, 0.04, 0.03}, {}, "PM", "z"},
      {"10 studies, one 100x more precise, EB with knha", {0.32, 0.11, 0.58, -0.05, 0.41, 0.27, 0.9, 0.05, 0.36, 0.12}, {0.02, 0.05, 0.03, 0.04, 0.025, 0.06, 0.08, 0.0003, 0.045, 0.05}, {}, "EB", "knha"},
      {"6 studies, one 100x more precise, a moderator, ML", {0.2, 0.45, 0.1, 0.6, 0.35, 0.05}, {0.03, 0.04, 0.0003, 0.03, 0.06, 0.04}, {1, 2, 4, 3, 7, 5}, "ML", "z", true},
  };
  std::string script = "suppressMessages(library(metafor))\nsuppressMessages(library(parallel))\ncases <- list(\n";
  for (size_t c = 0; c < sizeof cases / sizeof cases[0]; c++) {
    std::vector<double> y, v;
    for (double e : cases[c].y) y.push_back(static_cast<float>(e));
    for (double e : cases[c].v) v.push_back(static_cast<float>(e));
    script += std::string(c ? ",\n" : "") + "list(yi = " + vt::r_vector(y) + ", vi = " + vt::r_vector(v) +
              (cases[c].x.empty() ? "" : ", x = " + vt::r_vector(cases[c].x)) + ", method = \"" + cases[c].method +
              "\", test = \"" + cases[c].test + "\"" + (cases[c].maximum ? ", maximum = TRUE" : "") + ")";
  }
  script += R"(
)
# The slope's z of the ML fit with one moderator at the likelihood's maximum
# over tau2 >= 0: a grid, then optimize() beside its best point.
ml_z <- function(yi, vi, x) {
  X <- cbind(1, x)
  fit_at <- function(t) {
    w <- 1 / (vi + t)
    V <- solve(crossprod(X * w, X))
    b <- V %*% crossprod(X * w, yi)
    r <- yi - X %*% b
    list(ll = -0.5 * (sum(log(vi + t)) + sum(w * r^2)), z = b[2] / sqrt(V[2, 2]))
  }
  ll <- function(t) fit_at(t)$ll
  grid <- c(0, exp(seq(log(1e-9), log(10 * (var(yi) + max(vi))), length.out = 400)))
  j <- which.max(sapply(grid, ll))
  t <- optimize(ll, c(grid[max(1, j - 1)], grid[min(length(grid), j + 1)]), maximum = TRUE, tol = 1e-15)$maximum
  if (ll(0) >= ll(t)) t <- 0
  fit_at(t)$z
}
orders <- function(n) if (n == 1) list(1) else
  do.call(c, lapply(orders(n - 1), function(o) lapply(0:(n - 1), function(i) append(o, n, after = i))))
results <- mclapply(cases, function(d) {
  if (isTRUE(d$maximum)) {
    rows <- unique(t(sapply(orders(length(d$x)), function(o) d$x[o])))
    z <- apply(rows, 1, function(xp) ml_z(d$yi, d$vi, xp))
    z0 <- ml_z(d$yi, d$vi, d$x)
    return(sprintf("%.17g %.17g", mean(abs(z) >= abs(z0) - sqrt(.Machine$double.eps)), nrow(rows)))
  }
  fit <- if (is.null(d$x)) rma(d$yi, d$vi, method = d$method, test = d$test) else
    rma(d$yi, d$vi, mods = ~ d$x, method = d$method, test = d$test)
  r <- suppressWarnings(permutest(fit, exact = TRUE, progbar = FALSE))
  sprintf("%.17g %.17g", r$pval[length(r$pval)], r$exact.iter)
}, mc.cores = 4)
cat(unlist(results), sep = "\n")
cat("\n")
)";
  vt::TempDir dir;
  vt::write_file(dir.file("permutest.R"), script);
  vt::Child r = vt::run_program({kRscript, "--vanilla", dir.file("permutest.R")});
  if (r.status != 0 && r.err.find("metafor") != std::string::npos) GTEST_SKIP() << "metafor is not installed";
  ASSERT_EQ(r.status, 0) << r.err;
  std::istringstream in(r.out);
  double worst = 0.0;
  for (const Case &c : cases) {
    double p_metafor = NAN, exact_iter = NAN;
    ASSERT_TRUE(in >> p_metafor >> exact_iter) << c.name << ": " << r.out;
    Maps m;
    m.k = static_cast<int>(c.y.size());
    m.p = c.x.empty() ? 1 : 2;
    m.index = {0};
    for (int i = 0; i < m.k; i++) {
      m.effect.push_back({static_cast<float>(c.y[static_cast<size_t>(i)])});
      m.variance.push_back({static_cast<float>(c.v[static_cast<size_t>(i)])});
      m.design.push_back(1.0);
      if (m.p == 2) m.design.push_back(c.x[static_cast<size_t>(i)]);
    }
    m.fitting = true;
    m.fit.method = static_cast<Zv_meta_method>(Zv_meta_method_parse(c.method));
    m.fit.test = static_cast<Zv_meta_test>(Zv_meta_test_parse(c.test));
    Zv_meta_permutation_options options;
    options.permutations = 100000;
    Result ours = permute(m, options);
    ASSERT_EQ(ours.status, 0) << c.name << ": " << ours.why;
    EXPECT_EQ(ours.plan.exhaustive, 1) << c.name;
    EXPECT_EQ(static_cast<double>(ours.plan.assignments), exact_iter) << c.name;
    EXPECT_EQ(ours.pperm[0][0], static_cast<float>(p_metafor)) << c.name << ": metafor's p " << p_metafor;
    worst = std::max(worst, std::fabs(ours.pperm[0][0] - p_metafor));
  }
  // The p-values are stored as floats: what is left is their rounding.
  char worst_text[32];
  snprintf(worst_text, sizeof worst_text, "%.3g", worst);
  RecordProperty("worst_difference", worst_text);
}

// ---------------------------------------------------------------------------
// The tool
// ---------------------------------------------------------------------------

const std::string kTool = VOVID_META_MAPS;

// A folder of studies on an 8 x 7 x 6 grid (two blobs, noise, a moderator)
// and their table, for the tool.
class MetaPermutationTool : public ::testing::Test {
 protected:
  vt::TempDir dir_;
  std::string out_;
  static constexpr int kX = 8, kY = 7, kZ = 6, kN = kX * kY * kZ;

  void SetUp() override {
    out_ = dir_.file("out");
    ASSERT_EQ(mkdir(out_.c_str(), 0755), 0);
    write_studies(8);
  }
  void write_studies(int k) {
    Lcg r(31);
    nifti_1_header h = vt::make_header(kX, kY, kZ);
    std::string table = "study,effect,variance,age\n";
    for (int i = 0; i < k; i++) {
      std::vector<double> e(kN), v(kN);
      for (int g = 0; g < kN; g++) {
        int x = g % kX, y = (g / kX) % kY, z = g / (kX * kY);
        v[static_cast<size_t>(g)] = 0.03 + 0.1 * r.uniform();
        e[static_cast<size_t>(g)] = 1.5 * two_blobs(x, y, z) + std::sqrt(v[static_cast<size_t>(g)]) * r.normal();
      }
      vt::write_image(dir_.file("e" + std::to_string(i)), vt::Form::Gz, h, e);
      vt::write_image(dir_.file("v" + std::to_string(i)), vt::Form::Gz, h, v);
      table += "s" + std::to_string(i) + ",e" + std::to_string(i) + ".nii.gz,v" + std::to_string(i) + ".nii.gz," +
               std::to_string(20 + (7 * i) % 11) + "\n";
    }
    vt::write_file(dir_.file("t.csv"), table);
  }
  vt::Child run(std::vector<std::string> extra, const std::string &prefix = "m") {
    std::vector<std::string> argv = {kTool, dir_.file("t.csv"), out_ + "/" + prefix};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return vt::run_program(argv);
  }
  std::vector<float> map(const std::string &name) {
    std::vector<float> values(kN);
    nifti_1_header h;
    char why[512];
    EXPECT_EQ(Zv_load_nifti_one_e((out_ + "/" + name + ".nii.gz").c_str(), &h, values.data(), kN, why, sizeof why), 0)
        << why;
    return values;
  }
};

// The test's maps and null distribution join the output set: a run without
// a test after it removes them, a run with one brings them back.
TEST_F(MetaPermutationTool, OutputsComeAndGoWithTheSet) {
  const std::vector<std::string> kTestOutputs = {"m_null.csv",       "m_pclust0.nii.gz", "m_pfwe0.nii.gz",
                                                 "m_pperm0.nii.gz",  "m_ptfce0.nii.gz",  "m_tfce0.nii.gz"};
  const std::vector<std::string> kAlways = {
      "m_beta0.nii.gz", "m_ci_lb0.nii.gz", "m_ci_ub0.nii.gz", "m_h2.nii.gz",  "m_i2.nii.gz",   "m_iter.nii.gz",
      "m_k.nii.gz",     "m_outputs.txt",   "m_p0.nii.gz",     "m_pfdr0.nii.gz", "m_pi_lb.nii.gz", "m_pi_ub.nii.gz",
      "m_q.nii.gz",     "m_qp.nii.gz",     "m_se0.nii.gz",    "m_tau2.nii.gz", "m_z0.nii.gz"};
  auto expected = [&](bool test) {
    std::vector<std::string> all = kAlways;
    if (test) all.insert(all.end(), kTestOutputs.begin(), kTestOutputs.end());
    std::sort(all.begin(), all.end());
    return all;
  };
  vt::Child c = run({"--permutations", "40"});
  ASSERT_EQ(c.status, 0) << c.out << c.err;
  EXPECT_EQ(vt::folder_entries(out_), expected(true));
  c = run({});
  ASSERT_EQ(c.status, 0) << c.out << c.err;
  EXPECT_EQ(vt::folder_entries(out_), expected(false));
  EXPECT_EQ(c.out.find("Permutation test"), std::string::npos) << c.out;
  c = run({"--permutations", "40", "--moderators", "age"});
  ASSERT_EQ(c.status, 0) << c.out << c.err;
  std::vector<std::string> entries = vt::folder_entries(out_);
  for (const char *name : {"m_pperm1.nii.gz", "m_pfwe1.nii.gz", "m_tfce1.nii.gz", "m_ptfce1.nii.gz",
                           "m_pclust1.nii.gz", "m_pfdr0.nii.gz", "m_pfdr1.nii.gz", "m_null.csv"})
    EXPECT_NE(std::find(entries.begin(), entries.end(), name), entries.end()) << name;
  EXPECT_EQ(std::find(entries.begin(), entries.end(), "m_pperm0.nii.gz"), entries.end())
      << "the intercept keeps its parametric maps alone";
  EXPECT_NE(vt::read_file(out_ + "/m_null.csv").find("assignment,max_abs_z1,max_abs_tfce1,max_cluster1\n0,"),
            std::string::npos);
}

// The summary says whether the test was exact or random and with how many
// assignments, and the critical |z|, |TFCE| and cluster size at family-wise
// p 0.05, which are those of the null distribution it wrote (worked out
// here); with too few studies it says so and writes the maps all the same.
TEST_F(MetaPermutationTool, SummaryGivesTheTestAndItsCriticalValues) {
  struct Case {
    const char *name;
    int studies;
    std::vector<std::string> options;
    std::string says;
    long assignments;
    bool too_few;
  } cases[] = {
      {"exact", 8, {"--permutations", "256"}, "Permutation test of the intercept: exact, 256 sign flips of the 8 studies (every distinct one)", 256, false},
      {"random", 8, {"--permutations", "100", "--seed", "77"}, "Permutation test of the intercept: random, 100 sign flips of the 8 studies (the identity and 99 drawn from seed 77)", 100, false},
      {"a moderator", 8, {"--permutations", "60", "--moderators", "age"}, "Permutation test of the moderators: random, 60 orders of the moderator rows of the 8 studies", 60, false},
      {"five studies", 5, {"--permutations", "1000"}, "Permutation test of the intercept: exact, 32 sign flips of the 5 studies", 32, true},
  };
  for (const Case &c : cases) {
    write_studies(c.studies);
    vt::Child child = run(c.options);
    ASSERT_EQ(child.status, 0) << c.name << ": " << child.out << child.err;
    EXPECT_NE(child.out.find(c.says), std::string::npos) << c.name << ": " << child.out;
    EXPECT_EQ(child.out.find("Too few studies for a permutation p of 0.05: the smallest p 32 sign flips can give is "
                             "0.0625; the maps are written all the same") != std::string::npos,
              c.too_few)
        << c.name << ": " << child.out;
    // The null distribution: one row per assignment.
    std::istringstream null(vt::read_file(out_ + "/m_null.csv"));
    std::string line;
    std::getline(null, line);
    std::vector<double> z, tfce, cluster;
    long rows = 0;
    while (std::getline(null, line)) {
      std::vector<std::string> field;
      std::stringstream fields(line);
      for (std::string f; std::getline(fields, f, ',');) field.push_back(f);
      ASSERT_EQ(field.size(), 4u) << line;
      EXPECT_EQ(field[0], std::to_string(rows)) << c.name;
      z.push_back(std::stod(field[1]));
      tfce.push_back(std::stod(field[2]));
      cluster.push_back(std::stod(field[3]));
      rows++;
    }
    EXPECT_EQ(rows, c.assignments) << c.name;
    // The (c + 1)-th largest of each, c the most a p of at most 0.05 allows.
    auto critical = [](std::vector<double> m) {
      std::sort(m.begin(), m.end(), std::greater<double>());
      size_t most = 0;
      while (most + 1 <= m.size() && static_cast<double>(most + 1) / m.size() <= 0.05) most++;
      return m[most];
    };
    char expected[512];
    const char *coefficient = std::string(c.name) == "a moderator" ? "1 (age)" : "0 (intercept)";
    snprintf(expected, sizeof expected,
             "Family-wise p <= 0.05 for coefficient %s where |z| > %.6g, |TFCE| > %.6g, or in a cluster of |z| >= "
             "3.1 of more than %.0f voxels\n",
             coefficient, critical(z), critical(tfce), critical(cluster));
    EXPECT_NE(child.out.find(expected), std::string::npos) << c.name << ": " << expected << "\n" << child.out;
    if (c.too_few) {
      for (float p : map("m_pperm0"))
        if (!std::isnan(p)) EXPECT_GE(p, 2.0f / 32) << "no voxel beyond what 32 flips can give";
    }
  }
}

// The same seed gives the same data in every map and the same null
// distribution for 1, 2, 3 and 8 threads; another seed draws other flips.
TEST_F(MetaPermutationTool, TheSameSeedGivesTheSameBytesForAnyThreadCount) {
  const char *kMaps[] = {"z0", "pfdr0", "pperm0", "pfwe0", "tfce0", "ptfce0", "pclust0"};
  std::string first_null;
  std::vector<std::vector<std::string>> first;
  for (const char *threads : {"1", "2", "3", "8"}) {
    vt::Child c = run({"--permutations", "90", "--seed", "5", "--threads", threads, "--cluster-z", "2"});
    ASSERT_EQ(c.status, 0) << c.out << c.err;
    std::string null = vt::read_file(out_ + "/m_null.csv");
    std::vector<std::vector<std::string>> members;
    for (const char *name : kMaps) members.push_back(vt::gzip_members(vt::read_file(out_ + "/m_" + name + ".nii.gz")));
    if (first.empty()) {
      first = members;
      first_null = null;
      continue;
    }
    EXPECT_EQ(null, first_null) << threads << " threads";
    for (size_t m = 0; m < members.size(); m++) EXPECT_TRUE(members[m] == first[m]) << kMaps[m] << ", " << threads;
  }
  ASSERT_EQ(run({"--permutations", "90", "--seed", "6", "--cluster-z", "2"}).status, 0);
  EXPECT_NE(vt::read_file(out_ + "/m_null.csv"), first_null) << "another seed";
}

// --report fwe and --report tfce report the voxels whose corrected p is at
// most 0.05: as many clusters of each sign as the maps hold, 26-connected;
// the page's title says which p chose them.
TEST_F(MetaPermutationTool, ReportsTheVoxelsACorrectedPSelects) {
  Maps grid = make_maps(kX, kY, kZ, 1, 1, [](int, int, int) { return true; }, two_blobs, 1);
  for (const char *rule : {"fwe", "tfce"}) {
    vt::Child c = run({"--permutations", "256", "--report", rule});
    ASSERT_EQ(c.status, 0) << c.out << c.err;
    const std::string p_name = std::string(rule) == "fwe" ? "pfwe0" : "ptfce0";
    std::vector<float> z = map("m_z0"), p = map("m_" + p_name);
    int clusters[2];
    for (int sign = 0; sign < 2; sign++)
      clusters[sign] = static_cast<int>(components(grid, [&](int v) {
                                          size_t u = static_cast<size_t>(v);
                                          return p[u] <= 0.05f && (sign == 0 ? z[u] > 0.0f : z[u] < 0.0f);
                                        }, 26).size());
    EXPECT_GT(clusters[0] + clusters[1], 0) << rule << ": the blobs are significant";
    char says[512];
    snprintf(says, sizeof says,
             "Report: %s/m_report.html: %d %s of positive z, %d of negative z, where the %s family-wise p <= 0.05",
             out_.c_str(), clusters[0], clusters[0] == 1 ? "cluster" : "clusters", clusters[1],
             std::string(rule) == "fwe" ? "voxel" : "TFCE");
    EXPECT_NE(c.out.find(says), std::string::npos) << says << "\n" << c.out;
    std::string page = vt::read_file(out_ + "/m_report.html");
    std::string title = std::string("where its ") + (std::string(rule) == "fwe" ? "voxel" : "TFCE") +
                        " family-wise p (m_" + p_name + ") \u2264 0.05";
    EXPECT_NE(page.find(title), std::string::npos) << rule;
  }
}

// Every estimator, test, input and combination can be permuted: the summary
// names the model tested, and the identity's largest |statistic| in the null
// distribution is the largest of the statistic's map (t with t tests, the
// combined z), so that the statistic permuted is the one mapped.
TEST_F(MetaPermutationTool, EveryModelAndCombinationIsPermuted) {
  struct Case {
    const char *name;
    std::string header;                      // the table's columns after study
    std::string (*row)(int i);               // a study's values after its name
    std::vector<std::string> options;
    const char *statistic;                   // the map of the tested statistic
    const char *says;
  } cases[] = {
      {"DL with knha", "effect,variance",
       [](int i) { return "e" + std::to_string(i) + ".nii.gz,v" + std::to_string(i) + ".nii.gz"; },
       {"--method", "DL", "--test", "knha", "--permutations", "64"}, "t0",
       "Model tested: DL with knha tests, refitted under each assignment; the statistic is |t|\n"},
      {"t images of one group, ML with t tests", "t,n",
       [](int i) { return "e" + std::to_string(i) + ".nii.gz," + std::to_string(10 + 3 * i); },
       {"--method", "ML", "--test", "t", "--permutations", "64"}, "t0",
       "Model tested: ML with t tests, refitted under each assignment; the statistic is |t|\n"},
      {"standard errors and a moderator, PM", "effect,se,age",
       [](int i) {
         return "e" + std::to_string(i) + ".nii.gz,v" + std::to_string(i) + ".nii.gz," + std::to_string(20 + (7 * i) % 11);
       },
       {"--method", "PM", "--moderators", "age", "--permutations", "40"}, "z1",
       "Model tested: PM with z tests, refitted under each assignment; the statistic is |z|\n"},
      {"Stouffer weighted", "z,n", [](int i) { return "e" + std::to_string(i) + ".nii.gz," + std::to_string(10 + 3 * i); },
       {"--combine", "stouffer", "--permutations", "64"}, "z",
       "Permutation test of the combined z: random, 64 sign flips of the 8 studies' z (the identity and 63 drawn"},
      {"Fisher", "z", [](int i) { return "e" + std::to_string(i) + ".nii.gz"; },
       {"--combine", "fisher", "--permutations", "300"}, "z",
       "Model tested: Fisher's combined z of the signed z, two-sided in |z|\n"},
  };
  for (const Case &c : cases) {
    std::string table = "study," + c.header + "\n";
    for (int i = 0; i < 8; i++) table += "s" + std::to_string(i) + "," + c.row(i) + "\n";
    vt::write_file(dir_.file("t.csv"), table);
    vt::Child child = run(c.options);
    ASSERT_EQ(child.status, 0) << c.name << ": " << child.out << child.err;
    EXPECT_NE(child.out.find(c.says), std::string::npos) << c.name << ": " << child.out;
    std::string null = vt::read_file(out_ + "/m_null.csv");
    std::istringstream rows(null);
    std::string header, identity;
    std::getline(rows, header);
    std::getline(rows, identity);
    ASSERT_EQ(identity.rfind("0,", 0), 0u) << c.name << ": " << null.substr(0, 200);
    const double largest = std::stod(identity.substr(2));
    float mapped = 0.0f;
    for (float value : map(std::string("m_") + c.statistic))
      if (!std::isnan(value)) mapped = std::max(mapped, std::fabs(value));
    EXPECT_EQ(static_cast<float>(largest), mapped) << c.name;
    const std::string j = std::string(c.statistic) == "z1" ? "1" : "0";
    int tested = 0;
    for (float p : map("m_pperm" + j))
      if (!std::isnan(p)) {
        tested++;
        EXPECT_TRUE(p > 0.0f && p <= 1.0f) << c.name << ": " << p;
      }
    EXPECT_GT(tested, 0) << c.name;
  }
}

// Options of the test are refused with the reason and the usage, before
// anything is read or written.
TEST_F(MetaPermutationTool, OptionsOutOfRangeAreRefused) {
  struct Case {
    std::vector<std::string> options;
    const char *reason;
  } cases[] = {
      {{"--permutations", "1"}, "--permutations needs a whole number from 2, not '1'"},
      {{"--permutations", "ten"}, "--permutations needs a whole number from 2"},
      {{"--permutations", "-5"}, "--permutations needs a whole number from 2"},
      {{"--permutations", "9", "--seed", "-1"}, "--seed needs a whole number from 0"},
      {{"--permutations", "9", "--seed", "x"}, "--seed needs a whole number from 0"},
      {{"--permutations", "9", "--seed", "18446744073709551616"}, "--seed needs a whole number from 0"},
      {{"--permutations", "9", "--tfce", "0.5,2"}, "--tfce needs E,H,C"},
      {{"--permutations", "9", "--tfce", "0.5,2,7"}, "--tfce needs E,H,C"},
      {{"--permutations", "9", "--tfce", "-1,2,6"}, "--tfce needs E,H,C"},
      {{"--permutations", "9", "--tfce", "0.5,-1,6"}, "--tfce needs E,H,C"},
      {{"--permutations", "9", "--tfce", "0.5,2,6,1"}, "--tfce needs E,H,C"},
      {{"--permutations", "9", "--cluster-z", "0"}, "--cluster-z needs a |z| greater than 0"},
      {{"--permutations", "9", "--cluster-z", "inf"}, "--cluster-z needs a |z| greater than 0"},
      {{"--seed", "3"}, "--seed needs --permutations"},
      {{"--tfce", "0.5,2,6"}, "--tfce needs --permutations"},
      {{"--cluster-z", "2"}, "--cluster-z needs --permutations"},
      {{"--report", "fwe"}, "--report fwe needs --permutations"},
      {{"--report", "tfce"}, "--report tfce needs --permutations"},
      {{"--permutations", "9", "--report", "fdr"}, "--report needs a z threshold greater than 0, not 'fdr'"},
  };
  for (const Case &c : cases) {
    vt::Child child = run(c.options);
    std::string name;
    for (const std::string &o : c.options) name += o + " ";
    EXPECT_EQ(child.status, 2) << name;
    EXPECT_NE(child.err.find(c.reason), std::string::npos) << name << ": " << child.err;
    EXPECT_EQ(child.out, "") << name;
    EXPECT_TRUE(vt::folder_entries(out_).empty()) << name;
  }
  vt::Child help = vt::run_program({kTool, "--help"});
  EXPECT_EQ(help.status, 0);
  for (const char *option : {"--permutations N", "--seed S", "--tfce E,H,C", "--cluster-z Z", "--report fwe|tfce",
                             "pperm", "pfwe", "ptfce", "pclust", "pfdr", "null.csv"})
    EXPECT_NE(help.out.find(option), std::string::npos) << option;
}

}  // namespace
