// Distribution wrappers and score conversions.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support.h"

namespace {

TEST(DistributionWrappers, StandardNormalAtTheMedian) {
  // Exact equality is demanded here: at z = 0 the lower tail must be exactly one half, and the
  // quantile of 0.5 must be exactly zero.
  EXPECT_EQ(Zv_pz(0.0), 0.5);
  EXPECT_EQ(Zv_qz(0.5), 0.0);
  EXPECT_DOUBLE_EQ(Zv_pz_log(0.0), std::log(0.5));
  EXPECT_DOUBLE_EQ(Zv_dz(0.0), 1.0 / std::sqrt(2.0 * M_PI));
  // Density at 1: exp(-1/2) / sqrt(2 pi).
  EXPECT_DOUBLE_EQ(Zv_dz(1.0), std::exp(-0.5) / std::sqrt(2.0 * M_PI));
}

// Every expected value below is built from closed forms that are accurate to double precision,
// because the loop allows only a relative error of 1e-13.
TEST(DistributionWrappers, EachWrapperTakesTheLowerTailOnItsScale) {
  // Closed forms: the t with one degree of freedom is Cauchy (P(T <= 1) =
  // 3/4), chi-squared with two is exponential (P(X <= x) = 1 - e^(-x/2)),
  // F(2, 2) has P(F <= x) = x / (1 + x), and Phi(x) = erfc(-x / sqrt 2) / 2.
  // The upper tail or the wrong scale would give other values.
  const double e1 = -std::expm1(-1.0);  // 1 - 1/e
  struct Case {
    const char *name;
    double got, expected;
  } cases[] = {
      {"Zv_pz(1)", Zv_pz(1.0), 0.5 * std::erfc(-1.0 / std::sqrt(2.0))},
      // Phi(-40) underflows a double; its logarithm, from the asymptotic
      // series of the normal tail, does not.
      {"Zv_pz_log(-40)", Zv_pz_log(-40.0),
       -800.0 - std::log(40.0) - 0.5 * std::log(2.0 * M_PI) +
           std::log1p(-1.0 / 1600 + 3.0 / std::pow(40.0, 4) - 15.0 / std::pow(40.0, 6) + 105.0 / std::pow(40.0, 8))},
      {"Zv_qz(Phi(1.5))", Zv_qz(0.5 * std::erfc(-1.5 / std::sqrt(2.0))), 1.5},
      {"Zv_pt(1, 1)", Zv_pt(1.0, 1.0), 0.75},
      {"Zv_qt(0.75, 1)", Zv_qt(0.75, 1.0), 1.0},
      {"Zv_pchisq(2, 2)", Zv_pchisq(2.0, 2.0), e1},
      {"Zv_qchisq(1 - 1/e, 2, 0)", Zv_qchisq(e1, 2.0, 0), 2.0},
      {"Zv_qchisq(ln(1 - 1/e), 2, 1)", Zv_qchisq(std::log(e1), 2.0, 1), 2.0},
      {"Zv_pf(3, 2, 2, 0)", Zv_pf(3.0, 2.0, 2.0, 0), 0.75},
      {"Zv_pf(3, 2, 2, 1)", Zv_pf(3.0, 2.0, 2.0, 1), std::log(0.75)},
      {"Zv_pnt(1, 1, 0)", Zv_pnt(1.0, 1.0, 0.0), 0.75},
      {"Zv_pbinom(0, 3, 0.5)", Zv_pbinom(0.0, 3.0, 0.5), 0.125},
  };
  // The ASSERT stops a case whose reference overflowed or underflowed, since a non-finite expected
  // value would make the tolerance meaningless.
  for (const Case &c : cases) {
    ASSERT_TRUE(std::isfinite(c.expected)) << c.name;
    // For example, for Zv_pf(3, 2, 2, 1) the expected log(0.75) is about -0.2877, so the allowed
    // error is about 2.9e-14.
    EXPECT_NEAR(c.got, c.expected, 1e-13 * std::fabs(c.expected)) << c.name;
  }
}

// Each value goes through its probability and back. The chi-squared check uses |value| because its
// support is non-negative, and it allows 1e-8 instead of 1e-9.
TEST(DistributionWrappers, QuantilesInvertTheirProbabilities) {
  struct Case {
    const char *name;
    double value;
    double df;
  } cases[] = {{"below the median", -1.7, 4.0}, {"above the median", 2.3, 12.0}, {"far tail", -6.0, 30.0}};
  for (const Case &c : cases) {
    EXPECT_NEAR(Zv_qz(Zv_pz(c.value)), c.value, 1e-9) << c.name;
    EXPECT_NEAR(Zv_qt(Zv_pt(c.value, c.df), c.df), c.value, 1e-9) << c.name;
    double x = std::fabs(c.value);
    EXPECT_NEAR(Zv_qchisq(Zv_pchisq(x, c.df), c.df, 0), x, 1e-8) << c.name;
  }
}

// A last argument of 1 must give exactly the log of the plain result. Zv_qchisq must return the
// same quantile from log p as from p. The F probabilities are reused here only as convenient
// inputs for the chi-squared quantile.
TEST(DistributionWrappers, LogFlagsSwitchToTheLogScale) {
  struct Case {
    const char *name;
    double x, df1, df2;
  } cases[] = {{"small F", 0.4, 3.0, 20.0}, {"large F", 5.0, 2.0, 8.0}, {"near one", 1.0, 10.0, 10.0}};
  for (const Case &c : cases) {
    EXPECT_NEAR(Zv_pf(c.x, c.df1, c.df2, 1), std::log(Zv_pf(c.x, c.df1, c.df2, 0)), 1e-13) << c.name;
    double p = Zv_pf(c.x, c.df1, c.df2, 0);
    EXPECT_NEAR(Zv_qchisq(std::log(p), c.df1, 1), Zv_qchisq(p, c.df1, 0), 1e-9) << c.name;
  }
}

TEST(DistributionWrappers, NonCentralTWithZeroShiftIsTheCentralT) {
  // Zero noncentrality must reproduce the central t in both tails and at zero.
  for (double t : {-3.0, -0.5, 0.0, 1.2, 4.0}) EXPECT_NEAR(Zv_pnt(t, 7.0, 0.0), Zv_pt(t, 7.0), 1e-12) << "t = " << t;
  // A positive shift moves mass upward: less probability below a fixed t.
  EXPECT_LT(Zv_pnt(1.0, 7.0, 2.0), Zv_pt(1.0, 7.0));
}

TEST(DistributionWrappers, BinomialProbabilities) {
  // 120/1024 is C(10, 3) / 2^10. At x = n the cumulative probability must be exactly 1.
  EXPECT_NEAR(Zv_dbinom(3, 10, 0.5), 120.0 / 1024.0, 1e-15);
  EXPECT_DOUBLE_EQ(Zv_pbinom(10, 10, 0.3), 1.0);
  // P(X <= 1) for n = 4, p = 0.25: (3/4)^4 + 4 (1/4)(3/4)^3.
  EXPECT_NEAR(Zv_pbinom(1, 4, 0.25), std::pow(0.75, 4) + 4 * 0.25 * std::pow(0.75, 3), 1e-15);
}

// A probability above 1, negative degrees of freedom and p = 2 must each come back as NaN.
TEST(DistributionWrappers, OutOfDomainArgumentsReturnNaN) {
  EXPECT_TRUE(std::isnan(Zv_qz(1.5)));
  EXPECT_TRUE(std::isnan(Zv_pt(1.0, -2.0)));
  EXPECT_TRUE(std::isnan(Zv_dbinom(1, 10, 2.0)));
}

// The median maps to zero. For t and z this holds exactly. For chi-squared the median comes from
// Zv_qchisq(0.5, df), so it holds to within 1e-12. The two checks after the loop show that the
// result keeps the sign of the score's side of the median.
TEST(ScoreConversions, MediansMapToZero) {
  for (double df : {1.0, 3.0, 25.0}) {
    EXPECT_EQ(Zv_t2z(0.0, df), 0.0) << "df " << df;
    EXPECT_EQ(Zv_z2t(0.0, df), 0.0) << "df " << df;
    EXPECT_NEAR(Zv_chisq2z(Zv_qchisq(0.5, df, 0), df), 0.0, 1e-12) << "df " << df;
  }
  EXPECT_LT(Zv_chisq2z(0.5 * Zv_qchisq(0.5, 4.0, 0), 4.0), 0.0);
  EXPECT_GT(Zv_chisq2z(2.0 * Zv_qchisq(0.5, 4.0, 0), 4.0), 0.0);
}

TEST(ScoreConversions, TToZAndBackGivesTheSameT) {
  struct Case {
    const char *name;
    double t, df;
  } cases[] = {{"moderate negative", -2.5, 10.0}, {"moderate positive", 3.1, 5.0}, {"very negative", -40.0, 8.0},
               {"very positive", 40.0, 8.0},      {"huge positive", 1e6, 3.0},     {"one df", 7.0, 1.0}};
  for (const Case &c : cases) {
    double z = Zv_t2z(c.t, c.df);
    // If z came out infinite or NaN, the back conversion would be meaningless, so the case stops
    // there.
    ASSERT_TRUE(std::isfinite(z)) << c.name;
    EXPECT_NEAR(Zv_z2t(z, c.df), c.t, 1e-8 * std::fabs(c.t)) << c.name;
  }
}

TEST(ScoreConversions, LargePositiveScoresStayFinite) {
  // The lower-tail log probability of these scores rounds to 0; the result
  // must still be the finite mirror image of the negative score.
  struct Case {
    const char *name;
    // The function pointer lets one table drive both Zv_z2t and Zv_t2z.
    double (*convert)(double, double);
    double score, df;
  } cases[] = {{"z2t(40, 10)", Zv_z2t, 40.0, 10.0},
               {"z2t(60, 3)", Zv_z2t, 60.0, 3.0},
               {"t2z(1e5, 5)", Zv_t2z, 1e5, 5.0},
               {"t2z(1e12, 30)", Zv_t2z, 1e12, 30.0}};
  for (const Case &c : cases) {
    double up = c.convert(c.score, c.df), down = c.convert(-c.score, c.df);
    EXPECT_TRUE(std::isfinite(up)) << c.name << " gave " << up;
    EXPECT_GT(up, 0.0) << c.name;
    // The conversions are odd functions, so the positive score must mirror the negative one to
    // 1e-12 relative.
    EXPECT_NEAR(up, -down, 1e-12 * std::fabs(down)) << c.name;
  }
  // With 3 df, the upper tail at 3000 is far below the smallest double. A finite z that still
  // grows from 2000 to 3000 shows that the tail was not rounded away.
  double z = Zv_chisq2z(3000.0, 3.0);
  EXPECT_TRUE(std::isfinite(z)) << z;
  EXPECT_GT(z, Zv_chisq2z(2000.0, 3.0));
  // An infinite t must map to an infinite z rather than NaN.
  EXPECT_EQ(Zv_t2z(std::numeric_limits<double>::infinity(), 4.0), std::numeric_limits<double>::infinity());
}

TEST(ScoreConversions, IncreaseAcrossTheSwitchToTheUpperTail) {
  // Sweep through the scores where the lower-tail log probability reaches 0.
  double previous_t = -std::numeric_limits<double>::infinity();
  double previous_z = -std::numeric_limits<double>::infinity();
  double previous_c = -std::numeric_limits<double>::infinity();
  // 473 scores from 1 to 60 in steps of 0.125. t2z receives s squared and chisq2z receives 4 s
  // squared, so all three conversions cross into their far upper tails within the same sweep.
  for (double s = 1.0; s <= 60.0; s += 0.125) {
    double t = Zv_z2t(s, 10.0), z = Zv_t2z(s * s, 4.0), c = Zv_chisq2z(s * s * 4, 2.0);
    ASSERT_TRUE(std::isfinite(t) && std::isfinite(z) && std::isfinite(c)) << "score " << s;
    EXPECT_GE(t, previous_t) << "z2t at " << s;
    EXPECT_GE(z, previous_z) << "t2z at " << s;
    EXPECT_GE(c, previous_c) << "chisq2z at " << s;
    previous_t = t;
    previous_z = z;
    previous_c = c;
  }
}

}  // namespace
