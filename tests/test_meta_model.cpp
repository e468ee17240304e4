// The model fitted at every voxel (vovId_meta_model.cpp) through
// Zv_meta_maps_fit and Zv_meta_combine: every estimator of tau2, every test
// and every map against R's metafor on one table of voxels; the likelihood
// estimators at their maximum and the Paule-Mandel and empirical Bayes
// estimators at their root on hard data; t statistics against escalc; z
// combinations against SciPy; the published BCG vaccine example through the
// meta_maps tool.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "reml_reference.h"
#include "support.h"

namespace {

const char kRscript[] = "/usr/bin/Rscript";
const char kPython[] = "/usr/bin/python3";

using vt::Lcg;

// Runs an R script; its standard output, or the reason to skip in *skip.
std::string run_r(const std::string &script, std::string *skip) {
  if (access(kRscript, X_OK) != 0) {
    *skip = std::string(kRscript) + " is not installed (Debian package r-base-core)";
    return "";
  }
  vt::TempDir dir;
  vt::write_file(dir.file("script.R"), script);
  vt::Child r = vt::run_program({kRscript, "--vanilla", dir.file("script.R")});
  if (r.status != 0 && r.err.find("there is no package called") != std::string::npos) {
    *skip = "the R package metafor is not installed (Debian package r-cran-metafor)";
    return "";
  }
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

// The numbers of each line of a text, "NA" read as NaN.
std::vector<std::vector<double>> lines_of_numbers(const std::string &text) {
  std::vector<std::vector<double>> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::vector<double> numbers;
    std::string word;
    while (words >> word) numbers.push_back(word == "NA" ? NAN : strtod(word.c_str(), nullptr));
    if (!numbers.empty()) lines.push_back(numbers);
  }
  return lines;
}

// ---------------------------------------------------------------------------
// Calling the maps on a set of voxels
// ---------------------------------------------------------------------------

// Studies x voxels of first and second images (float, as images hold them),
// and a studies x columns design.
struct Voxels {
  int studies, columns;
  std::vector<std::vector<float>> first, second;
  std::vector<double> design;
  Voxels(int k, int p) : studies(k), columns(p), first(static_cast<size_t>(k)), second(first) {
    design.assign(static_cast<size_t>(k * p), 1.0);
  }
  int voxels() const { return static_cast<int>(first[0].size()); }
  double x(int i, int j) const { return design[static_cast<size_t>(i * columns + j)]; }
};

// Every map of a fit.
struct Maps {
  std::vector<float> tau2, q, k, iter, qp, i2, h2, qm, qmp, df, pi_lb, pi_ub;
  std::vector<std::vector<float>> beta, se, z, p, ci_lb, ci_ub;
  int fitted = 0;
  std::string why;
};

Maps fit(const Voxels &d, const Zv_meta_options &options) {
  Maps m;
  const size_t n = static_cast<size_t>(d.voxels()), p = static_cast<size_t>(d.columns);
  std::vector<float> blank(n, -7.0f);
  for (std::vector<float> *map : {&m.tau2, &m.q, &m.k, &m.iter, &m.qp, &m.i2, &m.h2, &m.qm, &m.qmp, &m.df, &m.pi_lb,
                                  &m.pi_ub})
    *map = blank;
  for (std::vector<std::vector<float>> *maps : {&m.beta, &m.se, &m.z, &m.p, &m.ci_lb, &m.ci_ub})
    maps->assign(p, blank);
  auto pointers = [](std::vector<std::vector<float>> &maps) {
    std::vector<float *> list;
    for (std::vector<float> &map : maps) list.push_back(map.data());
    return list;
  };
  std::vector<float *> beta = pointers(m.beta), se = pointers(m.se), z = pointers(m.z), pv = pointers(m.p),
                       lb = pointers(m.ci_lb), ub = pointers(m.ci_ub);
  Zv_meta_maps_out out{m.tau2.data(), m.q.data(),   m.k.data(),   beta.data(), se.data(),     z.data(),
                       pv.data(),     m.iter.data(), m.qp.data(),  m.i2.data(), m.h2.data(),   m.qm.data(),
                       m.qmp.data(),  m.df.data(),   lb.data(),    ub.data(),   m.pi_lb.data(), m.pi_ub.data()};
  std::vector<const float *> first, second;
  for (int i = 0; i < d.studies; i++) {
    first.push_back(d.first[static_cast<size_t>(i)].data());
    second.push_back(d.second[static_cast<size_t>(i)].data());
  }
  char why[512] = "";
  m.fitted = Zv_meta_maps_fit(&out, d.voxels(), d.studies, first.data(), second.data(), d.columns, d.design.data(),
                              &options, why, sizeof why);
  m.why = why;
  return m;
}

// ---------------------------------------------------------------------------
// The table of voxels: every method x test x moderators (0, 1, 2)
// ---------------------------------------------------------------------------

constexpr int kStudies = 12;
const double kAges[kStudies] = {41, 45, 52, 39, 60, 45, 48, 23, 62, 30, 55, 36};
const double kDoses[kStudies] = {1.0, 2.5, 0.5, 3.0, 1.5, 2.0, 0.8, 2.2, 1.1, 2.9, 0.3, 1.7};

struct VoxelCase {
  const char *name;
  double tau2;                  // between-study variance of the data
  double noise;                 // scale of the sampling error drawn, relative to sqrt(v)
  int present;                  // studies present (the first ones); 0: all; -p: p + 2 of them
  std::vector<int> missing;     // studies missing besides
  double v_low, v_high;         // sampling variances, log-uniform between these
  bool one_precise;             // the first study's variance 1e-4 of the lowest
};

const std::vector<VoxelCase> &voxel_cases() {
  static const std::vector<VoxelCase> kCases = {
      {"moderate heterogeneity", 0.05, 1.0, 0, {}, 0.05, 0.3, false},
      {"tau2 = 0: the effects closer than their variances say", 0.0, 0.2, 0, {}, 0.05, 0.3, false},
      {"tau2 huge", 300.0, 1.0, 0, {}, 0.05, 0.3, false},
      {"k = p + 2", 0.1, 1.0, -1, {}, 0.05, 0.3, false},
      {"variances spanning six decades", 0.5, 1.0, 0, {}, 1e-4, 1e2, false},
      {"missing studies", 0.08, 1.0, 0, {2, 5, 9}, 0.02, 0.4, false},
      {"one study far more precise", 0.1, 1.0, 0, {}, 0.05, 0.3, true},
  };
  return kCases;
}

// The voxels of the cases for a model of p columns (the intercept, then the
// first p - 1 of age and dose), drawn with coefficients 0.3, 0.01, -0.1.
Voxels table_voxels(int p) {
  Voxels d(kStudies, p);
  for (int i = 0; i < kStudies; i++) {
    if (p > 1) d.design[static_cast<size_t>(i * p + 1)] = kAges[i];
    if (p > 2) d.design[static_cast<size_t>(i * p + 2)] = kDoses[i];
  }
  Lcg r(97 + static_cast<unsigned long long>(p));
  for (const VoxelCase &c : voxel_cases()) {
    const int present = c.present == 0 ? kStudies : c.present < 0 ? p + 2 : c.present;
    for (int i = 0; i < kStudies; i++) {
      double v = c.v_low * std::pow(c.v_high / c.v_low, r.uniform());
      if (c.one_precise && i == 0) v = 1e-4 * c.v_low;
      double mean = 0.3 + (p > 1 ? 0.01 * (kAges[i] - 45.0) : 0.0) + (p > 2 ? -0.1 * kDoses[i] : 0.0);
      double y = mean + std::sqrt(c.tau2) * r.normal() + c.noise * std::sqrt(v) * r.normal();
      bool missing = i >= present || std::find(c.missing.begin(), c.missing.end(), i) != c.missing.end();
      d.first[static_cast<size_t>(i)].push_back(missing ? NAN : static_cast<float>(y));
      d.second[static_cast<size_t>(i)].push_back(static_cast<float>(v));
    }
  }
  return d;
}

const char *const kMethods[] = {"EE", "DL", "HE", "HS", "SJ", "PM", "EB", "ML", "REML"};
const char *const kTests[] = {"z", "t", "knha"};

// What metafor gives for one voxel: tau2, then per coefficient beta, se,
// statistic, p, ci.lb, ci.ub, then I2, H2, QE, QEp, QM, QMp, pi.lb, pi.ub
// (NA where the model has none); a line "NA" where rma fails.
std::string metafor_line_script(const Voxels &d, int voxel, const char *method, const char *test) {
  std::vector<double> y, v, age, dose;
  for (int i = 0; i < d.studies; i++) {
    float e = d.first[static_cast<size_t>(i)][static_cast<size_t>(voxel)];
    if (!std::isfinite(e)) continue;
    y.push_back(e);
    v.push_back(d.second[static_cast<size_t>(i)][static_cast<size_t>(voxel)]);
    if (d.columns > 1) age.push_back(d.x(i, 1));
    if (d.columns > 2) dose.push_back(d.x(i, 2));
  }
  std::string mods = d.columns == 1 ? "" : d.columns == 2 ? ", mods = ~ a" : ", mods = ~ a + b";
  return "a <- " + vt::r_vector(age.empty() ? std::vector<double>{0} : age) +
         "; b <- " + vt::r_vector(dose.empty() ? std::vector<double>{0} : dose) + "\n" +
         "one(" + vt::r_vector(y) + ", " + vt::r_vector(v) + ", function(y, v) rma(y, v" + mods + ", method = '" +
         method + "', test = '" + test + "', control = ctl))\n";
}

const char kMetaforPrelude[] =
    "suppressMessages(library(metafor))\n"
    "ctl <- list(threshold = 1e-13, tol = 1e-13, maxiter = 1000)\n"
    "one <- function(y, v, f) {\n"
    "  r <- tryCatch(suppressWarnings(f(y, v)), error = function(e) NULL)\n"
    "  if (is.null(r)) { cat('NA\\n'); return(invisible()) }\n"
    "  per <- as.vector(rbind(as.vector(r$beta), r$se, r$zval, r$pval, r$ci.lb, r$ci.ub))\n"
    "  s <- predict(r)\n"
    "  pi <- if (length(r$beta) == 1 && !is.null(s$pi.lb)) c(s$pi.lb, s$pi.ub) else c(NA, NA)\n"
    "  qm <- if (length(r$beta) > 1) c(r$QM, r$QMp) else c(NA, NA)\n"
    "  cat(sprintf('%.17g', c(r$tau2, per, r$I2, r$H2, r$QE, r$QEp, qm, pi)), '\\n')\n"
    "}\n";

// ours agrees with theirs within `relative`, or within `floor` where the
// value is that small; the largest relative difference seen is kept.
struct Agreement {
  double worst = 0.0;
  std::string where;
  bool close(double ours, double theirs, double relative, double floor, const std::string &what) {
    if (std::isnan(theirs) || std::isnan(ours)) {
      EXPECT_TRUE(std::isnan(theirs) && std::isnan(ours)) << what << ": ours " << ours << ", metafor " << theirs;
      return std::isnan(theirs) && std::isnan(ours);
    }
    if (std::isinf(theirs) || std::isinf(ours)) {
      EXPECT_EQ(ours, theirs) << what;
      return ours == theirs;
    }
    double scale = std::max(std::fabs(theirs), floor), difference = std::fabs(ours - theirs) / scale;
    if (difference > worst) {
      worst = difference;
      where = what;
    }
    EXPECT_LE(difference, relative) << what << ": ours " << ours << ", metafor " << theirs;
    return difference <= relative;
  }
};

TEST(MetaModelExactness, EveryMethodTestAndModeratorCountAgreesWithMetafor) {
  struct Run {
    int p;
    const char *method, *test;
    Voxels d;
    Maps m;
  };
  std::vector<Run> runs;
  std::string script = kMetaforPrelude;
  for (int p = 1; p <= 3; p++) {
    Voxels d = table_voxels(p);
    for (const char *method : kMethods)
      for (const char *test : kTests) {
        Zv_meta_options o;
        o.method = static_cast<Zv_meta_method>(Zv_meta_method_parse(method));
        o.test = static_cast<Zv_meta_test>(Zv_meta_test_parse(test));
        o.threads = 1;
        runs.push_back({p, method, test, d, fit(d, o)});
        for (int v = 0; v < d.voxels(); v++) script += metafor_line_script(d, v, method, test);
      }
  }
  std::string skip;
  std::string text = run_r(script, &skip);
  if (!skip.empty()) GTEST_SKIP() << skip;
  std::vector<std::vector<double>> lines = lines_of_numbers(text);
  ASSERT_EQ(lines.size(), runs.size() * voxel_cases().size()) << text;
  // Each method's largest relative difference, in tau2 and in the other
  // outputs, for the record.
  std::vector<Agreement> per_method(sizeof kMethods / sizeof kMethods[0]), per_method_tau2(per_method.size());
  size_t line = 0;
  for (Run &run : runs) {
    const int p = run.p;
    ASSERT_EQ(run.m.fitted, static_cast<int>(voxel_cases().size())) << run.method << " " << run.test << ": " << run.m.why;
    Agreement &agree = per_method[static_cast<size_t>(Zv_meta_method_parse(run.method))];
    Agreement &agree_tau2 = per_method_tau2[static_cast<size_t>(Zv_meta_method_parse(run.method))];
    for (size_t v = 0; v < voxel_cases().size(); v++, line++) {
      const std::vector<double> &theirs = lines[line];
      std::string where = std::string(run.method) + ", test " + run.test + ", " + std::to_string(p - 1) +
                          " moderators, " + voxel_cases()[v].name;
      if (theirs.size() == 1) {
        // metafor found no estimate: ours must be the likelihood's maximum.
        EXPECT_TRUE(strcmp(run.method, "ML") == 0 || strcmp(run.method, "REML") == 0) << where << ": metafor failed";
        continue;
      }
      ASSERT_EQ(theirs.size(), static_cast<size_t>(1 + 6 * p + 8)) << where;
      const Maps &m = run.m;
      // Outputs are float32: 1e-6 relative holds with room; values that are
      // zero in theory (tau2 at the boundary, I^2 then) sit within the
      // estimators' stopping rules of it.
      const double rel = 1e-6;
      // tau2 = 0 in theory at the boundary: both estimates sit within their
      // stopping rules of it, 1e-13 or so (1e-12 allowed).
      agree_tau2.close(m.tau2[v], theirs[0], rel, 1e-6, where + ": tau2");
      const bool t_test = strcmp(run.test, "z") != 0;
      int k = 0;
      for (int i = 0; i < kStudies; i++) k += std::isfinite(run.d.first[static_cast<size_t>(i)][v]);
      EXPECT_EQ(m.k[v], k) << where;
      if (t_test)
        EXPECT_EQ(m.df[v], k - p) << where;
      else
        EXPECT_TRUE(std::isinf(m.df[v])) << where;
      for (int j = 0; j < p; j++) {
        const double *c = &theirs[static_cast<size_t>(1 + 6 * j)];
        std::string J = std::to_string(j);
        double se = c[1];
        agree.close(m.beta[j][v], c[0], rel, 1e-6 * se, where + ": beta" + J);
        agree.close(m.se[j][v], c[1], rel, 0.0, where + ": se" + J);
        agree.close(m.z[j][v], c[2], rel, 1e-6, where + ": statistic" + J);
        agree.close(m.p[j][v], c[3], rel, 1e-35, where + ": p" + J);
        agree.close(m.ci_lb[j][v], c[4], rel, 1e-6 * se, where + ": ci_lb" + J);
        agree.close(m.ci_ub[j][v], c[5], rel, 1e-6 * se, where + ": ci_ub" + J);
      }
      const double *h = &theirs[static_cast<size_t>(1 + 6 * p)];
      agree.close(m.i2[v], h[0], rel, 1e-3, where + ": I2");
      agree.close(m.h2[v], h[1], rel, 0.0, where + ": H2");
      agree.close(m.q[v], h[2], rel, 0.0, where + ": QE");
      agree.close(m.qp[v], h[3], rel, 1e-35, where + ": QEp");
      agree.close(m.qm[v], h[4], rel, 0.0, where + ": QM");
      agree.close(m.qmp[v], h[5], rel, 1e-35, where + ": QMp");
      agree.close(m.pi_lb[v], h[6], rel, 1e-6, where + ": pi_lb");
      agree.close(m.pi_ub[v], h[7], rel, 1e-6, where + ": pi_ub");
      EXPECT_TRUE(std::isfinite(m.iter[v])) << where;
    }
  }
  for (size_t method = 0; method < per_method.size(); method++)
    std::printf("%-4s largest relative difference from metafor: tau2 %.3g (%s); other outputs %.3g (%s)\n",
                kMethods[method], per_method_tau2[method].worst, per_method_tau2[method].where.c_str(),
                per_method[method].worst, per_method[method].where.c_str());
}

// ---------------------------------------------------------------------------
// The iterative estimators on hard data: one study far more precise than the
// rest, variance ratios up to 1e12, scoring that swings. ML must be at the
// maximum of its likelihood that the tests' own maximiser finds (a grid and
// golden sections in quadruple precision, the boundary compared); PM and EB
// at the root of Q(tau2) = k - p that Q in quadruple precision brackets, or
// at 0 where Q(0) is below k - p.
// ---------------------------------------------------------------------------

struct HardCase {
  const char *name;
  std::vector<double> y, v, moderator;  // moderator empty: intercept only
};

std::vector<double> ratio_variances(double ratio) {
  return {0.2 / ratio, 0.0471, 0.0727, 0.0755, 0.0563, 0.2, 0.0755, 0.105, 0.148, 0.0444};
}

const std::vector<HardCase> &hard_cases() {
  static const std::vector<double> kEffects = {-0.0787, 0.238, 0.198, 0.171, 0.362, 0.113, 0.47, 0.442, 0.243, -0.05};
  static const std::vector<double> kAgesTen = {41, 45, 52, 39, 60, 45, 48, 23, 62, 30};
  static const std::vector<HardCase> kCases = {
      {"one study 10 times larger", kEffects,
       {0.00426, 0.0471, 0.0727, 0.0755, 0.0563, 0.2, 0.0755, 0.105, 0.148, 0.0444}, {}},
      {"one study 100 times larger", kEffects,
       {0.000426, 0.0471, 0.0727, 0.0755, 0.0563, 0.2, 0.0755, 0.105, 0.148, 0.0444}, {}},
      {"one study 1000 times larger", kEffects,
       {4.26e-05, 0.0471, 0.0727, 0.0755, 0.0563, 0.2, 0.0755, 0.105, 0.148, 0.0444}, {}},
      {"oscillating: one variance 6.3e-4, the others 0.045 to 0.128",
       {0.752, 0.355, 0.423, 0.65, 0.46, 0.654, 0.797, 0.405, 0.513, 0.943},
       {0.00063, 0.0893, 0.0845, 0.077, 0.102, 0.0913, 0.0959, 0.102, 0.0957, 0.105}, {}},
      {"six studies whose scoring swings ever wider", {0.37, 0.24, -0.15, 0.27, 0.3, -0.78},
       {2.021, 1.06, 0.762, 0.455, 0.835, 0.135}, {}},
      {"the maximum at 0 beside a local interior maximum",
       {0.094, 0.988, -0.113, -0.266, -0.257, -0.0723, -0.124, 0.68, 0.425, 0.369},
       {0.00114, 0.125, 0.0533, 0.087, 0.0816, 0.108, 0.0635, 0.114, 0.19, 0.0606}, {}},
      {"tau2 near 300", {12.0, -25.0, 31.0, 4.0, -9.0, 22.0, -17.0, 8.0, 27.0, -3.0},
       {0.1, 0.2, 0.05, 0.3, 0.12, 0.08, 0.25, 0.15, 0.1, 0.2}, {}},
      {"variance ratio 1e6", kEffects, ratio_variances(1e6), {}},
      {"variance ratio 1e9", kEffects, ratio_variances(1e9), {}},
      {"variance ratio 1e12", kEffects, ratio_variances(1e12), {}},
      {"variance ratio 1e6 with a moderator", kEffects, ratio_variances(1e6), kAgesTen},
      {"variance ratio 1e12 with a moderator", kEffects, ratio_variances(1e12), kAgesTen},
      {"one study 1000 times larger with a moderator", kEffects,
       {4.26e-05, 0.0471, 0.0727, 0.0755, 0.0563, 0.2, 0.0755, 0.105, 0.148, 0.0444}, kAgesTen},
  };
  return kCases;
}

// A case as the maps hold it (float) and as the reference takes it.
vt::MetaStudies hard_studies(const HardCase &c) {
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

Maps fit_studies(const vt::MetaStudies &st, Zv_meta_method method) {
  Voxels d(st.k(), st.p);
  for (int i = 0; i < st.k(); i++) {
    d.first[static_cast<size_t>(i)].push_back(static_cast<float>(st.y[static_cast<size_t>(i)]));
    d.second[static_cast<size_t>(i)].push_back(static_cast<float>(st.v[static_cast<size_t>(i)]));
    for (int j = 0; j < st.p; j++) d.design[static_cast<size_t>(i * st.p + j)] = st.x[static_cast<size_t>(i * st.p + j)];
  }
  Zv_meta_options o;
  o.method = method;
  o.threads = 1;
  return fit(d, o);
}

TEST(MetaModelHardData, MaximumLikelihoodIsTheLikelihoodsMaximum) {
  for (const HardCase &c : hard_cases()) {
    vt::MetaStudies st = hard_studies(c);
    vt::RemlMaximum best = vt::profile_maximum(st, false, true);
    Maps m = fit_studies(st, ZV_META_ML);
    ASSERT_EQ(m.fitted, 1) << c.name << ": " << m.why;
    double tau2 = m.tau2[0], v_min = *std::min_element(st.v.begin(), st.v.end());
    EXPECT_GE(vt::profile_loglik(st, tau2, false, true), best.loglik - 1e-9)
        << c.name << ": tau2 " << tau2 << ", maximum at " << best.tau2;
    EXPECT_NEAR(tau2, best.tau2, 2e-6 * best.tau2 + 1e-9 * v_min) << c.name;
    EXPECT_TRUE(std::isfinite(m.iter[0]) && m.iter[0] != 0.0f) << c.name << ": iter " << m.iter[0];
  }
}

TEST(MetaModelHardData, PauleMandelAndEmpiricalBayesSitAtTheRootOfQ) {
  for (const HardCase &c : hard_cases()) {
    vt::MetaStudies st = hard_studies(c);
    const double target = st.k() - st.p;
    auto q = [&st](double tau2) { return vt::coefficients(st, tau2).rss; };
    double pm = 0.0;
    for (Zv_meta_method method : {ZV_META_PM, ZV_META_EB}) {
      Maps m = fit_studies(st, method);
      std::string name = std::string(c.name) + (method == ZV_META_PM ? ", PM" : ", EB");
      ASSERT_EQ(m.fitted, 1) << name << ": " << m.why;
      double tau2 = m.tau2[0];
      if (tau2 == 0.0) {
        EXPECT_LE(q(0.0), target) << name;
      } else {
        // Q falls through k - p within 1e-7 of tau2 (float32 holds it to 6e-8).
        EXPECT_GT(q(tau2 * (1.0 - 1e-7)), target) << name << ": tau2 " << tau2;
        EXPECT_LT(q(tau2 * (1.0 + 1e-7)), target) << name << ": tau2 " << tau2;
      }
      if (method == ZV_META_PM)
        pm = tau2;
      else
        EXPECT_NEAR(tau2, pm, 1e-7 * pm) << name << ": EB's fixed point is PM's root";
    }
  }
}

// Generated voxels of designs with one study 10 or 100 times larger than the
// others (standardised effects with variances 4 / n, n from 15 to 100, tau2
// 0 at a quarter of the voxels and up to 0.1 elsewhere): at no voxel does the
// ML fit fall more than 1e-6 below its likelihood's maximum.
TEST(MetaModelHardData, NoGeneratedVoxelFallsBelowTheMaximumLikelihood) {
  struct Design {
    int studies;
    double larger;
    bool moderator;
  } designs[] = {{10, 100, false}, {20, 10, true}};
  for (const Design &g : designs) {
    std::string name = "k = " + std::to_string(g.studies) + ", one study " +
                       std::to_string(static_cast<int>(g.larger)) + " times larger" +
                       (g.moderator ? ", a moderator" : "");
    const int voxels = 3000, p = g.moderator ? 2 : 1;
    Voxels d(g.studies, p);
    Lcg r(2000 + static_cast<unsigned long long>(g.studies));
    for (int i = 0; i < g.studies; i++)
      if (g.moderator) d.design[static_cast<size_t>(i * p + 1)] = 20.0 + 50.0 * r.uniform();
    for (int v = 0; v < voxels; v++) {
      double tau2 = v % 4 == 0 ? 0.0 : 0.1 * r.uniform(), beta0 = 0.3 * r.uniform();
      for (int i = 0; i < g.studies; i++) {
        double n = 15.0 + std::floor(86.0 * r.uniform());
        if (i == 0) n *= g.larger;
        double var = 4.0 / n, mean = beta0 + (g.moderator ? 0.004 * (d.x(i, 1) - 45.0) : 0.0);
        d.first[static_cast<size_t>(i)].push_back(static_cast<float>(mean + std::sqrt(tau2 + var) * r.normal()));
        d.second[static_cast<size_t>(i)].push_back(static_cast<float>(var));
      }
    }
    Zv_meta_options o;
    o.method = ZV_META_ML;
    Maps m = fit(d, o);
    ASSERT_EQ(m.fitted, voxels) << name << ": " << m.why;
    int below = 0;
    double worst = 0.0;
    for (int v = 0; v < voxels; v++) {
      vt::MetaStudies st;
      st.p = p;
      for (int i = 0; i < g.studies; i++) {
        st.y.push_back(d.first[static_cast<size_t>(i)][static_cast<size_t>(v)]);
        st.v.push_back(d.second[static_cast<size_t>(i)][static_cast<size_t>(v)]);
        for (int j = 0; j < p; j++) st.x.push_back(d.x(i, j));
      }
      vt::RemlMaximum best = vt::profile_maximum(st, false, false, 8);
      double shortfall = best.loglik - vt::profile_loglik(st, m.tau2[static_cast<size_t>(v)], false, false);
      if (shortfall > 1e-6 && below++ == 0)
        ADD_FAILURE() << name << ", voxel " << v << ": tau2 " << m.tau2[static_cast<size_t>(v)] << " falls "
                      << shortfall << " below the maximum at " << best.tau2;
      worst = std::max(worst, shortfall);
    }
    EXPECT_EQ(below, 0) << name << ": worst shortfall " << worst;
  }
}

// ---------------------------------------------------------------------------
// The inputs people hold: t statistics with sample sizes, standard errors,
// z maps
// ---------------------------------------------------------------------------

struct TCase {
  const char *name;
  double t, n1, n2;  // n2 = 0: one group of n1
};

const std::vector<TCase> &t_cases() {
  static const std::vector<TCase> kCases = {
      {"one group of 20", 2.5, 20, 0},        {"one group of 3, the fewest", -1.2, 3, 0},
      {"one group of 1000", 4.1, 1000, 0},    {"one group of 5000", -0.7, 5000, 0},
      {"two groups of 12 and 15", 3.3, 12, 15}, {"two groups of 2 and 2, the fewest", 1.9, 2, 2},
      {"two groups of 800 and 950", -5.2, 800, 950}, {"two groups of 4000 and 3000", 0.4, 4000, 3000},
      {"t = 0", 0.0, 30, 25},
  };
  return kCases;
}

// escalc's effect and variance of each t case: "SMN" from the mean t / sqrt(n)
// with a standard deviation of 1, "SMD" from the t itself.
std::vector<std::vector<double>> escalc_of(const std::vector<TCase> &cases, std::string *skip) {
  std::string script = "suppressMessages(library(metafor))\n";
  for (const TCase &c : cases) {
    std::string t = vt::r_vector({c.t}), n1 = vt::r_vector({c.n1}), n2 = vt::r_vector({c.n2});
    script += c.n2 == 0 ? "e <- escalc('SMN', mi = " + t + " / sqrt(" + n1 + "), sdi = 1, ni = " + n1 + ")\n"
                        : "e <- escalc('SMD', ti = " + t + ", n1i = " + n1 + ", n2i = " + n2 + ")\n";
    script += "cat(sprintf('%.17g', c(e$yi, e$vi)), '\\n')\n";
  }
  return lines_of_numbers(run_r(script, skip));
}

TEST(MetaModelInputs, HedgesGOfATStatisticIsEscalcs) {
  std::string skip;
  std::vector<std::vector<double>> theirs = escalc_of(t_cases(), &skip);
  if (!skip.empty()) GTEST_SKIP() << skip;
  ASSERT_EQ(theirs.size(), t_cases().size());
  for (size_t c = 0; c < t_cases().size(); c++) {
    const TCase &t = t_cases()[c];
    double v = NAN;
    double g = t.n2 == 0 ? Zv_g_from_t_one(t.t, t.n1, &v) : Zv_g_from_t_two(t.t, t.n1, t.n2, &v);
    // escalc's log-gammas of n / 2 lose about 1e-16 of their size, 1e-12 at
    // n = 5000.
    EXPECT_NEAR(g, theirs[c][0], 1e-11 * std::fabs(theirs[c][0])) << t.name;
    EXPECT_NEAR(v, theirs[c][1], 1e-11 * theirs[c][1]) << t.name;
    // Without a place for the variance, the same g.
    EXPECT_EQ(t.n2 == 0 ? Zv_g_from_t_one(t.t, t.n1, nullptr) : Zv_g_from_t_two(t.t, t.n1, t.n2, nullptr), g)
        << t.name;
  }
}

TEST(MetaModelInputs, SampleSizesTooSmallForHedgesCorrectionGiveNaN) {
  struct Case {
    const char *name;
    double n1, n2;
  } cases[] = {{"one group of 2", 2, 0}, {"one group of 0", 0, 0}, {"one group of NaN", NAN, 0},
               {"two groups of 1 and 2", 1, 2}, {"a group of 0", 0, 10}, {"a group of -3", -3, 10}};
  for (const Case &c : cases) {
    double v = 0.0;
    double g = c.n2 == 0 ? Zv_g_from_t_one(1.0, c.n1, &v) : Zv_g_from_t_two(1.0, c.n1, c.n2, &v);
    EXPECT_TRUE(std::isnan(g) && std::isnan(v)) << c.name << ": g " << g << ", v " << v;
  }
  // J(nu) is defined for nu > 1: J(2) = Gamma(1) / (1 Gamma(1/2)) =
  // 1 / sqrt(pi), J(3) = Gamma(3/2) / (sqrt(3/2) Gamma(1)) = sqrt(pi / 6),
  // and it tends to 1 as 1 - 3 / (4 nu - 1) + O(nu^-2).
  EXPECT_TRUE(std::isnan(Zv_hedges_j(1.0)));
  EXPECT_NEAR(Zv_hedges_j(2.0), 1.0 / std::sqrt(M_PI), 1e-15);
  EXPECT_NEAR(Zv_hedges_j(3.0), std::sqrt(M_PI / 6.0), 1e-15);
  for (double nu : {1e5, 1e7, 1e9}) EXPECT_NEAR(Zv_hedges_j(nu), 1.0 - 3.0 / (4.0 * nu - 1.0), 1e-15 + 1.0 / (nu * nu)) << nu;
}

// Maps of t statistics with their sample sizes fit the model metafor fits to
// escalc's effects and variances of the same t values (held as floats).
TEST(MetaModelInputs, TMapsAreFittedAsTheirEscalcEffects) {
  const int k = 8;
  const double n1[k] = {20, 35, 18, 60, 25, 41, 12, 90}, n2[k] = {22, 30, 18, 55, 31, 40, 15, 70};
  for (bool two : {false, true}) {
    Voxels d(k, 1);
    std::vector<TCase> cases;
    Lcg r(two ? 11 : 12);
    const int voxels = 4;
    for (int v = 0; v < voxels; v++)
      for (int i = 0; i < k; i++) {
        float t = static_cast<float>(1.5 * v - 1.0 + (v == 3 ? 3.0 : 0.8) * r.normal());
        if (v == 2 && i == 5) t = NAN;  // a missing study
        d.first[static_cast<size_t>(i)].push_back(t);
        d.second[static_cast<size_t>(i)].push_back(NAN);  // not read
        if (std::isfinite(t)) cases.push_back({"", t, n1[i], two ? n2[i] : 0.0});
      }
    Zv_meta_options o;
    o.input = two ? ZV_META_T_TWO_GROUPS : ZV_META_T_ONE_GROUP;
    if (two) {
      o.n1 = n1;
      o.n2 = n2;
    } else {
      o.n = n1;
    }
    o.threads = 1;
    Maps m = fit(d, o);
    ASSERT_EQ(m.fitted, voxels) << m.why;
    // Per voxel, metafor's REML fit of escalc's values.
    std::string script = "suppressMessages(library(metafor))\ne <- list()\n";
    size_t at = 0;
    for (int v = 0; v < voxels; v++) {
      std::string ys, vs;
      for (int i = 0; i < k; i++) {
        float t = d.first[static_cast<size_t>(i)][static_cast<size_t>(v)];
        if (!std::isfinite(t)) continue;
        const TCase &c = cases[at++];
        std::string tt = vt::r_vector({c.t}), a = vt::r_vector({c.n1}), b = vt::r_vector({c.n2});
        script += two ? "x <- escalc('SMD', ti = " + tt + ", n1i = " + a + ", n2i = " + b + ")\n"
                      : "x <- escalc('SMN', mi = " + tt + " / sqrt(" + a + "), sdi = 1, ni = " + a + ")\n";
        script += "e[[length(e) + 1]] <- x\n";
      }
      script += "y <- sapply(e, function(x) x$yi); vi <- sapply(e, function(x) x$vi); e <- list()\n"
                "r <- rma(y, vi, control = list(threshold = 1e-13, maxiter = 1000))\n"
                "cat(sprintf('%.17g', c(r$tau2, r$beta, r$se, r$QE)), '\\n')\n";
    }
    std::string skip;
    std::vector<std::vector<double>> theirs = lines_of_numbers(run_r(script, &skip));
    if (!skip.empty()) GTEST_SKIP() << skip;
    ASSERT_EQ(theirs.size(), static_cast<size_t>(voxels));
    for (int v = 0; v < voxels; v++) {
      std::string where = std::string(two ? "two groups" : "one group") + ", voxel " + std::to_string(v);
      const std::vector<double> &t = theirs[static_cast<size_t>(v)];
      EXPECT_NEAR(m.tau2[v], t[0], 1e-6 * t[0] + 1e-12) << where;
      EXPECT_NEAR(m.beta[0][v], t[1], 1e-6 * std::fabs(t[1])) << where;
      EXPECT_NEAR(m.se[0][v], t[2], 1e-6 * t[2]) << where;
      EXPECT_NEAR(m.q[v], t[3], 1e-6 * t[3]) << where;
      EXPECT_EQ(m.k[v], v == 2 ? k - 1 : k) << where;
    }
  }
}

// Standard errors stand in for variances: v = se^2 in double.
TEST(MetaModelInputs, StandardErrorsStandInForVariances) {
  Voxels d = table_voxels(2);
  Voxels with_se = d;
  for (int i = 0; i < d.studies; i++)
    for (float &v : with_se.second[static_cast<size_t>(i)]) v = std::sqrt(v);
  // A standard error that is not above 0 does not count, as a variance would not.
  with_se.second[3][0] = -with_se.second[3][0];
  with_se.second[4][0] = 0.0f;
  Zv_meta_options o;
  o.threads = 1;
  Zv_meta_options se = o;
  se.input = ZV_META_EFFECT_SE;
  Maps by_se = fit(with_se, se);
  ASSERT_EQ(by_se.fitted, d.voxels()) << by_se.why;
  // The reference: the variances the standard errors give, in double, fitted
  // by the studies' exact REML maximum.
  for (int v = 0; v < d.voxels(); v++) {
    vt::MetaStudies st;
    st.p = 2;
    for (int i = 0; i < d.studies; i++) {
      float e = d.first[static_cast<size_t>(i)][static_cast<size_t>(v)], s = with_se.second[static_cast<size_t>(i)][static_cast<size_t>(v)];
      if (!std::isfinite(e) || !(s > 0.0f)) continue;
      st.y.push_back(e);
      st.v.push_back(static_cast<double>(s) * s);
      st.x.push_back(1.0);
      st.x.push_back(d.x(i, 1));
    }
    EXPECT_EQ(by_se.k[v], st.k()) << voxel_cases()[static_cast<size_t>(v)].name;
    vt::RemlMaximum best = vt::reml_maximum(st, true);
    EXPECT_NEAR(by_se.tau2[v], best.tau2, 2e-6 * best.tau2 + 1e-12) << voxel_cases()[static_cast<size_t>(v)].name;
    vt::Coefficients c = vt::coefficients(st, by_se.tau2[v]);
    EXPECT_NEAR(by_se.beta[1][v], c.beta[1], 1e-6 * std::fabs(c.beta[1])) << voxel_cases()[static_cast<size_t>(v)].name;
  }
}

// ---------------------------------------------------------------------------
// Combinations of z maps against SciPy
// ---------------------------------------------------------------------------

struct Combined {
  std::vector<float> z, p, k;
  int combined = 0;
  std::string why;
};

Combined combine(const std::vector<std::vector<float>> &z, const Zv_meta_combine_options &o) {
  Combined c;
  size_t n = z[0].size();
  c.z.assign(n, -7.0f);
  c.p = c.k = c.z;
  Zv_meta_combine_out out{c.z.data(), c.p.data(), c.k.data()};
  std::vector<const float *> volumes;
  for (const std::vector<float> &v : z) volumes.push_back(v.data());
  char why[512] = "";
  c.combined = Zv_meta_combine(&out, static_cast<int>(n), static_cast<int>(z.size()), volumes.data(), &o, why,
                               sizeof why);
  c.why = why;
  return c;
}

TEST(MetaModelCombine, StoufferAndFisherAreScipysCombinePvalues) {
  if (access(kPython, X_OK) != 0) GTEST_SKIP() << kPython << " is not installed";
  // Voxels of z scores of six studies: ordinary, strong (a combined p near
  // 1e-30, which float32 maps still hold), negative, mixed signs, missing
  // studies, one study only.
  const std::vector<std::vector<double>> voxels = {
      {1.2, 0.4, 2.1, -0.3, 1.7, 0.9},   {4.5, 5.1, 3.9, 5.0, 4.2, 4.7}, {-1.1, -2.0, -0.4, -1.6, -0.9, -2.4},
      {3.0, -3.0, 0.5, -0.5, 2.2, -1.8}, {1.0, NAN, 2.0, NAN, 0.5, 1.5}, {NAN, NAN, 2.5, NAN, NAN, NAN}};
  const double n[6] = {20, 45, 12, 80, 33, 27};
  std::vector<std::vector<float>> z(6);
  for (const std::vector<double> &voxel : voxels)
    for (size_t i = 0; i < 6; i++) z[i].push_back(static_cast<float>(voxel[i]));
  std::string script =
      "import numpy, scipy.stats as st\n"
      "n = numpy.array([20, 45, 12, 80, 33, 27.0])\n"
      "for zs in [";
  for (size_t v = 0; v < voxels.size(); v++) {
    script += "[";
    for (size_t i = 0; i < 6; i++) {
      char number[40];
      snprintf(number, sizeof number, "%.17g", static_cast<double>(z[i][v]));
      script += std::string(i ? ", " : "") + (std::isnan(z[i][v]) ? "float('nan')" : number);
    }
    script += "], ";
  }
  script +=
      "]:\n"
      "    zs = numpy.array(zs); keep = numpy.isfinite(zs); p = st.norm.sf(zs[keep])\n"
      "    s = st.combine_pvalues(p, method='stouffer', weights=numpy.sqrt(n[keep]))\n"
      "    u = st.combine_pvalues(p, method='stouffer')\n"
      "    f = st.combine_pvalues(p, method='fisher')\n"
      "    print('%.17g %.17g %.17g %.17g %.17g %.17g' % (s[0], s[1], u[0], u[1], st.norm.isf(f[1]), f[1]))\n";
  vt::TempDir dir;
  vt::write_file(dir.file("combine.py"), script);
  vt::Child py = vt::run_program({kPython, dir.file("combine.py")});
  ASSERT_EQ(py.status, 0) << py.err;
  std::vector<std::vector<double>> theirs = lines_of_numbers(py.out);
  ASSERT_EQ(theirs.size(), voxels.size()) << py.out;
  std::vector<double> weights;
  for (double size : n) weights.push_back(std::sqrt(size));
  struct Way {
    const char *name;
    Zv_meta_combination method;
    bool weighted;
    int column;  // of SciPy's line: z, then p
  } ways[] = {{"Stouffer weighted by sqrt(n)", ZV_META_STOUFFER, true, 0},
              {"Stouffer", ZV_META_STOUFFER, false, 2},
              {"Fisher", ZV_META_FISHER, false, 4}};
  for (const Way &way : ways) {
    Zv_meta_combine_options o;
    o.method = way.method;
    o.weights = way.weighted ? weights.data() : nullptr;
    o.threads = 1;
    Combined c = combine(z, o);
    ASSERT_EQ(c.combined, static_cast<int>(voxels.size())) << way.name << ": " << c.why;
    for (size_t v = 0; v < voxels.size(); v++) {
      double zt = theirs[v][static_cast<size_t>(way.column)], pt = theirs[v][static_cast<size_t>(way.column + 1)];
      EXPECT_NEAR(c.z[v], zt, 1e-6 * std::fabs(zt) + 1e-7) << way.name << ", voxel " << v;
      EXPECT_NEAR(c.p[v], pt, 1e-6 * pt) << way.name << ", voxel " << v;
      int k = 0;
      for (size_t i = 0; i < 6; i++) k += std::isfinite(z[i][v]);
      EXPECT_EQ(c.k[v], k) << way.name << ", voxel " << v;
    }
  }
}

TEST(MetaModelCombine, TooFewStudiesAndTheMaskGiveNaNAndTheirCount) {
  std::vector<std::vector<float>> z = {{1.0f, 1.0f, 2.0f}, {NAN, 0.5f, 1.0f}, {NAN, NAN, 3.0f}};
  const float mask[3] = {1.0f, 1.0f, 0.0f};
  Zv_meta_combine_options o;
  o.min_studies = 2;
  o.mask = mask;
  Combined c = combine(z, o);
  EXPECT_EQ(c.combined, 1);
  EXPECT_TRUE(std::isnan(c.z[0]) && std::isnan(c.p[0]));
  EXPECT_EQ(c.k[0], 1.0f);
  EXPECT_FLOAT_EQ(c.z[1], static_cast<float>(1.5 / std::sqrt(2.0)));
  EXPECT_EQ(c.k[1], 2.0f);
  EXPECT_TRUE(std::isnan(c.z[2]) && std::isnan(c.p[2]));
  EXPECT_EQ(c.k[2], 0.0f);
}

TEST(MetaModelCombine, BadArgumentsAreRefusedWithTheirReasonAndNothingWritten) {
  std::vector<std::vector<float>> z = {{1.0f}, {2.0f}};
  const double bad_weights[2] = {1.0, -2.0};
  struct Case {
    const char *name;
    double weights_first;
    const double *weights;
    int method;
    const char *reason;
  } cases[] = {{"a negative weight", 0, bad_weights, ZV_META_STOUFFER, "Study 2's weight is not a positive number"},
               {"an unknown method", 0, nullptr, 7, "out of range"}};
  for (const Case &c : cases) {
    Zv_meta_combine_options o;
    o.weights = c.weights;
    o.method = static_cast<Zv_meta_combination>(c.method);
    Combined out = combine(z, o);
    EXPECT_EQ(out.combined, -1) << c.name;
    EXPECT_NE(out.why.find(c.reason), std::string::npos) << c.name << ": " << out.why;
    EXPECT_EQ(out.z[0], -7.0f) << c.name;
  }
}

// ---------------------------------------------------------------------------
// Threads
// ---------------------------------------------------------------------------

bool same_bytes(const std::vector<float> &a, const std::vector<float> &b) {
  return a.size() == b.size() && memcmp(a.data(), b.data(), sizeof(float) * a.size()) == 0;
}

// Every method, with Knapp and Hartung's tests and two moderators, writes the
// same bytes in every map on one thread and on eight; so does each
// combination.
TEST(MetaModelThreads, EveryMethodAndCombinationGivesTheSameBytesOnOneThreadAndOnEight) {
  Voxels d(kStudies, 3);
  for (int i = 0; i < kStudies; i++) {
    d.design[static_cast<size_t>(i * 3 + 1)] = kAges[i];
    d.design[static_cast<size_t>(i * 3 + 2)] = kDoses[i];
  }
  Lcg r(31);
  for (int v = 0; v < 3000; v++) {
    double tau2 = v % 3 == 0 ? 0.0 : 0.2 * r.uniform();
    for (int i = 0; i < kStudies; i++) {
      double var = 0.02 + 0.3 * r.uniform();
      if (i == 0 && v % 7 == 0) var *= 1e-3;
      bool missing = (i + v) % 11 == 0;
      d.first[static_cast<size_t>(i)].push_back(
          missing ? NAN : static_cast<float>(0.2 + 0.01 * kAges[i] + std::sqrt(tau2 + var) * r.normal()));
      d.second[static_cast<size_t>(i)].push_back(static_cast<float>(var));
    }
  }
  for (const char *method : kMethods) {
    Zv_meta_options o;
    o.method = static_cast<Zv_meta_method>(Zv_meta_method_parse(method));
    o.test = ZV_META_TEST_KNHA;
    o.threads = 1;
    Maps one = fit(d, o);
    o.threads = 8;
    Maps eight = fit(d, o);
    ASSERT_GT(one.fitted, 2500) << method << ": " << one.why;
    EXPECT_EQ(one.fitted, eight.fitted) << method;
    for (auto member : {&Maps::tau2, &Maps::q, &Maps::k, &Maps::iter, &Maps::qp, &Maps::i2, &Maps::h2, &Maps::qm,
                        &Maps::qmp, &Maps::df, &Maps::pi_lb, &Maps::pi_ub})
      EXPECT_TRUE(same_bytes(one.*member, eight.*member)) << method;
    for (auto member : {&Maps::beta, &Maps::se, &Maps::z, &Maps::p, &Maps::ci_lb, &Maps::ci_ub})
      for (int j = 0; j < 3; j++)
        EXPECT_TRUE(same_bytes((one.*member)[static_cast<size_t>(j)], (eight.*member)[static_cast<size_t>(j)]))
            << method << ", coefficient " << j;
  }
  for (Zv_meta_combination method : {ZV_META_STOUFFER, ZV_META_FISHER}) {
    Zv_meta_combine_options o;
    o.method = method;
    o.threads = 1;
    Combined one = combine(d.first, o);
    o.threads = 8;
    Combined eight = combine(d.first, o);
    EXPECT_TRUE(same_bytes(one.z, eight.z) && same_bytes(one.p, eight.p) && same_bytes(one.k, eight.k)) << method;
  }
}

}  // namespace
