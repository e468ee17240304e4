// Whole-brain meta-analysis maps: the library function against closed forms,
// against Zv_reml on the synthetic study set, its rules for missing studies,
// singular designs and masks, identical results for any thread count; and the
// meta_maps tool as a black box: its refusals, its table reading and its
// all-or-nothing output. (The comparison with R's metafor is the CTest test
// MetaMapsAgreesWithMetafor.)
#include <gtest/gtest.h>

#include <dirent.h>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "reml_reference.h"
#include "support.h"

namespace {

// ---------------------------------------------------------------------------
// Calling the library on data held in vectors
// ---------------------------------------------------------------------------

// Studies x voxels of effects and variances, and a studies x columns design.
struct Data {
  int studies = 0, voxels = 0, columns = 1;
  std::vector<std::vector<float>> effect, variance;
  std::vector<double> design;

  Data(int k, int n, int p) : studies(k), voxels(n), columns(p) {
    effect.assign(static_cast<size_t>(k), std::vector<float>(static_cast<size_t>(n), 0.0f));
    variance = effect;
    design.assign(static_cast<size_t>(k * p), 1.0);
  }
  double &x(int study, int column) { return design[static_cast<size_t>(study * columns + column)]; }
};

// Every map of a fit, as vectors.
struct Maps {
  std::vector<float> tau2, q, k, iter;
  std::vector<std::vector<float>> beta, se, z, p;
  int fitted = 0;
};

Maps fit(const Data &d, const float *mask = nullptr, int min_studies = 3, int threads = 1) {
  Maps m;
  size_t n = static_cast<size_t>(d.voxels), p = static_cast<size_t>(d.columns);
  m.tau2.assign(n, -1.0f);
  m.q = m.k = m.tau2;
  m.beta.assign(p, m.tau2);
  m.se = m.z = m.p = m.beta;
  std::vector<float *> beta, se, z, pv;
  for (size_t j = 0; j < p; j++) {
    beta.push_back(m.beta[j].data());
    se.push_back(m.se[j].data());
    z.push_back(m.z[j].data());
    pv.push_back(m.p[j].data());
  }
  m.iter = m.tau2;
  Zv_meta_maps_out out = {m.tau2.data(), m.q.data(), m.k.data(), beta.data(),
                          se.data(),     z.data(),   pv.data(), m.iter.data()};
  std::vector<const float *> effects, variances;
  for (int i = 0; i < d.studies; i++) {
    effects.push_back(d.effect[static_cast<size_t>(i)].data());
    variances.push_back(d.variance[static_cast<size_t>(i)].data());
  }
  m.fitted = Zv_meta_maps(&out, d.voxels, d.studies, effects.data(), variances.data(), d.columns, d.design.data(),
                          mask, min_studies, threads, nullptr, nullptr);
  return m;
}

bool all_nan_but_k(const Maps &m, size_t v) {
  bool nan = std::isnan(m.tau2[v]) && std::isnan(m.q[v]);
  for (size_t j = 0; j < m.beta.size(); j++)
    nan = nan && std::isnan(m.beta[j][v]) && std::isnan(m.se[j][v]) && std::isnan(m.z[j][v]) && std::isnan(m.p[j][v]);
  return nan;
}

using vt::Lcg;

// Random studies with a moderator: k studies, n voxels, tau2 varying by voxel.
Data random_data(int k, int n, unsigned long long seed) {
  Data d(k, n, 2);
  Lcg r(seed);
  for (int i = 0; i < k; i++) d.x(i, 1) = 20.0 + 50.0 * r.uniform();
  for (int v = 0; v < n; v++) {
    double tau2 = (v % 3) * 0.2 * r.uniform();
    for (int i = 0; i < k; i++) {
      double var = 0.05 + 0.5 * r.uniform();
      d.variance[static_cast<size_t>(i)][static_cast<size_t>(v)] = static_cast<float>(var);
      d.effect[static_cast<size_t>(i)][static_cast<size_t>(v)] =
          static_cast<float>(0.3 + 0.01 * d.x(i, 1) + std::sqrt(tau2 + var) * r.normal());
    }
  }
  return d;
}

// ---------------------------------------------------------------------------
// Closed forms and invariances
// ---------------------------------------------------------------------------

// With equal variances v and no moderator, REML has a closed form:
// tau2 = max(0, s^2 - v) (s^2 the sample variance), beta = mean, se^2 =
// (tau2 + v) / k, and Q = sum (y - mean)^2 / v.
TEST(MetaMapsClosedForm, EqualVariancesGiveTheSampleVarianceLessV) {
  struct Case {
    const char *name;
    std::vector<float> y;
    float v;
  } cases[] = {
      {"spread above v", {0.1f, 1.9f, -0.7f, 2.4f, 0.8f, 1.1f}, 0.25f},
      {"spread below v: tau2 0", {0.50f, 0.52f, 0.49f, 0.51f}, 1.0f},
      {"large tau2", {-30.0f, 12.0f, 25.0f, -8.0f, 40.0f}, 0.1f},
      {"identical effects", {1.0f, 1.0f, 1.0f}, 1.0f},
  };
  for (const Case &c : cases) {
    int k = static_cast<int>(c.y.size());
    Data d(k, 1, 1);
    double mean = 0.0, ss = 0.0;
    for (int i = 0; i < k; i++) {
      d.effect[static_cast<size_t>(i)][0] = c.y[static_cast<size_t>(i)];
      d.variance[static_cast<size_t>(i)][0] = c.v;
      mean += c.y[static_cast<size_t>(i)];
    }
    mean /= k;
    for (float y : c.y) ss += (y - mean) * (y - mean);
    double tau2 = std::max(0.0, ss / (k - 1) - c.v), se = std::sqrt((tau2 + c.v) / k), z = mean / se;
    Maps m = fit(d);
    ASSERT_EQ(m.fitted, 1) << c.name;
    EXPECT_NEAR(m.tau2[0], tau2, 1e-6 * (tau2 + c.v)) << c.name;
    EXPECT_NEAR(m.beta[0][0], mean, 1e-6 * (std::fabs(mean) + se)) << c.name;
    EXPECT_NEAR(m.se[0][0], se, 1e-6 * se) << c.name;
    EXPECT_NEAR(m.z[0][0], z, 1e-6 * (std::fabs(z) + 1)) << c.name;
    EXPECT_NEAR(m.p[0][0], std::erfc(std::fabs(z) / std::sqrt(2.0)), 1e-6) << c.name;
    EXPECT_NEAR(m.q[0], ss / c.v, 1e-6 * (ss / c.v + 1)) << c.name;
    EXPECT_EQ(m.k[0], static_cast<float>(k)) << c.name;
  }
}

// Effects scaled by c and variances by c^2 scale tau2 by c^2, the
// coefficients and standard errors by c, and leave z, p and Q alone: also for
// scales where the step size in tau2 units is far from 1.
TEST(MetaMapsClosedForm, ScalingTheDataScalesTheEstimates) {
  Data base = random_data(25, 6, 11);
  Maps m0 = fit(base);
  ASSERT_EQ(m0.fitted, 6);
  for (double c : {1e-3, 30.0, 1e4}) {
    Data d = base;
    for (int i = 0; i < d.studies; i++)
      for (int v = 0; v < d.voxels; v++) {
        d.effect[static_cast<size_t>(i)][static_cast<size_t>(v)] *= static_cast<float>(c);
        d.variance[static_cast<size_t>(i)][static_cast<size_t>(v)] *= static_cast<float>(c * c);
      }
    Maps m = fit(d);
    ASSERT_EQ(m.fitted, 6) << "scale " << c;
    for (size_t v = 0; v < 6; v++) {
      double floor = 1e-6 * (m0.tau2[v] + 0.1);
      EXPECT_NEAR(m.tau2[v] / (c * c), m0.tau2[v], 1e-4 * m0.tau2[v] + floor) << "scale " << c << " voxel " << v;
      EXPECT_NEAR(m.q[v], m0.q[v], 1e-4 * m0.q[v]) << "scale " << c;
      for (size_t j = 0; j < 2; j++) {
        EXPECT_NEAR(m.beta[j][v] / c, m0.beta[j][v], 1e-4 * (std::fabs(m0.beta[j][v]) + m0.se[j][v]));
        EXPECT_NEAR(m.se[j][v] / c, m0.se[j][v], 1e-4 * m0.se[j][v]);
        EXPECT_NEAR(m.z[j][v], m0.z[j][v], 1e-4 * (std::fabs(m0.z[j][v]) + 1));
      }
    }
  }
}

// ---------------------------------------------------------------------------
// The likelihood's maximum where Fisher scoring does not find it: one study
// far more precise than the rest, variance ratios up to 1e12. Each fit is
// held to the maximum of the restricted likelihood that the test's own
// maximiser finds (a grid and golden sections, the boundary compared; in
// quadruple precision).
// ---------------------------------------------------------------------------

struct HardVoxel {
  const char *name;
  std::vector<double> y, v;
  std::vector<double> moderator;  // empty: intercept only
  // The written scoring rule does not reach the maximum here, so the
  // safeguarded search must have found it (iter < 0).
  bool searched;
};

std::vector<double> ratio_variances(double ratio) {
  return {0.2 / ratio, 0.0471, 0.0727, 0.0755, 0.0563, 0.2, 0.0755, 0.105, 0.148, 0.0444};
}

const std::vector<HardVoxel> &hard_voxels() {
  static const std::vector<double> kAges = {41, 45, 52, 39, 60, 45, 48, 23, 62, 30};
  static const std::vector<double> kRatioEffects = {-0.0787, 0.238, 0.198, 0.171, 0.362, 0.113, 0.47, 0.442, 0.243, -0.05};
  static const std::vector<HardVoxel> kCases = {
      {"one study 10 times larger: scoring swings until its cap",
       {-0.0787, 0.238, 0.198, 0.171, 0.362, 0.113, 0.47, 0.442, 0.243, -0.05},
       {0.00426, 0.0471, 0.0727, 0.0755, 0.0563, 0.2, 0.0755, 0.105, 0.148, 0.0444},
       {},
       true},
      {"one study 10 times larger: scoring stops between two values it swings between",
       {0.169, 0.577, 0.351, 0.622, -0.587, 0.484, 0.616, 0.398, 0.315, 0.535},
       {0.0058, 0.138, 0.043, 0.0851, 0.267, 0.0833, 0.046, 0.129, 0.111, 0.111},
       {},
       true},
      {"one study 100 times larger",
       {-0.0751, 0.238, 0.198, 0.171, 0.362, 0.113, 0.47, 0.442, 0.243, -0.05},
       {0.000426, 0.0471, 0.0727, 0.0755, 0.0563, 0.2, 0.0755, 0.105, 0.148, 0.0444},
       {},
       true},
      {"one study 1000 times larger",
       {-0.0747, 0.238, 0.198, 0.171, 0.362, 0.113, 0.47, 0.442, 0.243, -0.05},
       {4.26e-05, 0.0471, 0.0727, 0.0755, 0.0563, 0.2, 0.0755, 0.105, 0.148, 0.0444},
       {},
       true},
      {"oscillating: one variance 6.3e-4, the others 0.045 to 0.128",
       {0.752, 0.355, 0.423, 0.65, 0.46, 0.654, 0.797, 0.405, 0.513, 0.943},
       {0.00063, 0.0893, 0.0845, 0.077, 0.102, 0.0913, 0.0959, 0.102, 0.0957, 0.105},
       {},
       true},
      {"six studies whose scoring swings ever wider",
       {0.37, 0.24, -0.15, 0.27, 0.3, -0.78},
       {2.021, 1.06, 0.762, 0.455, 0.835, 0.135},
       {},
       true},
      {"a step below 0 halved, not clamped",
       {0, .63, -.44, .09, .64, 1.23, .6, -.46, -.56},
       {5.576, .127, 2.066, .344, 1.704, 5.879, .228, 3.27, .001},
       {},
       false},
      {"the maximum at 0 beside a local interior maximum",
       {0.094, 0.988, -0.113, -0.266, -0.257, -0.0723, -0.124, 0.68, 0.425, 0.369},
       {0.00114, 0.125, 0.0533, 0.087, 0.0816, 0.108, 0.0635, 0.114, 0.19, 0.0606},
       {},
       true},
      {"an interior maximum beside a local maximum at 0",
       {0.134, -0.349, -0.035, -0.224, 0.223, -0.0462, -0.338, 0.0784, 0.88, 0.0307},
       {0.000741, 0.125, 0.0635, 0.2, 0.111, 0.0421, 0.174, 0.222, 0.0784, 0.2},
       {},
       true},
      {"variance ratio 1e6", kRatioEffects, ratio_variances(1e6), {}, false},
      {"variance ratio 1e9", kRatioEffects, ratio_variances(1e9), {}, false},
      {"variance ratio 1e12", kRatioEffects, ratio_variances(1e12), {}, false},
      {"variance ratio 1e6 with a moderator", kRatioEffects, ratio_variances(1e6), kAges, false},
      {"variance ratio 1e9 with a moderator", kRatioEffects, ratio_variances(1e9), kAges, false},
      {"variance ratio 1e12 with a moderator", kRatioEffects, ratio_variances(1e12), kAges, false},
  };
  return kCases;
}

// The studies of a case as the library sees them: effects and variances
// rounded to float.
vt::MetaStudies as_studies(const HardVoxel &c) {
  vt::MetaStudies st;
  st.p = c.moderator.empty() ? 1 : 2;
  for (size_t i = 0; i < c.y.size(); i++) {
    st.y.push_back(static_cast<float>(c.y[i]));
    st.v.push_back(static_cast<float>(c.v[i]));
    st.x.push_back(1.0);
    if (st.p == 2) st.x.push_back(c.moderator[i]);
  }
  return st;
}

Maps fit_one(const vt::MetaStudies &st) {
  Data d(st.k(), 1, st.p);
  for (int i = 0; i < st.k(); i++) {
    d.effect[static_cast<size_t>(i)][0] = static_cast<float>(st.y[static_cast<size_t>(i)]);
    d.variance[static_cast<size_t>(i)][0] = static_cast<float>(st.v[static_cast<size_t>(i)]);
    for (int j = 0; j < st.p; j++) d.x(i, j) = st.x[static_cast<size_t>(i * st.p + j)];
  }
  return fit(d);
}

TEST(MetaMapsHardVoxels, EveryFitIsTheLikelihoodsMaximum) {
  for (const HardVoxel &c : hard_voxels()) {
    vt::MetaStudies st = as_studies(c);
    vt::RemlMaximum best = vt::reml_maximum(st, true);
    Maps m = fit_one(st);
    ASSERT_EQ(m.fitted, 1) << c.name;
    double tau2 = m.tau2[0], v_min = *std::min_element(st.v.begin(), st.v.end());
    EXPECT_GE(vt::reml_loglik(st, tau2, true), best.loglik - 1e-9) << c.name << ": tau2 " << tau2 << ", maximum at "
                                                                     << best.tau2;
    EXPECT_NEAR(tau2, best.tau2, 2e-6 * best.tau2 + 1e-9 * v_min) << c.name;
    // The intercept's z at the maximum.
    double z = vt::reml_z(st, best.tau2, 0);
    EXPECT_NEAR(m.z[0][0], z, 1e-4 * std::fabs(z)) << c.name;
    EXPECT_TRUE(std::isfinite(m.iter[0]) && m.iter[0] != 0.0f) << c.name << ": iter " << m.iter[0];
    if (c.searched) EXPECT_LT(m.iter[0], 0.0f) << c.name;
  }
  // The maxima the task's reference gives, from metafor at stepadj = 0.5.
  EXPECT_NEAR(vt::reml_maximum(as_studies(hard_voxels()[5]), true).tau2, 0.0886343, 1e-7);
  EXPECT_NEAR(vt::reml_maximum(as_studies(hard_voxels()[6]), true).tau2, 0.2662048, 1e-7);
}

// metafor's rma(method = "REML") with its steps halved (stepadj = 0.5) and a
// tight threshold: where it converges to the maximum, the estimates agree to
// 1e-6 relative; where it stops elsewhere (metafor keeps a local maximum at
// 0 in one case here), the fit is the higher.
TEST(MetaMapsHardVoxels, AgreeWithMetaforWhereItsScoringReachesTheMaximum) {
  const char kRscript[] = "/usr/bin/Rscript";
  if (access(kRscript, X_OK) != 0) GTEST_SKIP() << kRscript << " is not installed (Debian package r-base-core)";
  std::string script = "suppressMessages(library(metafor))\n";
  for (const HardVoxel &c : hard_voxels()) {
    vt::MetaStudies st = as_studies(c);
    script += "yi <- " + vt::r_vector(st.y) + "\nvi <- " + vt::r_vector(st.v) + "\n";
    std::string mods = c.moderator.empty() ? "" : ", mods = ~ " + vt::r_vector(c.moderator);
    script += "r <- tryCatch(suppressWarnings(rma(yi, vi" + mods +
              ", method = \"REML\", control = list(stepadj = 0.5, threshold = 1e-12, maxiter = 100000)))$tau2,"
              " error = function(e) NA)\n"
              "cat(sprintf(\"%.17g\\n\", r), sep = \"\")\n";
  }
  vt::TempDir dir;
  vt::write_file(dir.file("metafor.R"), script);
  vt::Child r = vt::run_program({kRscript, "--vanilla", dir.file("metafor.R")});
  if (r.status != 0 && r.err.find("metafor") != std::string::npos) GTEST_SKIP() << "metafor is not installed";
  ASSERT_EQ(r.status, 0) << r.err;
  std::istringstream in(r.out);
  int agreed = 0;
  for (const HardVoxel &c : hard_voxels()) {
    std::string word;
    ASSERT_TRUE(in >> word) << c.name << ": " << r.out;
    if (word == "NA") continue;
    double theirs = strtod(word.c_str(), nullptr);
    vt::MetaStudies st = as_studies(c);
    vt::RemlMaximum best = vt::reml_maximum(st, true);
    double ours = fit_one(st).tau2[0];
    EXPECT_GE(vt::reml_loglik(st, ours, true), vt::reml_loglik(st, theirs, true) - 1e-9) << c.name;
    if (vt::reml_loglik(st, theirs, true) < best.loglik - 1e-9) continue;
    EXPECT_NEAR(ours, theirs, 1e-6 * theirs + 1e-9) << c.name;
    agreed++;
  }
  EXPECT_GE(agreed, 12);
}

// ---------------------------------------------------------------------------
// Generated voxels of designs with one study far larger than the others, as
// a consortium or a big sample often is: standardised effects with
// variances 4 / n, n from 15 to 100, the first study 10 or 100 times larger;
// tau2 0 at a quarter of the voxels and up to 0.1 elsewhere. At no voxel does
// the fit fall more than 1e-6 below the likelihood's maximum.
// ---------------------------------------------------------------------------

struct Design {
  int studies;
  double larger;  // the first study's size over the others'
  bool moderator;
};

// 20,000 voxels of a design, the moderator's values (study ages) first.
Data generated_voxels(const Design &g, unsigned long long seed) {
  const int voxels = 20000;
  Data d(g.studies, voxels, g.moderator ? 2 : 1);
  Lcg r(seed);
  std::vector<double> age(static_cast<size_t>(g.studies));
  for (int i = 0; i < g.studies; i++) {
    age[static_cast<size_t>(i)] = 20.0 + 50.0 * r.uniform();
    if (g.moderator) d.x(i, 1) = age[static_cast<size_t>(i)];
  }
  for (int v = 0; v < voxels; v++) {
    double tau2 = v % 4 == 0 ? 0.0 : 0.1 * r.uniform(), beta0 = 0.3 * r.uniform();
    double beta1 = g.moderator ? 0.01 * (r.uniform() - 0.5) : 0.0;
    for (int i = 0; i < g.studies; i++) {
      double n = 15.0 + std::floor(86.0 * r.uniform());
      if (i == 0) n *= g.larger;
      double var = 4.0 / n;
      d.variance[static_cast<size_t>(i)][static_cast<size_t>(v)] = static_cast<float>(var);
      d.effect[static_cast<size_t>(i)][static_cast<size_t>(v)] = static_cast<float>(
          beta0 + beta1 * (age[static_cast<size_t>(i)] - 45.0) + std::sqrt(tau2 + var) * r.normal());
    }
  }
  return d;
}

TEST(MetaMapsGeneratedDesigns, NoVoxelFallsBelowTheLikelihoodsMaximum) {
  const Design designs[] = {{10, 10, false}, {10, 100, false}, {20, 10, true},
                            {20, 100, true}, {50, 10, false},  {50, 100, true}};
  for (const Design &g : designs) {
    std::string name = "k = " + std::to_string(g.studies) + ", one study " + std::to_string(static_cast<int>(g.larger)) +
                       " times larger" + (g.moderator ? ", a moderator" : "");
    Data d = generated_voxels(g, 1000 + static_cast<unsigned long long>(g.studies * 7 + g.larger));
    Maps m = fit(d, nullptr, 3, 0);
    ASSERT_EQ(m.fitted, d.voxels) << name;
    int below = 0, searched = 0;
    double worst = 0.0;
    for (int v = 0; v < d.voxels; v++) {
      vt::MetaStudies st;
      st.p = d.columns;
      for (int i = 0; i < d.studies; i++) {
        st.y.push_back(d.effect[static_cast<size_t>(i)][static_cast<size_t>(v)]);
        st.v.push_back(d.variance[static_cast<size_t>(i)][static_cast<size_t>(v)]);
        for (int j = 0; j < d.columns; j++) st.x.push_back(d.x(i, j));
      }
      vt::RemlMaximum best = vt::reml_maximum(st, false, 8);
      double shortfall = best.loglik - vt::reml_loglik(st, m.tau2[static_cast<size_t>(v)]);
      if (shortfall > 1e-6 && below++ == 0) {
        ADD_FAILURE() << name << ", voxel " << v << ": tau2 " << m.tau2[static_cast<size_t>(v)] << " falls "
                      << shortfall << " below the maximum at " << best.tau2 << "; effects " << vt::r_vector(st.y)
                      << ", variances " << vt::r_vector(st.v);
      }
      worst = std::max(worst, shortfall);
      searched += m.iter[static_cast<size_t>(v)] < 0.0f;
    }
    EXPECT_EQ(below, 0) << name << ": voxels more than 1e-6 below the maximum (worst by " << worst << ")";
    // The designs hold the voxels this is about.
    EXPECT_GT(searched, 20) << name;
  }
}

// ---------------------------------------------------------------------------
// Which studies count, and which voxels are fitted
// ---------------------------------------------------------------------------

TEST(MetaMapsStudies, OnlyFiniteEffectsWithPositiveFiniteVariancesCount) {
  Data d = random_data(8, 1, 5);
  struct Spoil {
    int study;
    float effect, variance;
  } spoiled[] = {{0, NAN, 0.1f}, {1, 0.2f, NAN}, {2, INFINITY, 0.1f}, {3, 0.2f, 0.0f}, {4, 0.2f, -0.1f},
                 {5, 0.2f, INFINITY}};
  for (const Spoil &s : spoiled) {
    d.effect[static_cast<size_t>(s.study)][0] = s.effect;
    d.variance[static_cast<size_t>(s.study)][0] = s.variance;
  }
  Maps m = fit(d, nullptr, 1);
  EXPECT_EQ(m.k[0], 2.0f);
  EXPECT_TRUE(all_nan_but_k(m, 0)) << "two studies are too few for two coefficients";

  // Removing the spoiled studies altogether gives the same fit as ignoring them.
  Data more = random_data(12, 1, 6), kept(6, 1, 2);
  for (int i = 0; i < 6; i++) {
    more.effect[static_cast<size_t>(2 * i)][0] = NAN;
    kept.effect[static_cast<size_t>(i)][0] = more.effect[static_cast<size_t>(2 * i + 1)][0];
    kept.variance[static_cast<size_t>(i)][0] = more.variance[static_cast<size_t>(2 * i + 1)][0];
    kept.x(i, 1) = more.x(2 * i + 1, 1);
  }
  Maps a = fit(more), b = fit(kept);
  EXPECT_EQ(a.k[0], 6.0f);
  EXPECT_EQ(memcmp(&a.tau2[0], &b.tau2[0], 4), 0);
  EXPECT_EQ(memcmp(&a.beta[1][0], &b.beta[1][0], 4), 0);
  EXPECT_EQ(memcmp(&a.q[0], &b.q[0], 4), 0);
}

TEST(MetaMapsStudies, StudiesWithANonFiniteDesignRowDoNotCount) {
  Data d = random_data(9, 1, 8);
  d.x(4, 1) = NAN;
  d.x(6, 0) = INFINITY;
  Maps m = fit(d);
  EXPECT_EQ(m.k[0], 7.0f);
  EXPECT_EQ(m.fitted, 1);
}

// A voxel is fitted with at least max(min_studies, columns + 2) studies.
TEST(MetaMapsStudies, FewerStudiesThanTheModelNeedsGiveNaNAndTheCount) {
  struct Case {
    int columns, min_studies, counting;
    bool fitted;
  } cases[] = {{1, 3, 3, true}, {1, 3, 2, false}, {2, 3, 4, true}, {2, 3, 3, false},
               {1, 5, 5, true}, {1, 5, 4, false}, {3, 1, 5, true}, {3, 1, 4, false}};
  for (const Case &c : cases) {
    Data d = random_data(8, 1, 21);
    d.columns = c.columns;
    d.design.assign(static_cast<size_t>(8 * c.columns), 1.0);
    Lcg r(3);
    for (int i = 0; i < 8; i++)
      for (int j = 1; j < c.columns; j++) d.x(i, j) = r.uniform();
    for (int i = c.counting; i < 8; i++) d.variance[static_cast<size_t>(i)][0] = 0.0f;
    Maps m = fit(d, nullptr, c.min_studies);
    std::string name = std::to_string(c.columns) + " columns, min " + std::to_string(c.min_studies) + ", " +
                       std::to_string(c.counting) + " studies";
    EXPECT_EQ(m.k[0], static_cast<float>(c.counting)) << name;
    EXPECT_EQ(m.fitted, c.fitted ? 1 : 0) << name;
    EXPECT_EQ(all_nan_but_k(m, 0), !c.fitted) << name;
    // Steps where a fit ran, none where it did not.
    if (c.fitted)
      EXPECT_TRUE(m.iter[0] >= 1.0f || m.iter[0] <= -1.0f) << name << ": iter " << m.iter[0];
    else
      EXPECT_TRUE(std::isnan(m.iter[0])) << name << ": iter " << m.iter[0];
  }
}

// A design singular among the studies that count at one voxel leaves NaN
// there and fits its neighbours; the process goes on.
TEST(MetaMapsStudies, SingularDesignAtAVoxelGivesNaNThere) {
  Data d = random_data(10, 3, 31);
  for (int i = 0; i < 10; i++) d.x(i, 1) = i < 5 ? 40.0 : 20.0 + i;
  // Voxel 1: only the five studies of age 40 count.
  for (int i = 5; i < 10; i++) d.effect[static_cast<size_t>(i)][1] = NAN;
  Maps m = fit(d);
  EXPECT_EQ(m.fitted, 2);
  EXPECT_TRUE(all_nan_but_k(m, 1));
  EXPECT_TRUE(std::isnan(m.iter[1])) << "a singular design holds no steps";
  EXPECT_EQ(m.k[1], 5.0f);
  EXPECT_FALSE(std::isnan(m.tau2[0]));
  EXPECT_FALSE(std::isnan(m.tau2[2]));

  // Two identical columns: singular everywhere.
  Data twin(6, 2, 3);
  Data source = random_data(6, 2, 32);
  twin.effect = source.effect;
  twin.variance = source.variance;
  for (int i = 0; i < 6; i++) twin.x(i, 1) = twin.x(i, 2) = source.x(i, 1);
  Maps t = fit(twin);
  EXPECT_EQ(t.fitted, 0);
  EXPECT_TRUE(all_nan_but_k(t, 0) && all_nan_but_k(t, 1));
  EXPECT_EQ(t.k[0], 6.0f);
}

// Where the likelihood cannot be evaluated (a moderator whose square
// overflows double precision), no maximum can be established: every map of
// results holds NaN, as at a singular design, but iter holds the steps taken,
// negative as the search ran, which tells the two apart.
TEST(MetaMapsStudies, VoxelWithoutAMaximumIsNaNWithItsStepsInIter) {
  Data d = random_data(8, 2, 9);
  for (int i = 0; i < 8; i++) d.x(i, 1) = 1e200 * (1 + i);
  Maps m = fit(d);
  EXPECT_EQ(m.fitted, 0);
  for (size_t v = 0; v < 2; v++) {
    EXPECT_TRUE(all_nan_but_k(m, v)) << "voxel " << v;
    EXPECT_EQ(m.k[v], 8.0f) << "voxel " << v;
    EXPECT_TRUE(m.iter[v] <= -1.0f) << "voxel " << v << ": iter " << m.iter[v];
  }
}

// The iter map is the caller's choice: without it every other map is the
// same, byte for byte.
TEST(MetaMapsStudies, IterMapIsOptional) {
  Data d = random_data(12, 300, 13);
  Maps with = fit(d);
  std::vector<float> maps(static_cast<size_t>(11 * 300), -1.0f);
  float *col[8];
  for (int j = 0; j < 8; j++) col[j] = &maps[static_cast<size_t>((3 + j) * 300)];
  Zv_meta_maps_out out = {&maps[0], &maps[300], &maps[600], col, col + 2, col + 4, col + 6};
  ASSERT_EQ(out.iter, nullptr);
  std::vector<const float *> e, v;
  for (int i = 0; i < 12; i++) {
    e.push_back(d.effect[static_cast<size_t>(i)].data());
    v.push_back(d.variance[static_cast<size_t>(i)].data());
  }
  EXPECT_EQ(Zv_meta_maps(&out, 300, 12, e.data(), v.data(), 2, d.design.data(), nullptr, 3, 1, nullptr, nullptr),
            with.fitted);
  EXPECT_EQ(memcmp(&maps[0], with.tau2.data(), 4 * 300), 0);
  EXPECT_EQ(memcmp(&maps[300], with.q.data(), 4 * 300), 0);
  EXPECT_EQ(memcmp(col[0], with.beta[0].data(), 4 * 300), 0);
  EXPECT_EQ(memcmp(col[7], with.p[1].data(), 4 * 300), 0);
}

TEST(MetaMapsStudies, OutsideTheMaskEveryMapIsNaNAndKIsZero) {
  Data d = random_data(10, 4, 41);
  std::vector<float> mask = {1.0f, 0.0f, NAN, -2.0f};
  Maps m = fit(d, mask.data());
  EXPECT_EQ(m.fitted, 3);
  EXPECT_TRUE(all_nan_but_k(m, 1));
  EXPECT_TRUE(std::isnan(m.iter[1]));
  EXPECT_EQ(m.k[1], 0.0f);
  Maps all = fit(d);
  for (size_t v : {0u, 2u, 3u}) EXPECT_EQ(memcmp(&m.tau2[v], &all.tau2[v], 4), 0) << "NaN and -2 count as inside";
}

TEST(MetaMapsStudies, ArgumentsOutOfRangeReturnMinusOneAndWriteNothing) {
  Data d = random_data(6, 2, 51);
  float sentinel = -1.0f;
  std::vector<float> tau2(2, sentinel), q(tau2), k(tau2), b0(tau2), b1(tau2), s0(tau2), s1(tau2), z0(tau2), z1(tau2),
      p0(tau2), p1(tau2);
  float *beta[2] = {b0.data(), b1.data()}, *se[2] = {s0.data(), s1.data()}, *z[2] = {z0.data(), z1.data()},
        *p[2] = {p0.data(), p1.data()};
  Zv_meta_maps_out out = {tau2.data(), q.data(), k.data(), beta, se, z, p};
  const float *e[6], *v[6];
  for (int i = 0; i < 6; i++) {
    e[i] = d.effect[static_cast<size_t>(i)].data();
    v[i] = d.variance[static_cast<size_t>(i)].data();
  }
  Zv_meta_maps_out no_q = out;
  no_q.q = nullptr;
  const float *missing[6] = {e[0], e[1], nullptr, e[3], e[4], e[5]};
  struct Case {
    const char *name;
    const Zv_meta_maps_out *out;
    int voxels, studies;
    const float *const *effects;
    int columns, threads;
  } cases[] = {{"no destination", nullptr, 2, 6, e, 2, 1},  {"a null map", &no_q, 2, 6, e, 2, 1},
               {"negative voxels", &out, -1, 6, e, 2, 1},  {"no studies", &out, 2, 0, e, 2, 1},
               {"no columns", &out, 2, 6, e, 0, 1},        {"a null study volume", &out, 2, 6, missing, 2, 1},
               {"negative threads", &out, 2, 6, e, 2, -1}};
  for (const Case &c : cases) {
    EXPECT_EQ(Zv_meta_maps(c.out, c.voxels, c.studies, c.effects, v, c.columns, d.design.data(), nullptr, 3,
                           c.threads, nullptr, nullptr),
              -1)
        << c.name;
    EXPECT_EQ(tau2[0], sentinel) << c.name;
    EXPECT_EQ(k[1], sentinel) << c.name;
  }
  EXPECT_EQ(Zv_meta_maps(&out, 0, 6, e, v, 2, d.design.data(), nullptr, 3, 0, nullptr, nullptr), 0)
      << "no voxels: nothing to do";
}

// ---------------------------------------------------------------------------
// Threads
// ---------------------------------------------------------------------------

// The same bytes in every map for any thread count, on a number of voxels
// that leaves a partial last block.
TEST(MetaMapsThreads, OneThreadAndManyGiveIdenticalBytes) {
  Data d = random_data(30, 2000, 61);
  for (int v = 0; v < 2000; v += 7) d.variance[static_cast<size_t>(v % 30)][static_cast<size_t>(v)] = 0.0f;
  Maps one = fit(d, nullptr, 3, 1);
  ASSERT_GT(one.fitted, 1900);
  for (int threads : {2, 3, 8, 0}) {
    Maps many = fit(d, nullptr, 3, threads);
    std::string name = std::to_string(threads) + " threads";
    EXPECT_EQ(many.fitted, one.fitted) << name;
    EXPECT_EQ(memcmp(many.tau2.data(), one.tau2.data(), 4 * 2000), 0) << name;
    EXPECT_EQ(memcmp(many.q.data(), one.q.data(), 4 * 2000), 0) << name;
    EXPECT_EQ(memcmp(many.k.data(), one.k.data(), 4 * 2000), 0) << name;
    EXPECT_EQ(memcmp(many.iter.data(), one.iter.data(), 4 * 2000), 0) << name;
    for (size_t j = 0; j < 2; j++) {
      EXPECT_EQ(memcmp(many.beta[j].data(), one.beta[j].data(), 4 * 2000), 0) << name;
      EXPECT_EQ(memcmp(many.se[j].data(), one.se[j].data(), 4 * 2000), 0) << name;
      EXPECT_EQ(memcmp(many.z[j].data(), one.z[j].data(), 4 * 2000), 0) << name;
      EXPECT_EQ(memcmp(many.p[j].data(), one.p[j].data(), 4 * 2000), 0) << name;
    }
  }
}

struct ProgressLog {
  std::vector<long> done;
  long total = 0;
  bool other_thread = false;
  pthread_t caller = pthread_self();
};

void log_progress(long done, long total, void *context) {
  ProgressLog *log = static_cast<ProgressLog *>(context);
  if (!pthread_equal(log->caller, pthread_self())) log->other_thread = true;
  log->done.push_back(done);
  log->total = total;
}

TEST(MetaMapsThreads, ProgressComesFromTheCallingThreadAndReachesTheTotal) {
  Data d = random_data(12, 3000, 71);
  std::vector<float> maps(static_cast<size_t>(11 * 3000));
  float *col[8];
  for (int j = 0; j < 8; j++) col[j] = &maps[static_cast<size_t>((3 + j) * 3000)];
  Zv_meta_maps_out out = {&maps[0], &maps[3000], &maps[6000], col, col + 2, col + 4, col + 6};
  std::vector<const float *> e, v;
  for (int i = 0; i < 12; i++) {
    e.push_back(d.effect[static_cast<size_t>(i)].data());
    v.push_back(d.variance[static_cast<size_t>(i)].data());
  }
  ProgressLog log;
  Zv_meta_maps(&out, 3000, 12, e.data(), v.data(), 2, d.design.data(), nullptr, 3, 4, log_progress, &log);
  ASSERT_FALSE(log.done.empty());
  EXPECT_FALSE(log.other_thread);
  EXPECT_EQ(log.total, 3000);
  EXPECT_EQ(log.done.back(), 3000);
  for (size_t i = 1; i < log.done.size(); i++) EXPECT_LE(log.done[i - 1], log.done[i]);
}

// ---------------------------------------------------------------------------
// The synthetic study set: against Zv_reml, and through the tool
// ---------------------------------------------------------------------------

const std::string kSource = VOVID_SOURCE_DIR;
const std::string kTool = VOVID_META_MAPS;

// The study set of data/make_study_set.py at 4 mm, made once for the tests.
class MetaMapsStudySet : public ::testing::Test {
 protected:
  static vt::TempDir *dir_;
  static std::string folder_;

  static void SetUpTestSuite() {
    dir_ = new vt::TempDir;
    folder_ = dir_->file("studies");
    vt::Child c = vt::run_program({"/usr/bin/python3", kSource + "/data/make_study_set.py", folder_, "--studies",
                                   "20", "--spacing", "4", "--seed", "3"});
    ASSERT_EQ(c.status, 0) << c.out << c.err;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  static float *load(const std::string &path, nifti_1_header *hdr, int *length) {
    float *data[1];
    Zv_load_nifti_one_or_die(hdr, length, data, "%s", path.c_str());
    return data[0];
  }
  static std::string study(int i, const char *what) {
    char name[64];
    snprintf(name, sizeof name, "/study_%02d_%s.nii.gz", i + 1, what);
    return folder_ + name;
  }
  // Ages from the table: the fourth field of each line.
  static std::vector<double> ages() {
    std::string text = vt::read_file(folder_ + "/studies.csv");
    std::vector<double> a;
    size_t line = text.find("\r\n") + 2;
    while (line < text.size()) {
      size_t end = text.find("\r\n", line);
      std::string row = text.substr(line, end - line);
      size_t cut = row.rfind(',');
      cut = row.rfind(',', cut - 1);
      a.push_back(strtod(row.c_str() + row.rfind(',', cut - 1) + 1, nullptr));
      line = end + 2;
    }
    return a;
  }
};
vt::TempDir *MetaMapsStudySet::dir_ = nullptr;
std::string MetaMapsStudySet::folder_;

// At sampled voxels of every kind, and at every voxel of the set's sphere of
// large tau2 (300 in truth), tau2 and Q agree with the library's
// single-precision Zv_reml on the same studies: among them voxels whose
// estimate is in the hundreds and voxels whose estimate is exactly 0.
TEST_F(MetaMapsStudySet, AgreesWithZvRemlAtSampledVoxels) {
  const int k = 20;
  std::vector<double> age = ages();
  ASSERT_EQ(static_cast<int>(age.size()), k);
  nifti_1_header hdr;
  int n = 0;
  std::vector<float *> e(k), v(k);
  for (int i = 0; i < k; i++) {
    e[static_cast<size_t>(i)] = load(study(i, "effect"), &hdr, &n);
    v[static_cast<size_t>(i)] = load(study(i, "variance"), &hdr, &n);
  }
  float *truth = load(folder_ + "/truth_tau2.nii.gz", &hdr, &n);
  float *mask = load(folder_ + "/mask.nii.gz", &hdr, &n);
  Data d(k, 0, 2);
  for (int i = 0; i < k; i++) d.x(i, 1) = age[static_cast<size_t>(i)];
  std::vector<float> tau2(static_cast<size_t>(n)), q(tau2), kk(tau2), other(static_cast<size_t>(8 * n));
  float *cols[8];
  for (int j = 0; j < 8; j++) cols[j] = &other[static_cast<size_t>(j) * static_cast<size_t>(n)];
  Zv_meta_maps_out out = {tau2.data(), q.data(), kk.data(), cols, cols + 2, cols + 4, cols + 6};
  int fitted = Zv_meta_maps(&out, n, k, e.data(), v.data(), 2, d.design.data(), mask, 3, 0, nullptr, nullptr);
  ASSERT_GT(fitted, 20000);

  int compared = 0, in_hundreds = 0, at_zero = 0;
  for (int voxel = 0; voxel < n; voxel++) {
    if (voxel % 53 != 0 && !(truth[voxel] > 100.0f)) continue;
    if (mask[voxel] == 0.0f || std::isnan(tau2[static_cast<size_t>(voxel)])) continue;
    std::vector<float> y, var;
    std::vector<double> a;
    for (int i = 0; i < k; i++) {
      float ev = e[static_cast<size_t>(i)][voxel], vv = v[static_cast<size_t>(i)][voxel];
      if (!(std::isfinite(ev) && std::isfinite(vv) && vv > 0.0f)) continue;
      y.push_back(ev);
      var.push_back(vv);
      a.push_back(age[static_cast<size_t>(i)]);
    }
    int m = static_cast<int>(y.size());
    ASSERT_EQ(kk[static_cast<size_t>(voxel)], static_cast<float>(m));
    gsl_matrix *X = Zv_malloc_matrix(m, 2);
    for (int i = 0; i < m; i++) {
      Zv_matrix_set(X, i, 0, 1.0f);
      Zv_matrix_set(X, i, 1, static_cast<float>(a[static_cast<size_t>(i)]));
    }
    float q_reml = 0.0f;
    float t_reml = Zv_reml(&q_reml, X, m, y.data(), var.data());
    Zv_free_matrix(X);
    // Zv_reml stops once its step is at most 1e-6 or cannot change tau2, and
    // weighs in single precision: agreement within that step and float
    // rounding.
    double mean_v = 0.0;
    for (float x : var) mean_v += x / m;
    float ours = tau2[static_cast<size_t>(voxel)];
    EXPECT_NEAR(ours, t_reml, 1e-5 * mean_v + 2e-5 * t_reml) << "voxel " << voxel << " truth " << truth[voxel];
    // Q is a difference of two single-precision sums there.
    EXPECT_NEAR(q[static_cast<size_t>(voxel)], q_reml, 1e-4 * q_reml + 1e-3) << "voxel " << voxel;
    compared++;
    in_hundreds += t_reml >= 100.0f;
    at_zero += t_reml == 0.0f;
  }
  EXPECT_GT(compared, 500);
  EXPECT_GT(in_hundreds, 150) << "voxels whose tau2 is in the hundreds";
  EXPECT_GT(at_zero, 50) << "voxels whose tau2 is 0";
  for (int i = 0; i < k; i++) {
    free(e[static_cast<size_t>(i)]);
    free(v[static_cast<size_t>(i)]);
  }
  free(truth);
  free(mask);
}

std::vector<std::string> list_folder(const std::string &folder) {
  std::vector<std::string> names;
  DIR *d = opendir(folder.c_str());
  if (d == nullptr) return names;
  while (dirent *e = readdir(d))
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
  closedir(d);
  return names;
}

// The maps of a REML fit with z tests and one moderator.
const char *kMaps[] = {"tau2",   "q",      "qp",     "k",      "i2",    "h2",    "qm",    "qmp",
                       "beta0",  "se0",    "z0",     "p0",     "ci_lb0", "ci_ub0", "beta1", "se1",
                       "z1",     "p1",     "ci_lb1", "ci_ub1", "iter",  "pfdr0", "pfdr1"};

TEST_F(MetaMapsStudySet, ToolWritesTheSameDataWithOneThreadAndWithEight) {
  vt::TempDir out;
  for (const char *threads : {"1", "8"}) {
    vt::Child c = vt::run_program({kTool, folder_ + "/studies.csv", out.file(std::string("t") + threads),
                                   "--moderators", "age", "--threads", threads});
    ASSERT_EQ(c.status, 0) << c.out << c.err;
    EXPECT_NE(c.out.find("Studies: 20"), std::string::npos) << c.out;
    EXPECT_NE(c.out.find("Moderators: age"), std::string::npos) << c.out;
    EXPECT_NE(c.out.find("Voxels fitted: "), std::string::npos) << c.out;
    EXPECT_EQ(c.err, "") << "no progress lines when standard error is not a terminal";
  }
  // The same data in the same gzip members: the compressed bytes of a member
  // may differ from run to run.
  for (const char *map : kMaps) {
    std::vector<std::string> one = vt::gzip_members(vt::read_file(out.file(std::string("t1_") + map + ".nii.gz")));
    ASSERT_GT(one.size(), 1u) << map << ": the header's member and the data's";
    EXPECT_TRUE(one == vt::gzip_members(vt::read_file(out.file(std::string("t8_") + map + ".nii.gz"))))
        << map << " differs";
  }
  EXPECT_EQ(list_folder(out.path()).size(), 2 * (sizeof kMaps / sizeof kMaps[0] + 1))
      << "each set and its record, no temporaries";

  // The maps keep the inputs' grid; z and p maps carry their intent codes.
  nifti_1_header in, hdr;
  int n = 0;
  free(load(study(0, "effect"), &in, &n));
  struct Intent {
    const char *map;
    short code;
  } intents[] = {{"z0", 5},  {"p1", 22},    {"beta1", 1001}, {"tau2", 1001}, {"k", 0},
                 {"iter", 0}, {"qp", 22},   {"qmp", 22},     {"i2", 0},      {"ci_lb1", 0}};
  for (const Intent &i : intents) {
    float *data = load(out.file(std::string("t1_") + i.map + ".nii.gz"), &hdr, &n);
    free(data);
    EXPECT_EQ(hdr.intent_code, i.code) << i.map;
    EXPECT_EQ(Zv_nifti_grid_differs(&in, &hdr, nullptr, 0), 0) << i.map;
    EXPECT_EQ(memcmp(&hdr.qform_code, &in.qform_code, 2 * sizeof(short) + 6 * sizeof(float)), 0) << i.map;
  }
}

// With a mask only the voxels under it are held and fitted: there every map
// holds what the run over the whole grid holds; elsewhere NaN, and k is 0.
TEST_F(MetaMapsStudySet, AMaskedRunFitsItsVoxelsAsTheWholeGridRunDoes) {
  vt::TempDir out;
  for (bool masked : {false, true}) {
    std::vector<std::string> argv = {kTool, folder_ + "/studies.csv", out.file(masked ? "masked" : "whole"),
                                     "--moderators", "age"};
    if (masked) argv.insert(argv.end(), {"--mask", folder_ + "/mask.nii.gz"});
    vt::Child c = vt::run_program(argv);
    ASSERT_EQ(c.status, 0) << c.out << c.err;
  }
  nifti_1_header hdr;
  int n = 0;
  float *mask = load(folder_ + "/mask.nii.gz", &hdr, &n);
  int inside = 0;
  for (int v = 0; v < n; v++) inside += mask[v] != 0.0f;
  ASSERT_GT(inside, n / 10);
  ASSERT_LT(inside, n - n / 10);
  for (const char *map : kMaps) {
    float *whole = load(out.file(std::string("whole_") + map + ".nii.gz"), &hdr, &n);
    float *masked = load(out.file(std::string("masked_") + map + ".nii.gz"), &hdr, &n);
    int wrong = 0;
    for (int v = 0; v < n; v++) {
      const bool k = std::string(map) == "k";
      if (mask[v] != 0.0f)
        wrong += memcmp(&whole[v], &masked[v], sizeof(float)) != 0;
      else
        wrong += k ? masked[v] != 0.0f : !std::isnan(masked[v]);
    }
    EXPECT_EQ(wrong, 0) << map;
    free(whole);
    free(masked);
  }
  free(mask);
}

// Runs the tool with argv after its path under a limit of bytes per file
// written: a write beyond it fails (EFBIG) instead of raising SIGXFSZ.
vt::Child run_with_file_size_limit(size_t bytes, const std::vector<std::string> &arguments) {
  return vt::run_in_child([&]() {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {static_cast<rlim_t>(bytes), static_cast<rlim_t>(bytes)};
    setrlimit(RLIMIT_FSIZE, &limit);
    std::vector<const char *> argv = {kTool.c_str()};
    for (const std::string &a : arguments) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    execv(argv[0], const_cast<char **>(argv.data()));
    _exit(127);
  });
}

// A file-size limit stops the writing of a map after the first one was
// written: the run fails with a message naming the file, and leaves no map,
// no report and no temporary behind, though the report (a small one, of no
// cluster) was complete.
TEST_F(MetaMapsStudySet, ToolThatCannotFinishWritingLeavesNoMap) {
  const std::string table = folder_ + "/studies.csv";
  for (bool report : {false, true}) {
    std::vector<std::string> options = {"--moderators", "age"};
    if (report) options.insert(options.end(), {"--report", "50"});
    std::string name = report ? "with a report" : "without a report";
    vt::TempDir whole;
    std::vector<std::string> argv = {table, whole.file("m")};
    argv.insert(argv.end(), options.begin(), options.end());
    std::vector<std::string> command = {kTool};
    command.insert(command.end(), argv.begin(), argv.end());
    vt::Child c = vt::run_program(command);
    ASSERT_EQ(c.status, 0) << c.out << c.err;
    size_t first = vt::read_file(whole.file("m_tau2.nii.gz")).size();
    size_t later = 0;
    for (const char *map : kMaps)
      later = std::max(later, vt::read_file(whole.file(std::string("m_") + map + ".nii.gz")).size());
    ASSERT_GT(later, first) << "a map after the first must be the larger for this test";
    if (report) ASSERT_LT(vt::read_file(whole.file("m_report.html")).size(), first) << "the report fits the limit";

    vt::TempDir out;
    argv[1] = out.file("m");
    vt::Child limited = run_with_file_size_limit(first, argv);
    EXPECT_EQ(limited.status, 1) << name << "\n" << limited.out << limited.err;
    EXPECT_NE(limited.err.find("meta_maps: "), std::string::npos) << name << ": " << limited.err;
    EXPECT_NE(limited.err.find("could not be written"), std::string::npos) << name << ": " << limited.err;
    EXPECT_NE(limited.err.find(out.path()), std::string::npos) << "the message names the file: " << limited.err;
    EXPECT_TRUE(list_folder(out.path()).empty()) << name << ", left behind: " << list_folder(out.path()).size()
                                                 << " files";
  }
}

// ---------------------------------------------------------------------------
// The tool: its table and its refusals
// ---------------------------------------------------------------------------

// A folder with small images on one grid and a table to go with them.
class MetaMapsTool : public ::testing::Test {
 protected:
  vt::TempDir dir_;
  std::string out_;

  void SetUp() override {
    out_ = dir_.file("out");
    ASSERT_EQ(mkdir(out_.c_str(), 0755), 0);
    Lcg r(99);
    nifti_1_header h = vt::make_header(4, 3, 2);
    for (int i = 0; i < 6; i++) {
      std::vector<double> e(24), v(24);
      for (int j = 0; j < 24; j++) {
        v[static_cast<size_t>(j)] = 0.1 + 0.2 * r.uniform();
        e[static_cast<size_t>(j)] = 0.5 + 0.4 * r.normal();
      }
      vt::write_image(dir_.file("e" + std::to_string(i)), vt::Form::Gz, h, e);
      vt::write_image(dir_.file("v" + std::to_string(i)), vt::Form::Nii, h, v);
    }
  }
  // A table of the six studies with the given extra column (name, values).
  std::string table(const std::string &name = "age", const std::vector<std::string> &values = {},
                    int studies = 6) {
    std::string t = "study,effect,variance," + name + "\n";
    for (int i = 0; i < studies; i++)
      t += "s" + std::to_string(i) + ",e" + std::to_string(i) + ".nii.gz,v" + std::to_string(i) + ".nii," +
           (values.empty() ? std::to_string(30 + 3 * i) : values[static_cast<size_t>(i)]) + "\n";
    return t;
  }
  vt::Child run(const std::string &text, std::vector<std::string> extra = {}) {
    vt::write_file(dir_.file("t.csv"), text);
    std::vector<std::string> argv = {kTool, dir_.file("t.csv"), out_ + "/m"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return vt::run_program(argv);
  }
};

// Every refusal, with the default number of threads and with one (the images
// after the first are loaded apart from it in both cases).
TEST_F(MetaMapsTool, EveryRefusalSaysWhyEndsWithStatusOneAndWritesNothing) {
  nifti_1_header other_size = vt::make_header(4, 3, 3), four = vt::make_header(4, 3, 2, 2);
  const float step[3] = {2, 2, 2};
  nifti_1_header other_step = vt::make_header(4, 3, 2, 1, 16, step);
  vt::write_image(dir_.file("bigger"), vt::Form::Gz, other_size, std::vector<double>(36, 1.0));
  vt::write_image(dir_.file("coarser"), vt::Form::Gz, other_step, std::vector<double>(24, 1.0));
  vt::write_image(dir_.file("four_d"), vt::Form::Gz, four, std::vector<double>(48, 1.0));
  vt::write_image(dir_.file("empty_mask"), vt::Form::Gz, vt::make_header(4, 3, 2), std::vector<double>(24, 0.0));
  auto replace = [](std::string t, const std::string &from, const std::string &to) {
    for (size_t at = t.find(from); at != std::string::npos; at = t.find(from, at + to.size()))
      t.replace(at, from.size(), to);
    return t;
  };
  // dose = 2 age + 1 in every study.
  std::string age_and_dose = "study,effect,variance,age,dose\n";
  for (int i = 0; i < 6; i++)
    age_and_dose += "s" + std::to_string(i) + ",e" + std::to_string(i) + ".nii.gz,v" + std::to_string(i) + ".nii," +
                    std::to_string(30 + 3 * i) + "," + std::to_string(61 + 6 * i) + "\n";
  struct Case {
    const char *name;
    std::string table;
    std::vector<std::string> options;
    std::string message;
  } cases[] = {
      {"missing table", "", {"--moderators", "age"}, "could not be opened (No such file or directory)"},
      {"missing image", replace(table(), "e3.nii.gz", "gone.nii.gz"), {}, "gone.nii.gz"},
      {"missing first image", replace(table(), "e0.nii.gz", "gone.nii.gz"), {}, "gone.nii.gz"},
      {"unknown moderator column", table(), {"--moderators", "weight"}, "no column 'weight'"},
      {"no effect column", replace(table(), "effect", "effects"), {}, "has a column 'variance' but no 'effect'"},
      {"moderator not a number", table("age", {"30", "31", "n/a", "33", "34", "35"}), {"--moderators", "age"},
       "The moderator 'age' on line 4 of the table '" + dir_.file("t.csv") + "' is not a decimal number: 'n/a'"},
      {"moderator in hexadecimal", table("age", {"30", "0x1E", "32", "33", "34", "35"}), {"--moderators", "age"},
       "is not a decimal number: '0x1E'"},
      {"moderator infinite", table("age", {"30", "31", "32", "inf", "34", "35"}), {"--moderators", "age"},
       "is not a decimal number: 'inf'"},
      {"empty and NA moderators leaving too few studies", table("age", {"30", "", "NA", "33", "34", ""}),
       {"--moderators", "age"}, "lists 3 studies with every moderator and sample size (3 more lack one)"},
      {"moderator named twice", table(), {"--moderators", "age,age"}, "The moderator 'age' is named twice"},
      {"constant moderator", table("age", std::vector<std::string>(6, "40")), {"--moderators", "age"},
       "The moderator 'age' has one value (40) in every study"},
      {"moderator a linear combination of the intercept and another", age_and_dose, {"--moderators", "age,dose"},
       "The moderator 'dose' is a linear combination of the intercept and 'age' over the studies"},
      {"image of two volumes", replace(table(), "v2.nii", "four_d.nii.gz"), {}, "does not contain one volume"},
      {"image of another size", replace(table(), "e4.nii.gz", "bigger.nii.gz"), {},
       "'" + dir_.file("bigger.nii.gz") + "' is not on the grid of '" + dir_.file("e0.nii.gz") + "': dimensions"},
      {"image with another sform", replace(table(), "v5.nii", "coarser.nii.gz"), {},
       "coarser.nii.gz' is not on the grid"},
      {"mask on another grid", table(), {"--mask", dir_.file("bigger.nii.gz")}, "bigger.nii.gz' is not on the grid"},
      {"mask without a voxel", table(), {"--mask", dir_.file("empty_mask.nii.gz")}, "selects no voxel"},
      {"fewer studies than the model needs", table("age", {}, 3), {"--moderators", "age"},
       "lists 3 studies; a model with 2 coefficients"},
      {"fewer studies than asked", table(), {"--min-studies", "7"}, "needs at least 7"},
      {"row with too few fields", table() + "s9,e1.nii.gz\n", {}, "Line 8 of the table"},
      {"row with too few fields after CRLF lines and a quoted line break",
       replace(replace(table(), "\n", "\r\n"), "s2,", "\"s\r\n2\",") + "\r\ns9,e1.nii.gz\r\n", {},
       "Line 10 of the table '" + dir_.file("t.csv") + "' has 2 fields; its header has 4"},
      {"unterminated quote", table() + "\"s9,e1.nii.gz,v1.nii,3\n", {}, "ends inside a quoted field"},
      {"separated by semicolons", replace(table(), ",", ";"), {}, "is separated by ';', not ','"},
      {"separated by tabs", replace(table(), ",", "\t"), {}, "is separated by tabs, not ','"},
      {"effect and t images in one table", replace(table(), "study,", "t,"), {}, "mixes kinds of studies"},
      {"z images to be fitted", replace(replace(table(), ",effect,variance,", ",z,n,"), ".nii,", ".nii.gz,"), {},
       "holds z images, which are combined (Stouffer's or Fisher's method), not fitted"},
      {"effect images to be combined", table(), {"--combine", "fisher"},
       "Only z images are combined: the table '" + dir_.file("t.csv") + "' holds effect images"},
      {"t images without sample sizes", replace(replace(table(), ",effect,variance,", ",t,xx,"), ".nii,", ".nii.gz,"),
       {}, "has t images but no sample sizes"},
      {"a factor that is not a moderator", table(), {"--moderators", "age", "--factors", "site"},
       "The factor 'site' is not among the moderators"},
      {"missing output folder", table(), {}, "output folder"},
  };
  for (const std::vector<std::string> &threads : {std::vector<std::string>{}, {"--threads", "1"}}) {
    const std::string how = threads.empty() ? " (all threads)" : " (one thread)";
    for (const Case &c : cases) {
      std::vector<std::string> options = c.options;
      options.insert(options.end(), threads.begin(), threads.end());
      vt::Child child;
      if (std::string(c.name) == "missing table") {
        std::vector<std::string> argv = {kTool, dir_.file("absent.csv"), out_ + "/m"};
        argv.insert(argv.end(), options.begin(), options.end());
        child = vt::run_program(argv);
      } else if (std::string(c.name) == "missing output folder") {
        vt::write_file(dir_.file("t.csv"), c.table);
        std::vector<std::string> argv = {kTool, dir_.file("t.csv"), dir_.file("nowhere/m")};
        argv.insert(argv.end(), options.begin(), options.end());
        child = vt::run_program(argv);
      } else {
        child = run(c.table, options);
      }
      EXPECT_EQ(child.status, 1) << c.name << how << "\n" << child.out << child.err;
      EXPECT_EQ(child.err.rfind("meta_maps: ", 0), 0u) << c.name << how << ": " << child.err;
      EXPECT_NE(child.err.find(c.message), std::string::npos) << c.name << how << ": " << child.err;
      EXPECT_EQ(child.err.find("BACKTRACE ---"), std::string::npos) << c.name << how << ": " << child.err;
      EXPECT_TRUE(list_folder(out_).empty()) << c.name << how;
    }
  }
}

// A table with exactly max(N, coefficients + 2) studies is fitted.
TEST_F(MetaMapsTool, ExactlyTheStudiesTheModelNeedsAreEnough) {
  struct Case {
    const char *name;
    int studies;
    std::vector<std::string> options;
  } cases[] = {{"intercept only: 3", 3, {}},
               {"one moderator: 4", 4, {"--moderators", "age"}},
               {"--min-studies 5: 5", 5, {"--min-studies", "5"}},
               {"one moderator, --min-studies 6: 6", 6, {"--moderators", "age", "--min-studies", "6"}}};
  for (const Case &c : cases) {
    vt::Child child = run(table("age", {}, c.studies), c.options);
    EXPECT_EQ(child.status, 0) << c.name << "\n" << child.out << child.err;
    EXPECT_NE(child.out.find("Studies: " + std::to_string(c.studies) + " "), std::string::npos) << c.name;
    // Every voxel has all its studies: every one is fitted.
    EXPECT_NE(child.out.find("Voxels fitted: 24; with fewer than " + std::to_string(c.studies) +
                             " studies: 0; singular: 0"),
              std::string::npos)
        << c.name << ": " << child.out;
    for (const std::string &name : list_folder(out_)) unlink((out_ + "/" + name).c_str());
  }
}

// The images are loaded by one thread or by many into the same block: on a
// grid smaller than a memory page, one and eight threads give the same bytes.
TEST_F(MetaMapsTool, OneThreadAndEightLoadTheSameVoxels) {
  vt::write_file(dir_.file("t.csv"), table());
  vt::TempDir one, eight;
  for (const auto &[folder, threads] : {std::pair<const vt::TempDir *, const char *>{&one, "1"}, {&eight, "8"}}) {
    vt::Child c = vt::run_program({kTool, dir_.file("t.csv"), folder->file("m"), "--moderators", "age", "--threads",
                                   threads});
    ASSERT_EQ(c.status, 0) << c.out << c.err;
  }
  for (const char *map : kMaps) {
    const std::string name = std::string("m_") + map + ".nii.gz";
    EXPECT_TRUE(vt::read_gz(one.file(name)) == vt::read_gz(eight.file(name))) << map << " differs";
  }
  // And they hold what the studies hold: the intercept-only fit of one voxel
  // by the library from the same images.
  nifti_1_header hdr;
  int n = 0;
  std::vector<float> y, v;
  for (int i = 0; i < 6; i++) {
    float *data[1];
    Zv_load_nifti_one_or_die(&hdr, &n, data, "%s", dir_.file("e" + std::to_string(i) + ".nii.gz").c_str());
    y.push_back(data[0][0]);
    free(data[0]);
    Zv_load_nifti_one_or_die(&hdr, &n, data, "%s", dir_.file("v" + std::to_string(i) + ".nii").c_str());
    v.push_back(data[0][0]);
    free(data[0]);
  }
  Data d(6, 1, 2);
  for (int i = 0; i < 6; i++) {
    d.effect[static_cast<size_t>(i)][0] = y[static_cast<size_t>(i)];
    d.variance[static_cast<size_t>(i)][0] = v[static_cast<size_t>(i)];
    d.x(i, 1) = 30 + 3 * i;
  }
  Maps m = fit(d);
  float *tau2[1];
  Zv_load_nifti_one_or_die(&hdr, &n, tau2, "%s", eight.file("m_tau2.nii.gz").c_str());
  EXPECT_EQ(tau2[0][0], m.tau2[0]);
  free(tau2[0]);
}

// A final name taken by a folder with files in it: the run fails, nothing of
// the new set is left, and the previous set is there byte for byte.
TEST_F(MetaMapsTool, AFailedCommitLeavesThePreviousSetAndNothingNew) {
  ASSERT_EQ(run(table(), {"--moderators", "age"}).status, 0);
  std::vector<std::string> previous = list_folder(out_);
  std::sort(previous.begin(), previous.end());
  std::vector<std::string> bytes;
  for (const std::string &name : previous) bytes.push_back(vt::read_file(out_ + "/" + name));
  ASSERT_EQ(unlink((out_ + "/m_z0.nii.gz").c_str()), 0);
  ASSERT_EQ(mkdir((out_ + "/m_z0.nii.gz").c_str(), 0755), 0);
  vt::write_file(out_ + "/m_z0.nii.gz/inside", "x");

  vt::Child c = run(table(), {"--report", "0.5"});
  EXPECT_EQ(c.status, 1) << c.out << c.err;
  EXPECT_NE((c.out + c.err).find("'" + out_ + "/m_z0.nii.gz' (Is a directory): no new output was kept"),
            std::string::npos)
      << c.out << c.err;
  std::vector<std::string> after = list_folder(out_);
  std::sort(after.begin(), after.end());
  EXPECT_EQ(after, previous) << "no report, nothing staged";
  for (size_t i = 0; i < previous.size(); i++)
    if (previous[i] != "m_z0.nii.gz")
      EXPECT_TRUE(vt::read_file(out_ + "/" + previous[i]) == bytes[i]) << previous[i] << " changed";
  EXPECT_EQ(vt::read_file(out_ + "/m_z0.nii.gz/inside"), "x");
}

// A run with fewer coefficients replaces the whole earlier set: its maps of
// the moderator go; a file of the same prefix that no run wrote stays.
TEST_F(MetaMapsTool, ARunReplacesTheEarlierSetAsAWhole) {
  ASSERT_EQ(run(table(), {"--moderators", "age", "--report", "0.5"}).status, 0);
  EXPECT_EQ(list_folder(out_).size(), 25u) << "23 maps, the report, the record";
  vt::write_file(out_ + "/m_notes.txt", "mine");
  vt::Child c = run(table());
  ASSERT_EQ(c.status, 0) << c.out;
  std::vector<std::string> after = list_folder(out_);
  std::sort(after.begin(), after.end());
  EXPECT_EQ(after, std::vector<std::string>({"m_beta0.nii.gz", "m_ci_lb0.nii.gz", "m_ci_ub0.nii.gz", "m_h2.nii.gz",
                                             "m_i2.nii.gz", "m_iter.nii.gz", "m_k.nii.gz", "m_notes.txt",
                                             "m_outputs.txt", "m_p0.nii.gz", "m_pfdr0.nii.gz", "m_pi_lb.nii.gz",
                                             "m_pi_ub.nii.gz", "m_q.nii.gz", "m_qp.nii.gz", "m_se0.nii.gz",
                                             "m_tau2.nii.gz", "m_z0.nii.gz"}));
  EXPECT_NE(c.out.find("Moderators: none (1 coefficient with the intercept)"), std::string::npos) << c.out;
}

// Threads asked beyond the processors the tool may use are not started.
TEST_F(MetaMapsTool, ThreadsAreCappedAtTheProcessorsAvailable) {
  vt::write_file(dir_.file("t.csv"), table());
  vt::Child c = vt::run_in_child([&] {
    cpu_set_t available, one;
    sched_getaffinity(0, sizeof available, &available);
    int first = 0;
    while (!CPU_ISSET(first, &available)) first++;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    sched_setaffinity(0, sizeof one, &one);
    execl(kTool.c_str(), kTool.c_str(), dir_.file("t.csv").c_str(), (out_ + "/m").c_str(), "--threads", "100000",
          static_cast<char *>(nullptr));
    _exit(127);
  });
  EXPECT_EQ(c.status, 0) << c.out << c.err;
  EXPECT_NE(c.out.find("on 1 thread, "), std::string::npos) << c.out;
}

// One positive cluster: "1 cluster" in the summary.
TEST_F(MetaMapsTool, CountsInTheSummaryHaveTheirPlurals) {
  nifti_1_header h = vt::make_header(4, 3, 2);
  for (int i = 0; i < 6; i++) {
    std::vector<double> e(24, 0.0);
    for (int j = 0; j < 24; j++) e[static_cast<size_t>(j)] = 0.01 * ((i + j) % 3 - 1);
    e[0] = 2.0 + 0.1 * i;
    vt::write_image(dir_.file("e" + std::to_string(i)), vt::Form::Gz, h, e);
  }
  vt::Child c = run(table(), {"--report", "3"});
  ASSERT_EQ(c.status, 0) << c.out << c.err;
  EXPECT_NE(c.out.find("Moderators: none (1 coefficient with the intercept)"), std::string::npos) << c.out;
  EXPECT_NE(c.out.find("_report.html: 1 cluster of z >= 3, 0 of z <= -3\n"), std::string::npos) << c.out;
}

TEST_F(MetaMapsTool, QuotedFieldsCrLfAndRelativePathsAreRead) {
  // Quoted names with commas, doubled quotes and a line break, CRLF ends, a
  // byte-order mark, a blank line, blanks around fields, and paths relative to
  // the table's folder while the tool runs elsewhere.
  std::string t = "\xEF\xBB\xBF\"study\", effect ,variance,\"age \"\"years\"\"\"\r\n";
  for (int i = 0; i < 6; i++) {
    t += "\"Smith \"\"" + std::to_string(i) + "\"\", 20" + std::to_string(10 + i) + "\r\n(pilot)\", e" +
         std::to_string(i) + ".nii.gz , v" + std::to_string(i) + ".nii,\"" + std::to_string(30 + 3 * i) + "\"\r\n";
    if (i == 2) t += "\r\n";
  }
  vt::Child c = run(t, {"--moderators", "age \"years\""});
  ASSERT_EQ(c.status, 0) << c.out << c.err;
  EXPECT_NE(c.out.find("Studies: 6"), std::string::npos) << c.out;
  EXPECT_EQ(list_folder(out_).size(), 24u) << "23 maps and the record";

  // The same studies from a plain table give the same maps.
  vt::TempDir plain;
  vt::write_file(dir_.file("plain.csv"), table());
  vt::Child p = vt::run_program({kTool, dir_.file("plain.csv"), plain.file("m"), "--moderators", "age"});
  ASSERT_EQ(p.status, 0) << p.out;
  for (const char *map : kMaps) {
    std::vector<std::string> quoted = vt::gzip_members(vt::read_file(out_ + "/m_" + map + ".nii.gz"));
    ASSERT_FALSE(quoted.empty()) << map;
    EXPECT_TRUE(quoted == vt::gzip_members(vt::read_file(plain.file(std::string("m_") + map + ".nii.gz"))))
        << map << " differs";
  }
}

// The summary counts the voxels the safeguarded search fitted, and apart from
// the singular ones those where no maximum could be established; the iter
// map tells them apart.
TEST_F(MetaMapsTool, SummaryCountsTheSearchAndTheVoxelsWithoutAMaximum) {
  // One study's variance 1e-9 everywhere: the variances spread beyond 1e6,
  // where the search fits every voxel.
  vt::write_image(dir_.file("tiny"), vt::Form::Nii, vt::make_header(4, 3, 2), std::vector<double>(24, 1e-9));
  std::string tiny = table();
  tiny.replace(tiny.find("v0.nii"), 6, "tiny.nii");
  // Two studies without an effect anywhere leave four whose moderator has one
  // value: enough studies at every voxel, and a design singular among them.
  vt::write_image(dir_.file("none"), vt::Form::Gz, vt::make_header(4, 3, 2), std::vector<double>(24, NAN));
  std::string singular = table("age", {"40", "40", "40", "40", "50", "60"});
  for (const char *effect : {"e4.nii.gz", "e5.nii.gz"}) singular.replace(singular.find(effect), 9, "none.nii.gz");
  struct Case {
    const char *name;
    std::string table;
    std::vector<std::string> options;
    const char *counts, *searched;
    // The iter map at every voxel: positive, negative, negative but for NaN
    // results, or NaN.
    enum { kScored, kSearched, kNoMaximum, kNone } iter;
  } cases[] = {
      {"ordinary studies", table(), {}, "Voxels fitted: 24; with fewer than 3 studies: 0; singular: 0; no maximum: 0\n",
       nullptr, Case::kScored},
      {"one study of variance 1e-9", tiny, {}, "Voxels fitted: 24; with fewer than 3 studies: 0; singular: 0; no maximum: 0\n",
       "Voxels fitted by the safeguarded search: 24\n", Case::kSearched},
      {"a moderator whose square overflows", table("age", {"1e200", "2e200", "3e200", "4e200", "5e200", "6e200"}),
       {"--moderators", "age"}, "Voxels fitted: 0; with fewer than 4 studies: 0; singular: 0; no maximum: 24\n",
       "Voxels fitted by the safeguarded search: 0\n", Case::kNoMaximum},
      {"a moderator of one value where the studies count", singular, {"--moderators", "age"},
       "Voxels fitted: 0; with fewer than 4 studies: 0; singular: 24; no maximum: 0\n",
       "Voxels fitted by the safeguarded search: 0\n", Case::kNone},
  };
  for (const Case &c : cases) {
    for (const std::string &name : list_folder(out_)) unlink((out_ + "/" + name).c_str());
    vt::Child child = run(c.table, c.options);
    ASSERT_EQ(child.status, 0) << c.name << "\n" << child.out << child.err;
    EXPECT_NE(child.out.find(c.counts), std::string::npos) << c.name << ":\n" << child.out;
    if (c.searched != nullptr) EXPECT_NE(child.out.find(c.searched), std::string::npos) << c.name << ":\n" << child.out;
    nifti_1_header hdr;
    int n = 0;
    float *data[1];
    Zv_load_nifti_one_or_die(&hdr, &n, data, "%s", (out_ + "/m_iter.nii.gz").c_str());
    float *tau2[1];
    Zv_load_nifti_one_or_die(&hdr, &n, tau2, "%s", (out_ + "/m_tau2.nii.gz").c_str());
    ASSERT_EQ(n, 24) << c.name;
    for (int v = 0; v < n; v++) {
      float it = data[0][v];
      switch (c.iter) {
        case Case::kScored: EXPECT_GE(it, 1.0f) << c.name << ", voxel " << v; break;
        case Case::kSearched: EXPECT_LE(it, -1.0f) << c.name << ", voxel " << v; break;
        case Case::kNoMaximum:
          EXPECT_LE(it, -1.0f) << c.name << ", voxel " << v;
          EXPECT_TRUE(std::isnan(tau2[0][v])) << c.name << ", voxel " << v;
          break;
        case Case::kNone: EXPECT_TRUE(std::isnan(it)) << c.name << ", voxel " << v; break;
      }
    }
    free(data[0]);
    free(tau2[0]);
  }
}

// --report writes the cluster report of the intercept's z map with the maps;
// when the report cannot be written, neither are the maps, and the message
// names the report without the report's lines of probabilities.
TEST_F(MetaMapsTool, ReportJoinsTheMapsAllOrNothing) {
  vt::Child c = run(table(), {"--report", "0.5"});
  ASSERT_EQ(c.status, 0) << c.out << c.err;
  std::string page = vt::read_file(out_ + "/m_report.html");
  EXPECT_EQ(page.rfind("<!DOCTYPE html>", 0), 0u);
  EXPECT_EQ(page.substr(page.size() - 17), "\n</body>\n</html>\n");
  for (const char *part : {"<div id=\"positive-clusters\" class=\"clusters\">",
                           "<div id=\"negative-clusters\" class=\"clusters\">"})
    EXPECT_NE(page.find(part), std::string::npos) << part;
  EXPECT_NE(c.out.find("Report: " + out_ + "/m_report.html: "), std::string::npos) << c.out;
  EXPECT_EQ(c.out.find("1-p"), std::string::npos) << "the report's probability lines stay off the summary";
  EXPECT_EQ(list_folder(out_).size(), 18u) << "16 maps, the report and the record";
  size_t largest_map = 0;
  for (const std::string &name : list_folder(out_))
    if (name != "m_report.html" && name != "m_outputs.txt")
      largest_map = std::max(largest_map, vt::read_file(out_ + "/" + name).size());
  ASSERT_GT(page.size(), largest_map + 1000);
  for (const std::string &name : list_folder(out_)) unlink((out_ + "/" + name).c_str());

  vt::write_file(dir_.file("t.csv"), table());
  vt::Child limited =
      run_with_file_size_limit(largest_map + 1000, {dir_.file("t.csv"), out_ + "/m", "--report", "0.5"});
  EXPECT_EQ(limited.status, 1) << limited.out << limited.err;
  EXPECT_NE(limited.err.find("meta_maps: The report '" + out_ +
                             "/m_report.html' could not be written (File too large); no output was kept"),
            std::string::npos)
      << limited.err;
  EXPECT_EQ(limited.out.find("1-p"), std::string::npos) << limited.out;
  EXPECT_TRUE(list_folder(out_).empty()) << "left behind: " << list_folder(out_).size() << " files";
}

TEST_F(MetaMapsTool, HelpVersionAndWrongInvocations) {
  vt::Child help = vt::run_program({kTool, "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Usage: "), std::string::npos);
  EXPECT_NE(help.out.find("--moderators"), std::string::npos);
  EXPECT_NE(help.out.find("--report Z"), std::string::npos);
  vt::Child version = vt::run_program({kTool, "--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, std::string("meta_maps ") + Zv_version() + "\n");
  struct Case {
    const char *name;
    std::vector<std::string> argv;
  } cases[] = {{"no arguments", {kTool}},
               {"one argument", {kTool, "t.csv"}},
               {"three arguments", {kTool, "t.csv", "m", "x"}},
               {"unknown option", {kTool, "t.csv", "m", "--fast"}},
               {"option without value", {kTool, "t.csv", "m", "--threads"}},
               {"threads not a number", {kTool, "t.csv", "m", "--threads", "many"}},
               {"min studies zero", {kTool, "t.csv", "m", "--min-studies", "0"}},
               {"empty moderator name", {kTool, "t.csv", "m", "--moderators", "age,"}},
               {"empty factor name", {kTool, "t.csv", "m", "--moderators", "site", "--factors", ",site"}},
               {"unknown method", {kTool, "t.csv", "m", "--method", "reml"}},
               {"unknown test", {kTool, "t.csv", "m", "--test", "f"}},
               {"level 100", {kTool, "t.csv", "m", "--level", "100"}},
               {"level 0", {kTool, "t.csv", "m", "--level", "0"}},
               {"level not a number", {kTool, "t.csv", "m", "--level", "95%"}},
               {"unknown combination", {kTool, "t.csv", "m", "--combine", "tippett"}},
               {"a combination with a method", {kTool, "t.csv", "m", "--combine", "fisher", "--method", "DL"}},
               {"a combination with a test", {kTool, "t.csv", "m", "--combine", "fisher", "--test", "t"}},
               {"a combination with moderators", {kTool, "t.csv", "m", "--combine", "stouffer", "--moderators", "a"}}};
  for (const Case &c : cases) {
    vt::Child child = vt::run_program(c.argv);
    EXPECT_EQ(child.status, 2) << c.name;
    EXPECT_EQ(child.out, "") << c.name;
    EXPECT_NE(child.err, "") << c.name;
  }
  // A z threshold for the report must be a number above 0: the refusal
  // shows the usage, and nothing is read or written.
  for (const char *z : {"0", "-2", "3.1x", "", "nan", "inf", "1e999"}) {
    vt::Child child = run(table(), {"--report", z});
    EXPECT_EQ(child.status, 2) << "--report '" << z << "'";
    EXPECT_EQ(child.out, "") << z;
    EXPECT_NE(child.err.find(std::string("--report needs a z threshold greater than 0, not '") + z + "'"),
              std::string::npos)
        << child.err;
    EXPECT_NE(child.err.find("Usage: "), std::string::npos) << z;
    EXPECT_TRUE(list_folder(out_).empty()) << z;
  }
  vt::Child no_value = run(table(), {"--report"});
  EXPECT_EQ(no_value.status, 2);
  EXPECT_NE(no_value.err.find("Usage: "), std::string::npos);
}

// ---------------------------------------------------------------------------
// The tool's estimators, tests, inputs and combinations
// ---------------------------------------------------------------------------

std::vector<float> load_map(const std::string &path) {
  nifti_1_header hdr;
  int n = 0;
  float *data[1];
  Zv_load_nifti_one_or_die(&hdr, &n, data, "%s", path.c_str());
  std::vector<float> values(data[0], data[0] + n);
  free(data[0]);
  return values;
}

// The maps the library writes for the fixture's six studies (their images as
// volumes, moderator age = 30 + 3i) with the given options and input.
struct LibraryMaps {
  std::map<std::string, std::vector<float>> maps;
};

LibraryMaps library_fit(const std::string &folder, const char *first, const char *second, int p,
                        const Zv_meta_options &options) {
  const int n = 24, k = 6;
  std::vector<std::vector<float>> a, b;
  for (int i = 0; i < k; i++) {
    a.push_back(load_map(folder + "/" + first + std::to_string(i) + ".nii.gz"));
    if (second != nullptr) b.push_back(load_map(folder + "/" + second + std::to_string(i) + ".nii"));
  }
  std::vector<const float *> firsts, seconds;
  for (int i = 0; i < k; i++) {
    firsts.push_back(a[static_cast<size_t>(i)].data());
    if (second != nullptr) seconds.push_back(b[static_cast<size_t>(i)].data());
  }
  std::vector<double> design;
  for (int i = 0; i < k; i++) {
    design.push_back(1.0);
    if (p > 1) design.push_back(30 + 3 * i);
  }
  LibraryMaps l;
  for (const char *name : {"tau2", "q", "k", "iter", "qp", "i2", "h2", "qm", "qmp", "df", "pi_lb", "pi_ub"})
    l.maps[name].assign(n, NAN);
  std::vector<float *> per[6];
  const char *const per_names[6] = {"beta", "se", "stat", "p", "ci_lb", "ci_ub"};
  for (int m = 0; m < 6; m++)
    for (int j = 0; j < p; j++) {
      std::vector<float> &map = l.maps[per_names[m] + std::to_string(j)];
      map.assign(n, NAN);
      per[m].push_back(map.data());
    }
  auto at = [&l](const char *name) { return l.maps[name].data(); };
  Zv_meta_maps_out out{at("tau2"), at("q"),   at("k"),   per[0].data(), per[1].data(), per[2].data(),
                       per[3].data(), at("iter"), at("qp"), at("i2"), at("h2"), at("qm"), at("qmp"), at("df"),
                       per[4].data(), per[5].data(), at("pi_lb"), at("pi_ub")};
  char why[256];
  EXPECT_EQ(Zv_meta_maps_fit(&out, n, k, firsts.data(), second != nullptr ? seconds.data() : nullptr, p,
                             design.data(), &options, why, sizeof why),
            n)
      << why;
  return l;
}

// Every method and test writes the maps it has (the statistic t<j> with the
// t tests, with a df map; qm and qmp with moderators, the prediction interval
// without them and but for EE), holding what the library computes, and the
// summary says which.
TEST_F(MetaMapsTool, EachMethodAndTestWritesItsMapsAsTheLibraryComputesThem) {
  struct Case {
    const char *method, *test, *level;
    bool moderator;
    std::vector<std::string> maps;
  } cases[] = {
      {"REML", "z", "95", false,
       {"tau2", "q", "qp", "k", "i2", "h2", "beta0", "se0", "z0", "p0", "ci_lb0", "ci_ub0", "pi_lb", "pi_ub",
        "iter"}},
      {"DL", "t", "90", true,
       {"tau2", "q", "qp", "k", "i2", "h2", "qm", "qmp", "df", "beta0", "se0", "t0", "p0", "ci_lb0", "ci_ub0",
        "beta1", "se1", "t1", "p1", "ci_lb1", "ci_ub1", "iter"}},
      {"EE", "knha", "99", false,
       {"tau2", "q", "qp", "k", "i2", "h2", "df", "beta0", "se0", "t0", "p0", "ci_lb0", "ci_ub0", "iter"}},
      {"FE", "z", "95", false,
       {"tau2", "q", "qp", "k", "i2", "h2", "beta0", "se0", "z0", "p0", "ci_lb0", "ci_ub0", "iter"}},
      {"PM", "knha", "95", true,
       {"tau2", "q", "qp", "k", "i2", "h2", "qm", "qmp", "df", "beta0", "se0", "t0", "p0", "ci_lb0", "ci_ub0",
        "beta1", "se1", "t1", "p1", "ci_lb1", "ci_ub1", "iter"}},
      {"ML", "t", "80", false,
       {"tau2", "q", "qp", "k", "i2", "h2", "df", "beta0", "se0", "t0", "p0", "ci_lb0", "ci_ub0", "pi_lb",
        "pi_ub", "iter"}},
  };
  for (const Case &c : cases) {
    const std::string name = std::string(c.method) + ", " + c.test + ", level " + c.level;
    for (const std::string &file : list_folder(out_)) unlink((out_ + "/" + file).c_str());
    std::vector<std::string> options = {"--method", c.method, "--test", c.test, "--level", c.level};
    if (c.moderator) options.insert(options.end(), {"--moderators", "age"});
    vt::Child child = run(table(), options);
    ASSERT_EQ(child.status, 0) << name << "\n" << child.out << child.err;
    const char *shown = strcmp(c.method, "FE") == 0 ? "EE" : c.method;
    EXPECT_NE(child.out.find(std::string("Method: ") + shown + "; test: " + c.test + "; level: " + c.level + "%\n"),
              std::string::npos)
        << name << ":\n" << child.out;
    std::vector<std::string> files = list_folder(out_), expected;
    for (const std::string &map : c.maps) expected.push_back("m_" + map + ".nii.gz");
    for (int j = 0; j < (c.moderator ? 2 : 1); j++) expected.push_back("m_pfdr" + std::to_string(j) + ".nii.gz");
    expected.push_back("m_outputs.txt");
    std::sort(files.begin(), files.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(files, expected) << name;

    Zv_meta_options o;
    o.method = static_cast<Zv_meta_method>(Zv_meta_method_parse(c.method));
    o.test = static_cast<Zv_meta_test>(Zv_meta_test_parse(c.test));
    o.level = strtod(c.level, nullptr);
    o.threads = 1;
    LibraryMaps library = library_fit(dir_.path(), "e", "v", c.moderator ? 2 : 1, o);
    for (const std::string &map : c.maps) {
      std::string key = map;
      if (map[0] == 't' && isdigit(static_cast<unsigned char>(map[1]))) key = "stat" + map.substr(1);
      if (map[0] == 'z' && isdigit(static_cast<unsigned char>(map[1]))) key = "stat" + map.substr(1);
      ASSERT_TRUE(library.maps.count(key)) << map;
      std::vector<float> written = load_map(out_ + "/m_" + map + ".nii.gz");
      EXPECT_EQ(0, memcmp(written.data(), library.maps[key].data(), sizeof(float) * written.size()))
          << name << ": " << map << " differs from the library's";
    }
    // The df map is k - p, and the intervals are the estimate -+ the
    // quantile at the level times the standard error.
    std::vector<float> beta0 = load_map(out_ + "/m_beta0.nii.gz"), se0 = load_map(out_ + "/m_se0.nii.gz"),
                       lb0 = load_map(out_ + "/m_ci_lb0.nii.gz"), k = load_map(out_ + "/m_k.nii.gz");
    const int p = c.moderator ? 2 : 1;
    const double alpha = 1.0 - strtod(c.level, nullptr) / 100.0;
    for (size_t v = 0; v < k.size(); v++) {
      const double df = k[v] - p;
      const double quantile = strcmp(c.test, "z") == 0 ? -Zv_qz(alpha / 2) : -Zv_qt(alpha / 2, df);
      EXPECT_NEAR(lb0[v], beta0[v] - quantile * se0[v], 1e-5 * (std::fabs(beta0[v]) + se0[v])) << name;
      if (strcmp(c.test, "z") != 0) EXPECT_EQ(load_map(out_ + "/m_df.nii.gz")[v], df) << name;
    }
  }
}

// t images with one or two groups' sizes, and effects with standard errors,
// are fitted as the library fits those inputs.
TEST_F(MetaMapsTool, TImagesAndStandardErrorsAreFittedAsTheLibraryFitsThem) {
  // The effect images serve as t images; se images are the square roots of
  // the variances.
  nifti_1_header h = vt::make_header(4, 3, 2);
  for (int i = 0; i < 6; i++) {
    std::vector<float> v = load_map(dir_.file("v" + std::to_string(i) + ".nii"));
    std::vector<double> se(v.begin(), v.end());
    for (double &x : se) x = std::sqrt(x);
    vt::write_image(dir_.file("s" + std::to_string(i)), vt::Form::Nii, h, se);
  }
  const double n[6] = {12, 20, 9, 40, 15, 33}, n2[6] = {10, 22, 9, 35, 14, 30};
  struct Case {
    const char *name;
    std::string columns;  // after study
    Zv_meta_input input;
    const char *second;
  } cases[] = {{"t of one group", "t,n", ZV_META_T_ONE_GROUP, nullptr},
               {"t of two groups", "t,n1,n2", ZV_META_T_TWO_GROUPS, nullptr},
               {"effects and standard errors", "effect,se", ZV_META_EFFECT_SE, "s"}};
  for (const Case &c : cases) {
    std::string t = "study," + c.columns + "\n";
    for (int i = 0; i < 6; i++) {
      std::string row = "s" + std::to_string(i) + ",e" + std::to_string(i) + ".nii.gz,";
      if (c.input == ZV_META_EFFECT_SE)
        row += "s" + std::to_string(i) + ".nii";
      else
        row += std::to_string(static_cast<int>(n[i])) +
               (c.input == ZV_META_T_TWO_GROUPS ? "," + std::to_string(static_cast<int>(n2[i])) : "");
      t += row + "\n";
    }
    for (const std::string &file : list_folder(out_)) unlink((out_ + "/" + file).c_str());
    vt::Child child = run(t, {"--method", "HE"});
    ASSERT_EQ(child.status, 0) << c.name << "\n" << child.out << child.err;
    Zv_meta_options o;
    o.method = ZV_META_HE;
    o.input = c.input;
    o.n = n;
    o.n1 = n;
    o.n2 = n2;
    o.threads = 1;
    LibraryMaps library = library_fit(dir_.path(), "e", c.second, 1, o);
    for (const char *map : {"tau2", "beta0", "se0", "i2", "pi_lb"}) {
      std::vector<float> written = load_map(out_ + "/m_" + map + ".nii.gz");
      EXPECT_EQ(0, memcmp(written.data(), library.maps[map].data(), sizeof(float) * written.size()))
          << c.name << ": " << map;
    }
    EXPECT_NE(child.out.find("Input: "), std::string::npos) << child.out;
  }
}

// z images are combined: Stouffer's z (weighted by sqrt(n) where the table
// has n) and Fisher's p, against their formulas computed here.
TEST_F(MetaMapsTool, ZImagesAreCombinedByStoufferOrFisher) {
  const double n[6] = {16, 25, 9, 36, 4, 49};
  struct Case {
    const char *name, *method;
    bool sizes;
  } cases[] = {{"Stouffer", "stouffer", false}, {"Stouffer weighted by sqrt(n)", "stouffer", true},
               {"Fisher", "fisher", false}, {"Fisher with sizes, which it does not use", "fisher", true}};
  std::vector<std::vector<float>> z;
  for (int i = 0; i < 6; i++) z.push_back(load_map(dir_.file("e" + std::to_string(i) + ".nii.gz")));
  for (const Case &c : cases) {
    std::string t = c.sizes ? "study,z,n\n" : "study,z\n";
    for (int i = 0; i < 6; i++)
      t += "s" + std::to_string(i) + ",e" + std::to_string(i) + ".nii.gz" +
           (c.sizes ? "," + std::to_string(static_cast<int>(n[i])) : "") + "\n";
    for (const std::string &file : list_folder(out_)) unlink((out_ + "/" + file).c_str());
    vt::Child child = run(t, {"--combine", c.method});
    ASSERT_EQ(child.status, 0) << c.name << "\n" << child.out << child.err;
    std::vector<std::string> files = list_folder(out_);
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, std::vector<std::string>(
                         {"m_k.nii.gz", "m_outputs.txt", "m_p.nii.gz", "m_pfdr.nii.gz", "m_z.nii.gz"}))
        << c.name;
    EXPECT_NE(child.out.find("Voxels combined: 24; with fewer than 3 studies: 0\n"), std::string::npos) << child.out;
    std::vector<float> zc = load_map(out_ + "/m_z.nii.gz"), pc = load_map(out_ + "/m_p.nii.gz");
    for (size_t v = 0; v < zc.size(); v++) {
      if (strcmp(c.method, "stouffer") == 0) {
        double sum = 0.0, squares = 0.0;
        for (int i = 0; i < 6; i++) {
          double w = c.sizes ? std::sqrt(n[i]) : 1.0;
          sum += w * z[static_cast<size_t>(i)][v];
          squares += w * w;
        }
        double expected = sum / std::sqrt(squares);
        EXPECT_NEAR(zc[v], expected, 1e-6 * std::fabs(expected) + 1e-7) << c.name << ", voxel " << v;
        EXPECT_NEAR(pc[v], 0.5 * std::erfc(expected / std::sqrt(2.0)), 1e-6 * pc[v]) << c.name;
      } else {
        // chi^2 = -2 sum log p_i with 2k = 12 df, whose upper tail is
        // exp(-x/2) sum_{j<6} (x/2)^j / j!.
        double chi2 = 0.0;
        for (int i = 0; i < 6; i++) chi2 -= 2.0 * std::log(0.5 * std::erfc(z[static_cast<size_t>(i)][v] / std::sqrt(2.0)));
        double term = 1.0, sum = 0.0;
        for (int j = 0; j < 6; j++) {
          sum += term;
          term *= chi2 / 2.0 / (j + 1);
        }
        double p = std::exp(-chi2 / 2.0) * sum;
        EXPECT_NEAR(pc[v], p, 1e-6 * p) << c.name << ", voxel " << v;
        EXPECT_NEAR(0.5 * std::erfc(zc[v] / std::sqrt(2.0)), p, 1e-5 * p) << c.name << ": z is the z of p";
      }
    }
    // pfdr: Benjamini and Hochberg's adjustment of the combined p, the
    // smallest p_(j) m / j over the ranks j at or above each p's, at most 1.
    std::vector<float> fdr = load_map(out_ + "/m_pfdr.nii.gz");
    const double m = static_cast<double>(pc.size());
    for (size_t v = 0; v < pc.size(); v++) {
      double expected = 1.0;
      for (size_t u = 0; u < pc.size(); u++) {
        if (pc[u] < pc[v]) continue;
        double rank = 0;
        for (float q : pc) rank += q <= pc[u];
        expected = std::min(expected, static_cast<double>(pc[u]) * m / rank);
      }
      EXPECT_NEAR(fdr[v], expected, 1e-6 * expected) << c.name << ": pfdr at voxel " << v;
    }
  }
}

TEST_F(MetaMapsTool, StudiesLeftOutForAMissingModeratorAreCountedInTheSummary) {
  vt::Child child = run(table("age", {"30", "NA", "36", "", "42", "45"}), {"--moderators", "age"});
  ASSERT_EQ(child.status, 0) << child.out << child.err;
  EXPECT_NE(child.out.find("Studies: 4 (" + dir_.file("t.csv") + "); left out for a missing moderator or sample "
                           "size: 2\n"),
            std::string::npos)
      << child.out;
  for (float k : load_map(out_ + "/m_k.nii.gz")) EXPECT_EQ(k, 4.0f);
}

TEST_F(MetaMapsTool, AFactorIsCodedByItsLevels) {
  // site: A, B, A, C, B, C (reference A); its two indicators are moderators.
  vt::Child child = run(table("site", {"A", "B", "A", "C", "B", "C"}), {"--moderators", "site", "--factors", "site"});
  ASSERT_EQ(child.status, 0) << child.out << child.err;
  EXPECT_NE(child.out.find("Moderators: siteB, siteC (3 coefficients with the intercept)\n"), std::string::npos)
      << child.out;
  // With the reference's mean as the intercept: the fit equals that of the
  // indicators given as numeric moderators.
  std::string numbers = "study,effect,variance,b,c\n";
  const char *b[] = {"0", "1", "0", "0", "1", "0"}, *c[] = {"0", "0", "0", "1", "0", "1"};
  for (int i = 0; i < 6; i++)
    numbers += "s" + std::to_string(i) + ",e" + std::to_string(i) + ".nii.gz,v" + std::to_string(i) + ".nii," + b[i] +
               "," + c[i] + "\n";
  vt::TempDir other;
  vt::write_file(dir_.file("numbers.csv"), numbers);
  vt::Child by_numbers = vt::run_program({kTool, dir_.file("numbers.csv"), other.file("m"), "--moderators", "b,c"});
  ASSERT_EQ(by_numbers.status, 0) << by_numbers.out;
  for (const char *map : {"tau2", "beta0", "beta1", "beta2", "qm", "qmp"})
    EXPECT_EQ(load_map(out_ + "/m_" + map + ".nii.gz"), load_map(other.file(std::string("m_") + map + ".nii.gz")))
        << map;
}

// The published BCG vaccine example of metafor's documentation: 13 trials of
// the BCG vaccine against tuberculosis (Colditz et al., JAMA 1994, 271:698;
// the data of metadat's dat.bcg): vaccinated and control groups' cases and
// non-cases, and the absolute latitude of each trial. Log risk ratios and
// their variances as escalc(measure = "RR") gives them, as one-voxel images.
// The expected values are metafor 3.8-1's rma(yi, vi) and rma(yi, vi, mods =
// ~ ablat) with REML at a threshold of 1e-14 (the documentation prints
// tau2 0.3132, estimate -0.7145 (SE 0.1798); tau2 0.0764, intercept 0.2515,
// slope -0.0291 from scoring stopped at its default threshold of 1e-5, whose
// tau2 with the moderator, 0.076355, lies 7e-6 from the maximum at 0.076348);
// float32 images hold the inputs to 6e-8.
TEST(MetaMapsBcg, ThePublishedExampleGivesMetaforsEstimates) {
  const double trials[13][5] = {
      {4, 119, 11, 128, 44},        {6, 300, 29, 274, 55},       {3, 228, 11, 209, 42},
      {62, 13536, 248, 12619, 52},  {33, 5036, 47, 5761, 13},    {180, 1361, 372, 1079, 44},
      {8, 2537, 10, 619, 19},       {505, 87886, 499, 87892, 13}, {29, 7470, 45, 7232, 27},
      {17, 1699, 65, 1600, 42},     {186, 50448, 141, 27197, 18}, {5, 2493, 3, 2338, 33},
      {27, 16886, 29, 17825, 33}};
  vt::TempDir dir;
  const nifti_1_header one = vt::make_header(1, 1, 1);
  std::string table = "trial,effect,variance,ablat\n";
  for (int i = 0; i < 13; i++) {
    const double *t = trials[i];
    double yi = std::log(t[0] / (t[0] + t[1])) - std::log(t[2] / (t[2] + t[3]));
    double vi = 1.0 / t[0] - 1.0 / (t[0] + t[1]) + 1.0 / t[2] - 1.0 / (t[2] + t[3]);
    const std::string name = std::to_string(i + 1);
    vt::write_image(dir.file("y" + name), vt::Form::Gz, one, {yi});
    vt::write_image(dir.file("v" + name), vt::Form::Gz, one, {vi});
    table += name + ",y" + name + ".nii.gz,v" + name + ".nii.gz," + std::to_string(static_cast<int>(t[4])) + "\n";
  }
  vt::write_file(dir.file("bcg.csv"), table);
  struct Case {
    const char *name;
    std::vector<std::string> options;
    std::vector<std::pair<const char *, double>> expected;
  } cases[] = {
      {"without the moderator",
       {},
       {{"tau2", 0.31324325813648085}, {"beta0", -0.71453234215813943}, {"se0", 0.17978151610520574}}},
      {"with absolute latitude",
       {"--moderators", "ablat"},
       {{"tau2", 0.0763479639552027},
        {"beta0", 0.25146821000737041},
        {"beta1", -0.029101725011649655},
        {"se0", 0.2490953966167648},
        {"se1", 0.0071953272209045113},
        {"qm", 16.358232147164536}}},
  };
  for (const Case &c : cases) {
    std::vector<std::string> argv = {kTool, dir.file("bcg.csv"), dir.file("m")};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    vt::Child child = vt::run_program(argv);
    ASSERT_EQ(child.status, 0) << c.name << "\n" << child.out << child.err;
    for (const auto &e : c.expected) {
      float ours = load_map(dir.file(std::string("m_") + e.first + ".nii.gz"))[0];
      EXPECT_NEAR(ours, e.second, 1e-5 * std::fabs(e.second)) << c.name << ": " << e.first;
    }
  }
}

}  // namespace
