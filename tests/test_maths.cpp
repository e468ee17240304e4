// Descriptive statistics, effect sizes, tests and random integers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <random>
#include <sstream>
#include <vector>

#include "support.h"

namespace {

const char kClosing[] = ".\nThe program will close as this problem could cause fatal errors.\n";
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// Units in the last place of a float near v: the scale of single-precision results.
double float_ulp(double v) {
  return std::nextafter(static_cast<float>(std::fabs(v)), INFINITY) - static_cast<float>(std::fabs(v));
}

// Binomial probability from the test's own log-gamma (double precision).
double binom_pmf(int i, int n, double p) {
  return std::exp(std::lgamma(n + 1.0) - std::lgamma(i + 1.0) - std::lgamma(n - i + 1.0) + i * std::log(p) +
                  (n - i) * std::log1p(-p));
}

// Two-sided exact p-value by definition: the total probability of every
// outcome no more likely than the observed one (relative tolerance 1e-7).
double binom_reference(int x, int n, double p) {
  double threshold = binom_pmf(x, n, p) * (1 + 1e-7);
  double sum = 0.0;
  for (int i = 0; i <= n; i++)
    if (binom_pmf(i, n, p) <= threshold) sum += binom_pmf(i, n, p);
  return sum;
}

TEST(Rounding, HalvesGoAwayFromZero) {
  struct Case {
    const char *name;
    float x, expected;
  } cases[] = {{"2.5", 2.5f, 3.0f},
               {"-2.5", -2.5f, -3.0f},
               {"0.5", 0.5f, 1.0f},
               {"-0.5", -0.5f, -1.0f},
               {"0.49999997", 0.49999997f, 0.0f},
               {"-0.49999997", -0.49999997f, -0.0f},
               {"1.4", 1.4f, 1.0f},
               {"-1.6", -1.6f, -2.0f},
               {"zero", 0.0f, 0.0f},
               {"2^23 + 1", 8388609.0f, 8388609.0f}};
  for (const Case &c : cases) EXPECT_EQ(Zv_round(c.x), c.expected) << c.name;
  EXPECT_TRUE(std::isnan(Zv_round(kNaN)));
}

TEST(SmallFunctions, AbsoluteValueAndLog1p) {
  EXPECT_EQ(Zv_abs(-3.25f), 3.25f);
  EXPECT_EQ(Zv_abs(2.0f), 2.0f);
  EXPECT_FALSE(std::signbit(Zv_abs(-0.0f)));
  // ln(1 + 1e-7) keeps its precision where log(1 + x) would not.
  EXPECT_NEAR(Zv_log1p(1e-7f), 1e-7, 1e-14);
  EXPECT_FLOAT_EQ(Zv_log1p(1.0f), static_cast<float>(std::log(2.0)));
}

TEST(LogGamma, MatchesKnownValuesToSinglePrecision) {
  EXPECT_NEAR(Zv_loggamma(1.0f), 0.0, 1e-10);
  EXPECT_NEAR(Zv_loggamma(2.0f), 0.0, 1e-10);
  EXPECT_NEAR(Zv_loggamma(0.5f), 0.5 * std::log(M_PI), float_ulp(0.5 * std::log(M_PI)));
  // Gamma(5) = 24, Gamma(11) = 10!.
  EXPECT_NEAR(Zv_loggamma(5.0f), std::log(24.0), 2 * float_ulp(std::log(24.0)));
  EXPECT_NEAR(Zv_loggamma(11.0f), std::log(3628800.0), 2 * float_ulp(std::log(3628800.0)));
  EXPECT_TRUE(std::isnan(Zv_loggamma(-1.0f)) || std::isinf(Zv_loggamma(-1.0f)));
}

uint32_t bits_of(float f) {
  uint32_t b;
  memcpy(&b, &f, 4);
  return b;
}

// The six-term Lanczos series as written, with each x + k formed either in
// single precision (the defined steps) or in double (what they must not be).
float loggamma_steps(float x, bool shifts_in_float) {
  const double xd = x;
  double shifted[6];
  for (int k = 1; k <= 5; k++) shifted[k] = shifts_in_float ? static_cast<double>(x + static_cast<float>(k)) : xd + k;
  double series = 76.18009173 / xd;
  series = series + 1.0;
  series = series - 86.50532033 / shifted[1];
  series = series + 24.01409822 / shifted[2];
  series = series - 1.231739516 / shifted[3];
  series = series + 0.00120858003 / shifted[4];
  series = series - 5.36382e-6 / shifted[5];
  return static_cast<float>((xd - 0.5) * std::log(xd + 4.5) - (xd + 4.5) + std::log(2.50662827465 * series));
}

TEST(LogGamma, FormsEachShiftInSinglePrecisionBitForBit) {
  // Among these arguments, several round to another float when the shifts
  // x + k are formed in double: the comparison tells the two apart.
  const float xs[] = {0.35f, 0.5f, 0.7f, 0.9f, 1.0f, 1.1f, 2.2f, 2.7f, 3.3f, 4.6f, 7.9f, 25.3f};
  int told_apart = 0;
  for (float x : xs) {
    EXPECT_EQ(bits_of(Zv_loggamma(x)), bits_of(loggamma_steps(x, true))) << "x = " << x;
    told_apart += bits_of(loggamma_steps(x, true)) != bits_of(loggamma_steps(x, false));
  }
  EXPECT_GE(told_apart, 6);
}

TEST(Descriptive, MeanVarianceAndSd) {
  float four[] = {1, 2, 3, 4};
  EXPECT_EQ(Zv_mean(4, four), 2.5f);
  EXPECT_EQ(Zv_var(4, four), static_cast<float>(5.0 / 3.0));
  EXPECT_EQ(Zv_sd(4, four), std::sqrt(static_cast<float>(5.0 / 3.0)));
  // About another centre: deviations -1, 0, 1, 2 give 6 / 3.
  EXPECT_EQ(Zv_var_knowing_mean(4, four, 2.0f), 2.0f);
  EXPECT_EQ(Zv_sd_knowing_mean(4, four, 2.0f), std::sqrt(2.0f));
  // The sum is kept in double: a float running sum would lose the 1.
  float cancel[] = {1e8f, 1.0f, -1e8f};
  EXPECT_EQ(Zv_mean(3, cancel), static_cast<float>(1.0 / 3.0));
}

TEST(Descriptive, VarianceSquaresEachDeviationInSinglePrecision) {
  // Each deviation and its square are floats, only the sum is a double. Small
  // random samples are checked against those steps; among them are samples
  // for which squaring in double would give another variance.
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> spread(-3.0f, 3.0f);
  int telling = 0;
  for (int trial = 0; trial < 200; trial++) {
    float values[3] = {spread(rng), spread(rng), spread(rng)};
    float mean = Zv_mean(3, values);
    double sum = 0.0, wide = 0.0;
    for (float v : values) {
      float deviation = v - mean;
      float square = deviation * deviation;
      sum += square;
      wide += static_cast<double>(deviation) * deviation;
    }
    float expected = static_cast<float>(sum / 2);
    telling += expected != static_cast<float>(wide / 2);
    ASSERT_EQ(Zv_var_knowing_mean(3, values, mean), expected) << "trial " << trial;
    ASSERT_EQ(Zv_var(3, values), expected) << "trial " << trial;
    ASSERT_EQ(Zv_sd(3, values), std::sqrt(expected)) << "trial " << trial;
  }
  EXPECT_GT(telling, 10);
}

TEST(Descriptive, DegenerateSamplesGiveNaN) {
  float one[] = {5.0f};
  EXPECT_TRUE(std::isnan(Zv_mean(0, one)));
  EXPECT_TRUE(std::isnan(Zv_var(1, one)));
  EXPECT_TRUE(std::isnan(Zv_sd(1, one)));
}

TEST(ComplementaryP, CountsReferenceValuesStrictlyBelow) {
  float reference[] = {1, 2, 2, 3};
  int ireference[] = {1, 2, 2, 3};
  struct Case {
    float x;
    float expected;
  } cases[] = {{0.5f, 0.0f}, {1.0f, 0.0f}, {1.5f, 0.25f}, {2.0f, 0.25f}, {2.5f, 0.75f}, {3.0f, 0.75f}, {3.5f, 1.0f}};
  for (const Case &c : cases) EXPECT_EQ(Zv_float2complp(c.x, 4, reference), c.expected) << "x = " << c.x;
  struct IntCase {
    int x;
    float expected;
  } icases[] = {{0, 0.0f}, {1, 0.0f}, {2, 0.25f}, {3, 0.75f}, {4, 1.0f}};
  for (const IntCase &c : icases) EXPECT_EQ(Zv_int2complp(c.x, 4, ireference), c.expected) << "x = " << c.x;
}

// An empty sample has no value below x: the fraction is 0, and nothing is
// read. The values around the array would give 1 if they were read.
TEST(ComplementaryP, EmptySampleGivesZero) {
  float fguard[] = {-100.0f, 5.0f, -100.0f};
  int iguard[] = {-100, 5, -100};
  for (int n : {0, -1, -7}) {
    EXPECT_EQ(Zv_float2complp(10.0f, n, fguard + 1), 0.0f) << "n = " << n;
    EXPECT_EQ(Zv_int2complp(10, n, iguard + 1), 0.0f) << "n = " << n;
    EXPECT_EQ(Zv_float2complp(10.0f, n, nullptr), 0.0f) << "n = " << n;
    EXPECT_EQ(Zv_int2complp(10, n, nullptr), 0.0f) << "n = " << n;
  }
}

TEST(ComplementaryP, AgreesWithCountingOnALongSample) {
  // 1000 sorted values with runs of ties; the bisection must equal a count.
  float reference[1000];
  for (int i = 0; i < 1000; i++) reference[i] = static_cast<float>(i / 7);
  for (float x = -1.0f; x < 150.0f; x += 0.5f) {
    int below = 0;
    for (float r : reference) below += r < x;
    float expected = x > reference[999] ? 1.0f : static_cast<float>(below) / 1000.0f;
    EXPECT_EQ(Zv_float2complp(x, 1000, reference), expected) << "x = " << x;
  }
}

// Hedges' J in double from the standard library's log-gamma.
double hedges_j(double nu) { return std::exp(std::lgamma(nu / 2) - std::lgamma((nu - 1) / 2)) / std::sqrt(nu / 2); }

// Relative tolerance of a single-precision J(nu): the two log-gamma values
// are floats, so their difference carries about one ulp of ln Gamma(nu / 2)
// each, plus a few roundings of the remaining float steps.
double hedges_tolerance(double nu) { return 2 * float_ulp(std::lgamma(nu / 2)) + 8 * FLT_EPSILON; }

// Worked by hand: the m = 4 values that are not NaN in decreasing order,
// 1, 0.5, 0.25, 0.125, times m / i for i = 4, 3, 2, 1 give 1, 2/3, 0.5, 0.5,
// whose running minimum they already are; the NaN stays NaN.
TEST(BenjaminiHochberg, AdjustsInPlaceAndRefusesBadArguments) {
  std::vector<double> p = {0.125, kNaN, 1.0, 0.25, 0.5};
  EXPECT_EQ(Zv_p_adjust_bh(5, p.data(), p.data()), 4);
  EXPECT_EQ(p[0], 0.5);
  EXPECT_TRUE(std::isnan(p[1]));
  EXPECT_EQ(p[2], 1.0);
  EXPECT_EQ(p[3], 0.5);
  EXPECT_EQ(p[4], 4.0 / 3 * 0.5);

  std::vector<double> q = {0.5, 0.2}, out = {7, 7};
  EXPECT_EQ(Zv_p_adjust_bh(0, q.data(), out.data()), 0) << "no value";
  EXPECT_EQ(Zv_p_adjust_bh(0, static_cast<const double *>(nullptr), static_cast<double *>(nullptr)), 0)
      << "no value, no arrays";
  EXPECT_EQ(Zv_p_adjust_bh(-1, q.data(), out.data()), -1) << "negative count";
  EXPECT_EQ(Zv_p_adjust_bh(2, nullptr, out.data()), -1) << "no p-values";
  EXPECT_EQ(Zv_p_adjust_bh(2, q.data(), nullptr), -1) << "no destination";
  EXPECT_EQ(Zv_p_adjust_bh(2, static_cast<const float *>(nullptr), static_cast<float *>(nullptr)), -1) << "floats";
  EXPECT_EQ(out, std::vector<double>({7, 7})) << "untouched";
}

TEST(EffectSizes, HedgesCorrectionAndItsInverse) {
  EXPECT_NEAR(Zv_unbias_d(1.0f, 10.0f), 0.9227, 1e-4);
  struct Case {
    const char *name;
    float d, nu;
  } cases[] = {
      {"small df", 0.8f, 2.5f}, {"ten df", -1.3f, 10.0f}, {"many df", 0.2f, 200.0f}, {"zero effect", 0.0f, 7.0f}};
  for (const Case &c : cases) {
    double expected = c.d * hedges_j(c.nu);
    EXPECT_NEAR(Zv_unbias_d(c.d, c.nu), expected, hedges_tolerance(c.nu) * std::fabs(expected)) << c.name;
    EXPECT_NEAR(Zv_rebias_d(Zv_unbias_d(c.d, c.nu), c.nu), c.d, 4 * float_ulp(c.d)) << c.name;
  }
}

TEST(EffectSizes, TStatisticsAndEffectSizesConvert) {
  struct Case {
    const char *name;
    float t, n1, n2;
  } cases[] = {{"small groups", 2.1f, 6, 8}, {"equal groups", -3.4f, 20, 20}, {"large groups", 1.5f, 150, 90}};
  for (const Case &c : cases) {
    double one = c.t / std::sqrt(c.n1) * hedges_j(c.n1 - 1);
    float d1 = Zv_d_from_t_one(c.t, c.n1);
    EXPECT_NEAR(d1, one, hedges_tolerance(c.n1 - 1) * std::fabs(one)) << c.name;
    EXPECT_NEAR(Zv_t_from_d_one(d1, c.n1), c.t, 8 * FLT_EPSILON * std::fabs(c.t)) << c.name;
    double two = c.t * std::sqrt(1.0 / c.n1 + 1.0 / c.n2) * hedges_j(c.n1 + c.n2 - 2);
    float d2 = Zv_d_from_t_two(c.t, c.n1, c.n2);
    EXPECT_NEAR(d2, two, hedges_tolerance(c.n1 + c.n2 - 2) * std::fabs(two)) << c.name;
    EXPECT_NEAR(Zv_t_from_d_two(d2, c.n1, c.n2), c.t, 8 * FLT_EPSILON * std::fabs(c.t)) << c.name;
  }
}

TEST(EffectSizes, PooledStandardDeviation) {
  EXPECT_FLOAT_EQ(Zv_pooled_sd(10, 2, 20, 3), static_cast<float>(std::sqrt((9 * 4.0 + 19 * 9.0) / 28)));
  EXPECT_FLOAT_EQ(Zv_pooled_sd(5, 1.5f, 5, 1.5f), 1.5f);
}

// Truncated-normal moments from the test's own normal functions.
void truncnorm_reference(double mu, double sigma, double lo, double hi, double *p, double *ratio) {
  auto phi = [](double z) { return std::exp(-0.5 * z * z) / std::sqrt(2 * M_PI); };
  auto cdf = [](double z) { return 0.5 * std::erfc(-z / std::sqrt(2.0)); };
  double a = (lo - mu) / sigma, b = (hi - mu) / sigma, mass = cdf(b) - cdf(a);
  double r = (phi(a) - phi(b)) / mass;
  double mean = mu + sigma * r;
  double var = sigma * sigma * (1 + (a * phi(a) - b * phi(b)) / mass - r * r);
  *p = (mean - lo) / (hi - lo);
  *ratio = var / ((hi - lo) * (hi - lo) * *p * (1 - *p));
}

TEST(TruncatedNormal, TwoPointDescriptionKeepsTheMean) {
  struct Case {
    const char *name;
    float mu, sigma, lo, hi;
  } cases[] = {{"centred wide", 0.0f, 1.0f, -10.0f, 10.0f},
               {"centred narrow", 2.0f, 1.0f, 1.5f, 2.5f},
               {"skewed", 0.3f, 0.2f, 0.0f, 1.0f},
               {"mostly below", -1.0f, 2.0f, 0.0f, 3.0f}};
  for (const Case &c : cases) {
    double p, ratio;
    truncnorm_reference(c.mu, c.sigma, c.lo, c.hi, &p, &ratio);
    float out[2] = {0, 0};
    Zv_truncnorm2pseudobinom(out, c.mu, c.sigma, c.lo, c.hi);
    EXPECT_NEAR(out[0], p, 1e-6) << c.name;
    EXPECT_NEAR(out[1], ratio, 1e-5 * ratio) << c.name;
  }
  float out[2] = {0, 0};
  Zv_truncnorm2pseudobinom(out, 0.0f, 1.0f, -10.0f, 10.0f);
  EXPECT_EQ(out[0], 0.5f);
  EXPECT_NEAR(out[1], 0.01f, 1e-7);  // variance 1 against (20 / 2)^2
}

// The two-point description as written: alpha, beta and hi - lo in single
// precision (or, to tell them apart, in double), everything after in double.
void truncnorm_steps(float *out, float mu, float sigma, float lo, float hi, bool standardise_in_float,
                     bool width_in_float) {
  double alpha, beta;
  if (standardise_in_float) {
    alpha = (lo - mu) / sigma;
    beta = (hi - mu) / sigma;
  } else {
    alpha = (static_cast<double>(lo) - mu) / sigma;
    beta = (static_cast<double>(hi) - mu) / sigma;
  }
  const double width = width_in_float ? static_cast<double>(hi - lo) : static_cast<double>(hi) - lo;
  const double phi_alpha = Zv_dz(alpha), phi_beta = Zv_dz(beta);
  const double mass = Zv_pz(beta) - Zv_pz(alpha);
  if (mass < 1e-5) {
    out[0] = -1.0f;
    return;
  }
  const double r = (phi_alpha - phi_beta) / mass;
  const double m = mu + static_cast<double>(sigma) * r;
  const double p = (m - lo) / width;
  out[0] = static_cast<float>(p);
  const double v = static_cast<double>(sigma) * sigma * (1.0 + (alpha * phi_alpha - beta * phi_beta) / mass - r * r);
  out[1] = static_cast<float>(v / (width * width * p * (1.0 - p)));
}

TEST(TruncatedNormal, SinglePrecisionStepsGiveTheResultBitForBit) {
  struct Case {
    float mu, sigma, lo, hi;
  } cases[] = {{0.3f, 0.7f, 0.1f, 1.7f},   {0.3f, 0.2f, 0.0f, 1.0f},     {0.1f, 0.3f, -0.7f, 0.9f},
               {1.3f, 0.9f, 0.2f, 2.6f},   {0.45f, 0.35f, 0.15f, 1.15f}, {5.1f, 2.3f, 1.7f, 9.9f},
               {0.33f, 0.77f, 0.11f, 0.99f}, {-0.3f, 1.1f, -1.9f, 0.7f}};
  // Counts of outputs that the double-precision variants change.
  int standardised_apart = 0, width_apart = 0;
  for (const Case &c : cases) {
    float got[2] = {0, 0}, want[2] = {0, 0}, standardised[2] = {0, 0}, width[2] = {0, 0};
    Zv_truncnorm2pseudobinom(got, c.mu, c.sigma, c.lo, c.hi);
    truncnorm_steps(want, c.mu, c.sigma, c.lo, c.hi, true, true);
    truncnorm_steps(standardised, c.mu, c.sigma, c.lo, c.hi, false, true);
    truncnorm_steps(width, c.mu, c.sigma, c.lo, c.hi, true, false);
    for (int k = 0; k < 2; k++) {
      EXPECT_EQ(bits_of(got[k]), bits_of(want[k]))
          << "out[" << k << "] for mu " << c.mu << ", sigma " << c.sigma << ", [" << c.lo << ", " << c.hi << "]";
      standardised_apart += bits_of(standardised[k]) != bits_of(want[k]);
      width_apart += bits_of(width[k]) != bits_of(want[k]);
    }
  }
  EXPECT_GE(standardised_apart, 3);
  EXPECT_GE(width_apart, 3);
}

TEST(TruncatedNormal, NegligibleMassIsFlagged) {
  float out[2] = {0.0f, 42.0f};
  Zv_truncnorm2pseudobinom(out, 0.0f, 1.0f, 10.0f, 11.0f);
  EXPECT_EQ(out[0], -1.0f);
  EXPECT_EQ(out[1], 42.0f);
}

TEST(Power, ZeroEffectGivesTheTestSize) {
  double t = Zv_qt(0.95, 18);
  EXPECT_NEAR(Zv_power_t2n_test_from_t_thr(10, 10, 0.0, t), 0.05, 1e-12);
  EXPECT_NEAR(Zv_power_t2n_test_from_t_thr(19, 0.0, t), 0.05, 1e-12);
}

TEST(Power, SignOfTheEffectDoesNotMatterAndLargerSamplesHelp) {
  double t = Zv_qt(0.975, 38);
  double up = Zv_power_t2n_test_from_t_thr(20, 20, 0.6, t);
  EXPECT_EQ(up, Zv_power_t2n_test_from_t_thr(20, 20, -0.6, t));
  EXPECT_LT(up, Zv_power_t2n_test_from_t_thr(40, 40, 0.6, t));
  // The one-sample form is the lower-tail complement with ncp = d sqrt(n).
  double t1 = Zv_qt(0.975, 24);
  EXPECT_NEAR(Zv_power_t2n_test_from_t_thr(25, 0.5, t1), 1.0 - Zv_pnt(t1, 24, 2.5), 1e-15);
}

TEST(BinomialTest, DegenerateProbabilitiesAndTheCentre) {
  struct Case {
    const char *name;
    double x, n, p, expected;
  } cases[] = {{"p 0, no success", 0, 10, 0, 1},  {"p 0, one success", 1, 10, 0, 0},
               {"x at the mean", 5, 10, 0.5, 1},  {"p 1, all successes", 10, 10, 1, 1},
               {"p 1, one failure", 9, 10, 1, 0}, {"rounded counts", 4.6, 9.6, 0.5, 1}};
  for (const Case &c : cases) EXPECT_EQ(Zv_binom_test(c.x, c.n, c.p), c.expected) << c.name;
}

TEST(BinomialTest, AgreesWithTheDefinitionOfTheTwoSidedPValue) {
  struct Case {
    const char *name;
    int x, n;
    double p;
  } cases[] = {{"asymmetric lower", 1, 10, 0.3}, {"asymmetric upper", 7, 10, 0.3}, {"small p", 3, 20, 0.1},
               {"upper half", 60, 100, 0.5},     {"no success", 0, 100, 0.5},      {"all successes", 30, 30, 0.8},
               {"far upper", 95, 100, 0.5},      {"single trial", 1, 1, 0.4}};
  for (const Case &c : cases) {
    double expected = binom_reference(c.x, c.n, c.p);
    EXPECT_NEAR(Zv_binom_test(c.x, c.n, c.p), expected, 1e-9 * expected) << c.name;
  }
  // Both tails by hand: 0 or 100 successes out of 100 at p = 0.5 is 2^-99
  // (the upper tail must not vanish against 1).
  EXPECT_NEAR(Zv_binom_test(0, 100, 0.5), std::ldexp(1.0, -99), 1e-12 * std::ldexp(1.0, -99));
  EXPECT_NEAR(Zv_binom_test(100, 100, 0.5), std::ldexp(1.0, -99), 1e-12 * std::ldexp(1.0, -99));
  EXPECT_EQ(Zv_binom_test(2.6, 10, 0.5), Zv_binom_test(3, 10, 0.5));
}

// The binomial test as written: every outcome on the far side of the mean is
// tested against the threshold. The far tail is summed outcome by outcome so
// that it keeps its relative precision.
double binom_literal(int x, int n, double p) {
  double dx = Zv_dbinom(x, n, p), m = n * p, threshold = dx * 1.0000001;
  if (x == m) return 1.0;
  auto upper_from = [&](int k) {  // P(X > k)
    double sum = 0.0;
    for (int i = n; i > k; i--) sum += Zv_dbinom(i, n, p);
    return sum;
  };
  int y = 0;
  if (x < m) {
    for (int i = static_cast<int>(std::ceil(m)); i <= n; i++) y += Zv_dbinom(i, n, p) <= threshold;
    return Zv_pbinom(x, n, p) + upper_from(n - y);
  }
  for (int i = static_cast<int>(std::floor(m)); i >= 0; i--) y += Zv_dbinom(i, n, p) <= threshold;
  return Zv_pbinom(y - 1, n, p) + upper_from(x - 1);
}

TEST(BinomialTest, BisectionCountsLikeTestingEveryOutcome) {
  std::mt19937 rng(2024);
  struct Case {
    int x, n;
    double p;
  };
  std::vector<Case> cases = {{0, 1, 0.5},        {1, 1, 0.5},      {0, 2, 0.5},         {2, 3, 0.5},
                             {0, 100, 0.5},      {100, 100, 0.5},  {1, 10, 0.3},        {4, 10, 0.3},
                             {3, 9, 0.3},        {0, 1000, 0.001}, {3, 1000, 0.001},    {999, 1000, 0.999},
                             {500, 1001, 0.5},   {3, 7, 1.0 / 7},  {20000, 50000, 0.4}, {19000, 50000, 0.4},
                             {21000, 50000, 0.4}};
  std::uniform_int_distribution<int> trials(1, 400);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (int k = 0; k < 1500; k++) {
    int n = trials(rng);
    double p = k % 5 == 0 ? std::pow(10.0, -4 * unit(rng)) : unit(rng);
    if (k % 7 == 0) p = static_cast<double>(1 + k % 9) / 10;  // mean often a whole number
    int x = std::uniform_int_distribution<int>(0, n)(rng);
    if (k % 3 == 0) x = std::clamp(static_cast<int>(n * p) + k % 4 - 1, 0, n);  // next to the mean
    cases.push_back({x, n, p});
  }
  for (const Case &c : cases) {
    double expected = binom_literal(c.x, c.n, c.p);
    ASSERT_NEAR(Zv_binom_test(c.x, c.n, c.p), expected, 1e-11 * expected)
        << "x " << c.x << " n " << c.n << " p " << c.p;
  }
}

// Set by every test that draws in this process: the reseeding chain can only
// be followed from the state a process starts with.
bool g_process_has_drawn = false;

TEST(RandomIntegers, StayBetweenOneAndN) {
  g_process_has_drawn = true;
  for (int i = 0; i < 200; i++) EXPECT_EQ(Zv_runif_int(1), 1);
  int seen[8] = {0};
  for (int i = 0; i < 3000; i++) {
    int r = Zv_runif_int(7);
    ASSERT_GE(r, 1);
    ASSERT_LE(r, 7);
    seen[r]++;
  }
  for (int v = 1; v <= 7; v++) EXPECT_GT(seen[v], 300) << "value " << v;
  int big = Zv_runif_int(100000000);
  EXPECT_GE(big, 1);
  EXPECT_LE(big, 100000000);
}

TEST(RandomIntegers, NBelowOneIsFatal) {
  for (int n : {0, -5}) {
    vt::Child c = vt::run_in_child([n] { Zv_runif_int(n); });
    EXPECT_TRUE(c.exited) << n;
    EXPECT_EQ(c.status, 1) << n;
    EXPECT_EQ(c.out, "\n\nWARNING: Random integers are drawn from 1 to n, and n must be at least 1 (n is " +
                         std::to_string(n) + ")" + kClosing);
  }
}

// The written procedure, literally, for a process whose first draws happen
// within one calendar second T: the pool holds T (little-endian) and zeros
// until the 24th reseeding step.
struct ReferenceChain {
  uint32_t seed = 0;
  unsigned char pool[24] = {0};
  int cursor = 0;
  explicit ReferenceChain(int64_t t) {
    for (int b = 0; b < 8; b++) pool[b] = static_cast<unsigned char>(static_cast<uint64_t>(t) >> (8 * b));
    seed ^= static_cast<uint32_t>(t);
  }
  void reseed() {
    seed = ((seed * 257u) | 1u) + pool[cursor++];
    srand(seed);
  }
  int group() {
    float u;
    do {
      reseed();
      u = static_cast<float>(rand()) * (1.0f / 2147483648.0f) * 1001.0f;
    } while (u >= 1000.0f);
    return static_cast<int>(u);
  }
  int draw(int n) {
    float x;
    do {
      int g1 = group(), g2 = group(), g3 = group();
      int k = g1 * 1000000 + g2 * 1000 + g3;
      x = static_cast<float>(k) / 1e9f * static_cast<float>(n + 2) + 1.0f;
    } while (x >= static_cast<float>(n + 1));
    if (x > n) x = static_cast<float>(n);
    return static_cast<int>(x);
  }
};

TEST(RandomIntegers, FirstDrawsFollowTheReseedingChain) {
  // The draws run in a child forked from a process that has not drawn yet;
  // if this one has, the test reruns itself as a fresh process. The rand()
  // after each draw shows the seed the draw left behind.
  if (g_process_has_drawn) {
    vt::Child fresh =
        vt::run_program({"/proc/self/exe", "--gtest_filter=RandomIntegers.FirstDrawsFollowTheReseedingChain"});
    EXPECT_EQ(fresh.status, 0) << fresh.out;
    EXPECT_NE(fresh.out.find("[  PASSED  ] 1 test"), std::string::npos) << fresh.out;
    return;
  }
  for (int attempt = 0; attempt < 3; attempt++) {
    vt::Child c = vt::run_in_child([] {
      long t0 = static_cast<long>(time(nullptr));
      int a = Zv_runif_int(1000000);
      int ra = rand();
      int b = Zv_runif_int(999);
      int rb = rand();
      long t1 = static_cast<long>(time(nullptr));
      printf("%ld %ld %d %d %d %d\n", t0, t1, a, ra, b, rb);
    });
    ASSERT_EQ(c.status, 0) << c.out;
    std::istringstream in(c.out);
    long t0, t1;
    int a, ra, b, rb;
    in >> t0 >> t1 >> a >> ra >> b >> rb;
    if (t0 != t1) continue;  // the second changed under the draws: try again
    ReferenceChain chain(t0);
    EXPECT_EQ(a, chain.draw(1000000));
    EXPECT_EQ(ra, rand());
    EXPECT_EQ(b, chain.draw(999));
    EXPECT_EQ(rb, rand());
    return;
  }
  FAIL() << "the calendar second changed during every attempt";
}

}  // namespace
