// An independent REML maximiser for the tests: the restricted log-likelihood
// of a random-effects meta-regression evaluated from the normal equations in
// a precision of the test's choosing, and its maximum over tau2 >= 0 found
// by brute force (a dense grid, then golden sections) with the boundary
// compared. Nothing here uses the library.
#ifndef VOVID_TEST_REML_REFERENCE_H
#define VOVID_TEST_REML_REFERENCE_H

#include <cmath>
#include <vector>

namespace vt {

// k studies: effects y, sampling variances v, and the k x p design x
// (row-major; the intercept column included; at most 8 columns).
struct MetaStudies {
  int p = 1;
  std::vector<double> y, v, x;
  int k() const { return static_cast<int>(y.size()); }
};

// Studies with a common mean (a design of ones).
MetaStudies intercept_only(const std::vector<double> &y, const std::vector<double> &v);

// The restricted log-likelihood at tau2 up to a constant,
// -1/2 (sum log(v_i + tau2) + log det X'WX + y'Py), W = diag(1 / (v + tau2)),
// in double precision, or in quadruple precision with `quad` (for variance
// ratios so wide that double loses the small weights). NaN where X'WX is not
// positive definite.
double reml_loglik(const MetaStudies &s, double tau2, bool quad = false);
// The same, or without log det X'WX (the ordinary likelihood) when not
// `restricted`.
double profile_loglik(const MetaStudies &s, double tau2, bool restricted, bool quad);

struct RemlMaximum {
  double tau2 = 0.0;
  double loglik = 0.0;
  double zero_loglik = 0.0;  // the log-likelihood at tau2 = 0
};

// The maximum over tau2 >= 0: the log-likelihood on a grid of `per_decade`
// points per factor of 10 in tau2 from 1e-5 of the smallest variance up to 3
// times the sum of squares of y about its mean and the largest sampling
// variance (beyond 1.5 times that sum the likelihood only falls: its slope
// y'P^2y - tr P is below rss / (tau2 + v_min)^2 - (k - p) / (tau2 + v_max)),
// its local maxima that may hold the maximum refined by golden sections to
// 1e-12 relative, and tau2 = 0 compared with the result.
RemlMaximum reml_maximum(const MetaStudies &s, bool quad = false, int per_decade = 20);
// The same for the restricted (REML) or, when not `restricted`, the ordinary
// (ML) likelihood.
RemlMaximum profile_maximum(const MetaStudies &s, bool restricted, bool quad = false, int per_decade = 20);

// The weighted fit at tau2, in quadruple precision: the coefficients, their
// standard errors sqrt((X'WX)^-1_jj), and the weighted residual sum of
// squares (at tau2 = 0, Cochran's Q). Empty where X'WX is not positive
// definite.
struct Coefficients {
  std::vector<double> beta, se;
  double rss = NAN;
};
Coefficients coefficients(const MetaStudies &s, double tau2);

// The z statistic of coefficient j at tau2: beta_j / sqrt((X'WX)^-1_jj), in
// quadruple precision.
double reml_z(const MetaStudies &s, double tau2, int j);

}  // namespace vt

#endif
