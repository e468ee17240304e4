// The REML fit of one set of studies (vovId_meta_fit.cpp), which the
// whole-brain maps and Zv_reml share: its profile log-likelihoods against the
// normal equations in quadruple precision, its statuses, the fit at the
// estimate against the tests' own maximiser, and scratch laid out by the
// caller. The fit is internal, so a shared libvovId does not export it: this
// test program compiles it in.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "../vovId/vovId_private.h"
#include "reml_reference.h"

namespace {

// Studies as the fit takes them, with scratch of their own.
struct Fit {
  vt::MetaStudies studies;
  std::vector<double> block;
  innerZv_meta_scratch scratch;

  explicit Fit(const vt::MetaStudies &s) : studies(s) {
    block.assign(static_cast<size_t>(innerZv_meta_scratch_doubles(s.k(), s.p)), NAN);
    scratch = innerZv_meta_scratch_carve(block.data(), s.k(), s.p);
  }
  innerZv_studies view() const {
    return {studies.k(), studies.p, studies.y.data(), studies.v.data(), studies.x.data(), studies.p};
  }
  innerZv_meta_fit reml() { return innerZv_meta_reml(view(), scratch); }
  double loglik(double tau2, bool restricted) { return innerZv_meta_loglik(view(), tau2, restricted, scratch); }
};

vt::MetaStudies with_moderator(const std::vector<double> &y, const std::vector<double> &v,
                               const std::vector<double> &moderator) {
  vt::MetaStudies s;
  s.p = 2;
  s.y = y;
  s.v = v;
  for (double m : moderator) {
    s.x.push_back(1.0);
    s.x.push_back(m);
  }
  return s;
}

const std::vector<double> kEffects = {-0.0787, 0.238, 0.198, 0.171, 0.362, 0.113, 0.47, 0.442, 0.243, -0.05};
const std::vector<double> kAges = {41, 45, 52, 39, 60, 45, 48, 23, 62, 30};

// Sampling variances whose largest is `ratio` times the smallest.
std::vector<double> variances(double ratio) {
  return {0.2 / ratio, 0.0471, 0.0727, 0.0755, 0.0563, 0.2, 0.0755, 0.105, 0.148, 0.0444};
}

struct Studies {
  const char *name;
  vt::MetaStudies studies;
};

std::vector<Studies> study_sets() {
  return {
      {"ten studies", vt::intercept_only(kEffects, variances(4.5))},
      {"ten studies with a moderator", with_moderator(kEffects, variances(4.5), kAges)},
      {"variance ratio 1e12", vt::intercept_only(kEffects, variances(1e12))},
      {"variance ratio 1e12 with a moderator", with_moderator(kEffects, variances(1e12), kAges)},
      {"six studies", vt::intercept_only({0.37, 0.24, -0.15, 0.27, 0.3, -0.78}, {2.021, 1.06, 0.762, 0.455, 0.835, 0.135})},
  };
}

TEST(MetaFitLoglik, RestrictedAndOrdinaryProfilesMatchTheNormalEquations) {
  for (Studies &set : study_sets()) {
    Fit fit(set.studies);
    double v_min = *std::min_element(set.studies.v.begin(), set.studies.v.end());
    for (double tau2 : {0.0, 1e-3 * v_min, v_min, 0.01, 0.1, 3.0}) {
      for (bool restricted : {true, false}) {
        double ours = fit.loglik(tau2, restricted);
        double theirs = vt::profile_loglik(set.studies, tau2, restricted, true);
        EXPECT_NEAR(ours, theirs, 1e-10 * (1.0 + std::fabs(theirs)))
            << set.name << ", tau2 " << tau2 << (restricted ? ", restricted" : ", ordinary");
      }
    }
    // The two differ by log det X'WX / 2, which depends on tau2.
    EXPECT_NE(fit.loglik(0.01, true) - fit.loglik(0.01, false), fit.loglik(0.1, true) - fit.loglik(0.1, false))
        << set.name;
  }
}

TEST(MetaFitLoglik, OutsideItsDomainIsNaN) {
  Fit fit(vt::intercept_only(kEffects, variances(4.5)));
  EXPECT_TRUE(std::isnan(fit.loglik(-0.01, true)));
  EXPECT_TRUE(std::isnan(fit.loglik(NAN, false)));
  // Two identical columns: X'WX is singular.
  vt::MetaStudies twin = with_moderator(kEffects, variances(4.5), std::vector<double>(10, 1.0));
  Fit twins(twin);
  EXPECT_TRUE(std::isnan(twins.loglik(0.01, true)));
}

// At the estimate: tau2 the maximum, Q the fixed-effect fit's weighted
// residual sum of squares, and the coefficients with their covariance the
// weighted fit's at tau2.
TEST(MetaFitReml, FitIsTheMaximumWithQAndTheCoefficientsThere) {
  for (Studies &set : study_sets()) {
    Fit fit(set.studies);
    innerZv_meta_fit result = fit.reml();
    ASSERT_EQ(result.status, innerZv_meta_status::ok) << set.name;
    vt::RemlMaximum best = vt::reml_maximum(set.studies, true);
    EXPECT_NEAR(result.tau2, best.tau2, 1e-7 * best.tau2 + 1e-12) << set.name;
    EXPECT_GE(vt::reml_loglik(set.studies, result.tau2, true), best.loglik - 1e-10) << set.name;
    vt::Coefficients at = vt::coefficients(set.studies, result.tau2), zero = vt::coefficients(set.studies, 0.0);
    EXPECT_NEAR(result.q, zero.rss, 1e-9 * zero.rss) << set.name;
    const int p = set.studies.p;
    for (int j = 0; j < p; j++) {
      EXPECT_NEAR(fit.scratch.beta[j], at.beta[static_cast<size_t>(j)], 1e-8 * at.se[static_cast<size_t>(j)])
          << set.name << ", beta " << j;
      EXPECT_NEAR(std::sqrt(fit.scratch.inverse[j * p + j]), at.se[static_cast<size_t>(j)],
                  1e-8 * at.se[static_cast<size_t>(j)])
          << set.name << ", se " << j;
    }
    EXPECT_NE(result.iterations, 0) << set.name;
  }
}

TEST(MetaFitReml, StatusTellsASingularDesignFromOneWithoutAMaximum) {
  struct Case {
    const char *name;
    vt::MetaStudies studies;
    innerZv_meta_status status;
  } cases[] = {
      {"a moderator of one value", with_moderator(kEffects, variances(4.5), std::vector<double>(10, 40.0)),
       innerZv_meta_status::singular},
      {"a moderator whose square overflows",
       with_moderator(kEffects, variances(4.5), {1e200, 2e200, 3e200, 4e200, 5e200, 6e200, 7e200, 8e200, 9e200, 1e201}),
       innerZv_meta_status::no_maximum},
      {"as many studies as columns", with_moderator({0.1, 0.3}, {0.1, 0.2}, {20, 30}), innerZv_meta_status::no_maximum},
  };
  for (Case &c : cases) {
    Fit fit(c.studies);
    innerZv_meta_fit result = fit.reml();
    EXPECT_EQ(static_cast<int>(result.status), static_cast<int>(c.status)) << c.name;
    EXPECT_TRUE(std::isnan(result.tau2)) << c.name;
    EXPECT_TRUE(std::isnan(result.q)) << c.name;
  }
}

// Scoring that swings ever wider cannot settle: the search finds the
// maximum, and the step count says so by its sign.
TEST(MetaFitReml, SearchedFitCountsItsStepsNegative) {
  Fit fit(study_sets()[4].studies);
  innerZv_meta_fit result = fit.reml();
  ASSERT_EQ(result.status, innerZv_meta_status::ok);
  EXPECT_LT(result.iterations, 0);
  EXPECT_NEAR(result.tau2, 0.0886343, 1e-7);
}

// A caller may point each scratch array at memory of its own (as Zv_reml's
// work-matrix form does): the fit is the same, bit for bit, and touches
// nothing beyond the lengths given.
TEST(MetaFitReml, ScratchOfTheCallersOwnGivesTheSameFit) {
  for (Studies &set : study_sets()) {
    const int k = set.studies.k(), p = set.studies.p;
    Fit carved(set.studies);
    innerZv_meta_fit expected = carved.reml();

    // Each array apart, with a guard after its end.
    const double kGuard = -12345.0;
    std::vector<std::vector<double>> arrays;
    auto array = [&](int length) {
      arrays.emplace_back(static_cast<size_t>(length) + 1, NAN);
      arrays.back()[static_cast<size_t>(length)] = kGuard;
      return arrays.back().data();
    };
    arrays.reserve(12);
    innerZv_meta_scratch own;
    own.w = array(k);
    own.r = array(k);
    own.qr = array(k * (p + 1));
    own.m1 = array(p * p);
    own.m2 = array(p * p);
    own.m3 = array(p * p);
    own.factor = array(p * p);
    own.inverse = array(p * p);
    own.product = array(p * p);
    own.xwy = array(p);
    own.beta = array(p);
    innerZv_meta_fit result = innerZv_meta_reml(carved.view(), own);
    EXPECT_EQ(memcmp(&result.tau2, &expected.tau2, sizeof(double)), 0) << set.name;
    EXPECT_EQ(memcmp(&result.q, &expected.q, sizeof(double)), 0) << set.name;
    EXPECT_EQ(result.iterations, expected.iterations) << set.name;
    EXPECT_EQ(memcmp(own.beta, carved.scratch.beta, sizeof(double) * static_cast<size_t>(p)), 0) << set.name;
    for (const std::vector<double> &a : arrays) EXPECT_EQ(a.back(), kGuard) << set.name;
  }
}

}  // namespace
