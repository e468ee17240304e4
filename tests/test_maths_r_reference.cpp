// Statistics against R, the reference its users trust: each test writes a
// small R script, runs Debian's Rscript on it and compares case by case.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cfloat>
#include <cmath>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support.h"

namespace {

const char kRscript[] = "/usr/bin/Rscript";

using vt::r_vector;

// Runs the script (which must print its results with
// cat(sprintf("%.17g\n", ...), sep = "")) and returns the numbers it printed.
std::vector<double> run_r(const std::string &script) {
  vt::TempDir dir;
  std::string path = dir.file("reference.R");
  vt::write_file(path, script);
  vt::Child c = vt::run_program({kRscript, "--vanilla", path});
  EXPECT_EQ(c.status, 0) << c.err;
  std::vector<double> values;
  std::istringstream in(c.out);
  std::string word;
  while (in >> word) values.push_back(strtod(word.c_str(), nullptr));
  return values;
}

#define REQUIRE_RSCRIPT() \
  if (access(kRscript, X_OK) != 0) GTEST_SKIP() << kRscript << " is not installed (Debian package r-base-core)"

// Spacing of floats near v: the rounding unit of a single-precision result.
double float_ulp(double v) {
  float f = static_cast<float>(std::fabs(v));
  return std::nextafter(f, INFINITY) - f;
}

TEST(AgainstR, BinomialTestMatchesBinomTest) {
  REQUIRE_RSCRIPT();
  struct Case {
    double x, n, p;
  } cases[] = {{0, 100, 0.5},    {100, 100, 0.5}, {1, 10, 0.3}, {7, 10, 0.3}, {3, 20, 0.1},
               {60, 100, 0.5},   {12, 40, 0.5},   {0, 5, 0.01}, {5, 5, 0.99}, {480, 1000, 0.5},
               {2, 1000, 0.001}, {9, 30, 0.2},    {4, 10, 0.5}, {1, 1, 0.4},  {33, 50, 0.66}};
  std::vector<double> x, n, p;
  for (const Case &c : cases) x.push_back(c.x), n.push_back(c.n), p.push_back(c.p);
  std::vector<double> r =
      run_r("x <- " + r_vector(x) + "; n <- " + r_vector(n) + "; p <- " + r_vector(p) +
            "\nfor (i in seq_along(x)) cat(sprintf('%.17g\\n', binom.test(x[i], n[i], p[i])$p.value))\n");
  ASSERT_EQ(r.size(), std::size(cases));
  for (size_t i = 0; i < r.size(); i++) {
    const Case &c = cases[i];
    // R caps the p-value at 1; the library returns the sum as it is.
    double ours = std::min(1.0, Zv_binom_test(c.x, c.n, c.p));
    EXPECT_NEAR(ours, r[i], 1e-12 * r[i]) << "binom.test(" << c.x << ", " << c.n << ", " << c.p << ")";
  }
  EXPECT_NEAR(r[0], 1.58e-30, 0.01e-30);
}

TEST(AgainstR, PowerMatchesTheNonCentralT) {
  REQUIRE_RSCRIPT();
  // The library narrows the effect size to single precision; R is given the
  // same narrowed value, so the rest compares in double.
  struct Case {
    double n1, n2, d, alpha;
  } cases[] = {{10, 10, 0.5, 0.05}, {20, 35, 0.3, 0.01},  {5, 5, 1.7, 0.05},   {100, 80, 0.2, 0.001},
               {12, 0, 0.8, 0.05},  {30, 0, -0.45, 0.01}, {200, 0, 0.1, 0.05}, {8, 0, 2.5, 0.0001}};
  std::vector<double> t, df, ncp, ours;
  for (const Case &c : cases) {
    double d = std::fabs(static_cast<float>(c.d));
    bool two = c.n2 > 0;
    double dof = two ? c.n1 + c.n2 - 2 : c.n1 - 1;
    double threshold = Zv_qt(1 - c.alpha, dof);
    t.push_back(threshold);
    df.push_back(dof);
    ncp.push_back(two ? d / std::sqrt(1 / c.n1 + 1 / c.n2) : d / std::sqrt(1 / c.n1));
    ours.push_back(two ? Zv_power_t2n_test_from_t_thr(c.n1, c.n2, c.d, threshold)
                       : Zv_power_t2n_test_from_t_thr(c.n1, c.d, threshold));
  }
  std::vector<double> r = run_r("t <- " + r_vector(t) + "; df <- " + r_vector(df) + "; ncp <- " + r_vector(ncp) +
                                "\ncat(sprintf('%.17g\\n', 1 - pt(t, df, ncp = ncp)), sep = '')\n");
  ASSERT_EQ(r.size(), ours.size());
  for (size_t i = 0; i < r.size(); i++)
    EXPECT_NEAR(ours[i], r[i], 1e-12 * r[i] + 1e-15)
        << "n1 " << cases[i].n1 << " n2 " << cases[i].n2 << " d " << cases[i].d;
}

TEST(AgainstR, ScoreConversionsMatchTheLogScaleChains) {
  REQUIRE_RSCRIPT();
  // R's reference takes the lower tail for scores below the median and the
  // upper tail above it, each on the log scale, which is accurate at both ends.
  struct Case {
    char kind;  // 'c' chisq2z, 't' t2z, 'z' z2t
    double score, df;
  } cases[] = {{'t', -2.5, 10},  {'t', 3.1, 5},  {'t', -40, 8},    {'t', -1e6, 3}, {'t', 1e5, 5},  {'t', 1e12, 30},
               {'t', 0.01, 2},   {'t', 12, 1},   {'z', -1.96, 20}, {'z', 2.5, 4},  {'z', -40, 10}, {'z', 40, 10},
               {'z', -150, 50},  {'z', 60, 3},   {'z', 8.5, 12},   {'c', 0.5, 3},  {'c', 7.8, 3},  {'c', 1e-10, 3},
               {'c', 1e-200, 2}, {'c', 3000, 3}, {'c', 5000, 100}, {'c', 40, 1}};
  std::vector<double> kind, score, df, ours;
  for (const Case &c : cases) {
    kind.push_back(c.kind == 'c' ? 0 : c.kind == 't' ? 1 : 2);
    score.push_back(c.score);
    df.push_back(c.df);
    ours.push_back(c.kind == 'c'   ? Zv_chisq2z(c.score, c.df)
                   : c.kind == 't' ? Zv_t2z(c.score, c.df)
                                   : Zv_z2t(c.score, c.df));
  }
  std::string script = "kind <- " + r_vector(kind) + "; s <- " + r_vector(score) + "; df <- " + r_vector(df) + R"(
for (i in seq_along(s)) {
  x <- s[i]; d <- df[i]
  v <- if (kind[i] == 0) {
    if (x < qchisq(0.5, d)) qnorm(pchisq(x, d, log.p = TRUE), log.p = TRUE)
    else qnorm(pchisq(x, d, lower.tail = FALSE, log.p = TRUE), lower.tail = FALSE, log.p = TRUE)
  } else if (kind[i] == 1) {
    if (x < 0) qnorm(pt(x, d, log.p = TRUE), log.p = TRUE)
    else qnorm(pt(x, d, lower.tail = FALSE, log.p = TRUE), lower.tail = FALSE, log.p = TRUE)
  } else {
    if (x < 0) qt(pnorm(x, log.p = TRUE), d, log.p = TRUE)
    else qt(pnorm(x, lower.tail = FALSE, log.p = TRUE), d, lower.tail = FALSE, log.p = TRUE)
  }
  cat(sprintf('%.17g\n', v))
}
)";
  std::vector<double> r = run_r(script);
  ASSERT_EQ(r.size(), ours.size());
  for (size_t i = 0; i < r.size(); i++) {
    const Case &c = cases[i];
    ASSERT_TRUE(std::isfinite(r[i])) << c.kind << "(" << c.score << ", " << c.df << ")";
    EXPECT_NEAR(ours[i], r[i], 1e-13 * std::fabs(r[i]) + 1e-15) << c.kind << "(" << c.score << ", " << c.df << ")";
  }
}

TEST(AgainstR, LogGammaMatchesLgammaToSinglePrecision) {
  REQUIRE_RSCRIPT();
  // Arguments are floats (exact in both programs). The result is rounded to
  // float, half a unit in the last place; near the zeros of ln Gamma (x = 1,
  // 2) the series' own error of about 1e-10 dominates instead.
  std::vector<double> x;
  for (float v : {0.001f, 0.1f, 0.25f, 0.5f, 0.75f, 1.0f, 1.5f, 2.0f, 2.5f, 3.0f, 4.5f, 7.25f, 10.0f, 33.3f, 100.0f,
                  1000.5f, 12345.0f, 1e6f})
    x.push_back(v);
  std::vector<double> r = run_r("x <- " + r_vector(x) + "\ncat(sprintf('%.17g\\n', lgamma(x)), sep = '')\n");
  ASSERT_EQ(r.size(), x.size());
  for (size_t i = 0; i < r.size(); i++)
    EXPECT_NEAR(Zv_loggamma(static_cast<float>(x[i])), r[i], 0.5 * float_ulp(r[i]) + 1e-9) << "lgamma(" << x[i] << ")";
}

TEST(AgainstR, BenjaminiHochbergMatchesPAdjust) {
  REQUIRE_RSCRIPT();
  const double nan = std::nan("");
  std::mt19937 rng(21);
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  std::vector<double> many(300);
  for (double &p : many) p = uniform(rng) * uniform(rng);
  for (size_t i = 10; i < many.size(); i += 37) many[i] = many[i - 3];  // ties
  for (size_t i = 5; i < many.size(); i += 41) many[i] = nan;
  // One study far more significant than the rest, among p-values near 1/2.
  std::vector<double> one_precise(60);
  for (size_t i = 0; i < one_precise.size(); i++) one_precise[i] = 0.45 + 0.001 * static_cast<double>(i);
  one_precise[17] = 1e-12;
  struct Case {
    const char *name;
    std::vector<double> p;
  } cases[] = {
      {"many, with ties and NaN", many},
      {"ties", {0.01, 0.02, 0.02, 0.03, 0.03, 0.03, 0.5, 0.5, 0.04, 0.001}},
      {"NaN left out of the count", {0.02, nan, 0.01, nan, 0.5, 0.03}},
      {"capped at one", {0.9, 0.95, 0.99, 0.8, 0.97, 1.2}},
      {"tiny p-values", {1e-300, 1e-20, 5e-8, 0.2, 1e-300, 4.9e-324}},
      {"one precise among many", one_precise},
      {"two values", {0.04, 0.03}},
      {"one value is kept", {0.3}},
      {"one value is kept even above one", {1.5}},
      {"one value beside NaN is kept", {nan, 0.4, nan}},
      {"only NaN", {nan, nan}},
      {"zeros and ones", {0, 1, 0, 1, 0.5}},
  };
  // R is given each case as doubles and as the floats they round to.
  std::string script = "cases <- list(";
  for (const Case &c : cases) {
    std::vector<double> rounded;
    for (double p : c.p) rounded.push_back(static_cast<float>(p));
    script += r_vector(c.p) + ", " + r_vector(rounded) + ", ";
  }
  script.resize(script.size() - 2);
  script += ")\nfor (p in cases) cat(sprintf('%.17g\\n', p.adjust(p, method = 'BH')), sep = '')\n";
  std::vector<double> r = run_r(script);
  size_t at = 0;
  auto same = [](double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; };
  for (const Case &c : cases) {
    const int n = static_cast<int>(c.p.size());
    ASSERT_LE(at + 2 * c.p.size(), r.size()) << c.name;
    std::vector<double> ours(n, -7.0);
    int counted = Zv_p_adjust_bh(n, c.p.data(), ours.data());
    int not_nan = 0;
    for (double p : c.p) not_nan += !std::isnan(p);
    EXPECT_EQ(counted, not_nan) << c.name;
    for (int i = 0; i < n; i++)
      EXPECT_TRUE(same(ours[i], r[at + i])) << c.name << ", value " << i << ": " << ours[i] << " against R's "
                                            << r[at + i];
    at += n;
    std::vector<float> p32(c.p.begin(), c.p.end()), ours32(n, -7.0f);
    EXPECT_EQ(Zv_p_adjust_bh(n, p32.data(), ours32.data()), not_nan) << c.name;
    for (int i = 0; i < n; i++)
      EXPECT_TRUE(same(ours32[i], static_cast<float>(r[at + i])))
          << c.name << ", float value " << i << ": " << ours32[i] << " against R's " << r[at + i];
    at += n;
  }
  EXPECT_EQ(at, r.size());
}

}  // namespace
