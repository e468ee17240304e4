// The random-effects model of one set of studies, fitted as metafor's
// rma(method = ..., test = ...) fits it: every estimator of the between-study
// variance tau2, the coefficients at that tau2 with z, t or Knapp-Hartung
// tests, the omnibus test of the moderators, Cochran's Q, I^2 and H^2, and
// the confidence and prediction intervals; and Stouffer's and Fisher's
// combinations of z scores.
//
// The estimators, with W the fixed-effect weights 1 / v and P the matrix
// W - WX(X'WX)^-1X'W of a fit:
//   EE  tau2 = 0;
//   DL  (Q - (k - p)) / tr P, Q = y'Py at W;
//   HS  (Q - k) / sum w;
//   HE  (y'(I - H)y - tr((I - H)V)) / (k - p), H the unweighted hat matrix;
//   SJ  t0 y'P0y / (k - p), t0 = sum (y - mean y)^2 / k, P0 at weights 1 / (v + t0);
//   PM  the root of y'P(tau2)y = k - p, P at weights 1 / (v + tau2), or 0 where
//       it lies below 0 (y'Py falls strictly and convexly in tau2: a
//       bracketed Newton iteration on 1 / y'Py finds the root);
//   EB  the fixed point of tau2 += (y'Py k / (k - p) - k) / sum w, which is
//       the same root; its own iteration, from the HE estimate, is taken,
//       and the bracketed root where it does not settle;
//   ML, REML  the maximum of the likelihood (vovId_meta_fit.cpp).
// Each is truncated at 0.
#include <Rmath.h>

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "vovId_private.h"

namespace {

// Iterations stop where a step is at most this fraction of tau2 + mean(v).
constexpr double kTolerance = 1e-10;
// Steps of the EB iteration before the bracketed root takes over, and of the
// bracketed root.
constexpr int kScoringSteps = 1000;
// A stop of the EB iteration stands where Q is within this fraction of
// k - p: its steps scale with 1 / sum w, so that one study of tiny variance
// can make them vanish far from the root.
constexpr double kRootGap = 1e-8;
constexpr int kRootSteps = 400;

// The Hedges-Olkin moment estimate (untruncated): from the unweighted fit,
// (RSS - tr((I - H)V)) / (k - p).
double hedges_olkin(const innerZv_studies &d, const innerZv_meta_scratch &s) {
  innerZv_meta_wls ols = innerZv_meta_unweighted(d, s);
  return ols.ok ? (ols.rss - ols.trace_p) / (d.k - d.p) : NAN;
}

// The root of Q(tau2) = target over tau2 >= 0, where Q(0) = q0 > target
// (its slope there -ypy0): Newton's steps on 1 / Q, which lands on the root
// in one step where Q is a single hyperbola, kept inside the bracket that
// the evaluations so far give and replaced by bisection where they leave
// it or stop halving it. NaN where a fit fails.
double q_root(const innerZv_studies &d, const innerZv_meta_scratch &s, const innerZv_meta_spread &spread,
              double target, double q0, double ypy0, int *evaluations) {
  const double mean_v = spread.mean_v;
  double lo = 0.0, hi = INFINITY;
  double tau2 = 0.0, q = q0, ypy = ypy0;
  double last = INFINITY, before = INFINITY;  // the sizes of the last two steps
  for (int n = 0; n < kRootSteps; n++) {
    double next = tau2 + q * (q - target) / (target * ypy);
    bool newton = std::isfinite(next) && next > lo && next < hi;
    if (newton && std::isfinite(hi) && std::fabs(next - tau2) > 0.5 * before) newton = false;
    if (!newton) next = std::isfinite(hi) ? 0.5 * (lo + hi) : 2.0 * std::max(lo, mean_v);
    innerZv_meta_wls fit = innerZv_meta_weighted(d, next, innerZv_meta_extent::sums, spread, s);
    ++*evaluations;
    if (!fit.ok) return NAN;
    before = last;
    last = std::fabs(next - tau2);
    tau2 = next;
    q = fit.rss;
    ypy = fit.ypy;
    if (q > target)
      lo = tau2;
    else if (q < target)
      hi = tau2;
    else
      return tau2;
    if (last <= kTolerance * (tau2 + mean_v) || hi - lo <= kTolerance * (lo + mean_v)) return tau2;
  }
  return NAN;
}

// The EB iteration from max(0, HE); where it has not settled at the root
// within its steps, the bracketed root (then *iterations is negative).
double empirical_bayes(const innerZv_studies &d, const innerZv_meta_scratch &s, const innerZv_meta_spread &spread,
                       double target, double q0, double ypy0, int *iterations) {
  const int k = d.k;
  const double mean_v = spread.mean_v;
  double tau2 = hedges_olkin(d, s);
  if (!(tau2 > 0.0)) tau2 = 0.0;
  int steps = 0;
  while (steps < kScoringSteps) {
    innerZv_meta_wls fit = innerZv_meta_weighted(d, tau2, innerZv_meta_extent::sums, spread, s);
    steps++;
    if (!fit.ok) break;
    double step = (fit.rss * k / target - k) / fit.sum_w;
    if (!std::isfinite(step)) break;
    if (tau2 + step < 0.0 && q0 <= target) {
      // Heading below 0 where Q(0) is at most k - p: Q falls in tau2, so
      // the root is 0 itself.
      *iterations = steps;
      return 0.0;
    }
    if (std::fabs(step) <= kTolerance * (tau2 + mean_v)) {
      if (std::fabs(fit.rss - target) <= kRootGap * target) {
        *iterations = steps;
        return tau2;
      }
      break;
    }
    while (tau2 + step < 0.0) step *= 0.5;
    tau2 += step;
  }
  int evaluations = 0;
  double root = q0 > target ? q_root(d, s, spread, target, q0, ypy0, &evaluations) : 0.0;
  *iterations = -(steps + evaluations);
  return root;
}

// The upper-tail probabilities of the distributions the tests use. The
// normal's through erfc, exact to a few units of rounding down to 1e-300.
double upper_normal(double z) { return 0.5 * std::erfc(z * M_SQRT1_2); }
double upper_t(double t, double df) { return pt(t, df, 0, 0); }

// Where erfc(z / sqrt 2) nears the end of the doubles' range.
constexpr double kErfcRange = 26.0;

// The chi^2 upper tail for whole df up to kSeriesDf, by its finite sums
// (positive terms, so exact to a few units of rounding): for even df
// e^(-x/2) sum_{j < df/2} (x/2)^j / j!, for odd df erfc(sqrt(x/2)) +
// sqrt(2x/pi) e^(-x/2) sum_{r < (df-1)/2} x^r / (3 5 ... (2r+1)); Rmath's
// pchisq beyond, and where e^(-x/2) nears underflow.
constexpr int kSeriesDf = 400;
// 1 / n for n < kSeriesDf, so that the sums multiply rather than divide.
struct Reciprocals {
  double of[kSeriesDf];
  constexpr Reciprocals() : of() {
    for (int n = 1; n < kSeriesDf; n++) of[n] = 1.0 / n;
  }
};
constexpr Reciprocals kReciprocals;

double upper_chisq(double x, int df) {
  if (!(x > 0.0)) return x == 0.0 ? 1.0 : pchisq(x, df, 0, 0);
  const double half = 0.5 * x;
  if (df >= kSeriesDf || df < 1 || half > 700.0) return pchisq(x, df, 0, 0);
  if (df % 2 == 0) {
    double term = 1.0, sum = 1.0;
    for (int j = 1; j < df / 2; j++) {
      term *= half * kReciprocals.of[j];
      sum += term;
    }
    return std::exp(-half) * sum;
  }
  double term = 1.0, sum = df > 1 ? 1.0 : 0.0;
  for (int r = 1; r < (df - 1) / 2; r++) {
    term *= x * kReciprocals.of[2 * r + 1];
    sum += term;
  }
  const double root = std::sqrt(x);
  return std::erfc(root * M_SQRT1_2) + M_2_SQRTPI * M_SQRT1_2 * root * std::exp(-half) * sum;
}

// b'A^-1b for the m x m symmetric matrix a (row stride `stride`) by its
// Cholesky factor in `factor` (m x m); NaN where a is not positive definite.
double quadratic_form(int m, const double *a, int stride, const double *b, double *factor, double *solved) {
  for (int j = 0; j < m; j++) {
    double diagonal = a[j * stride + j];
    for (int c = 0; c < j; c++) diagonal -= factor[j * m + c] * factor[j * m + c];
    if (!(diagonal > 0.0)) return NAN;
    double root = std::sqrt(diagonal);
    factor[j * m + j] = root;
    for (int i = j + 1; i < m; i++) {
      double t = a[i * stride + j];
      for (int c = 0; c < j; c++) t -= factor[i * m + c] * factor[j * m + c];
      factor[i * m + j] = t / root;
    }
  }
  // L z = b; b'A^-1b = z'z.
  double sum = 0.0;
  for (int i = 0; i < m; i++) {
    double t = b[i];
    for (int c = 0; c < i; c++) t -= factor[i * m + c] * solved[c];
    solved[i] = t / factor[i * m + i];
    sum += solved[i] * solved[i];
  }
  return sum;
}

innerZv_meta_result nothing(innerZv_meta_status status, int iterations) {
  return {status, NAN, NAN, NAN, NAN, NAN, NAN, NAN, NAN, NAN, NAN, iterations};
}

}  // namespace

void innerZv_meta_model_prepare(innerZv_meta_model &model, double *t_critical, int max_df) {
  const double alpha = 1.0 - model.level / 100.0;
  model.z_critical = qnorm5(alpha / 2.0, 0.0, 1.0, 0, 0);
  t_critical[0] = NAN;
  for (int df = 1; df <= max_df; df++) t_critical[df] = qt(alpha / 2.0, df, 0, 0);
  model.t_critical = t_critical;
  model.max_df = max_df;
}

innerZv_meta_result innerZv_meta_estimate(const innerZv_studies &d, const innerZv_meta_model &model,
                                          const innerZv_meta_scratch &s, const innerZv_meta_spread *known) {
  using method = innerZv_meta_method;
  const int k = d.k, p = d.p;
  if (k <= p) return nothing(innerZv_meta_status::no_maximum, 0);
  const double residual_df = k - p;
  const innerZv_meta_spread spread = known != nullptr ? *known : innerZv_meta_spread_of(d);
  double tau2 = NAN, q0 = NAN, trace_p0 = NAN;
  int iterations = 0;
  bool fitted_at_tau2 = false;  // the scratch holds the fit at tau2

  if (model.method == method::ml || model.method == method::reml) {
    innerZv_meta_fit fit = innerZv_meta_maximum(d, model.method == method::reml, s);
    if (fit.status != innerZv_meta_status::ok) return nothing(fit.status, fit.iterations);
    tau2 = fit.tau2;
    q0 = fit.q;
    trace_p0 = fit.trace_p0;
    iterations = fit.iterations;
    fitted_at_tau2 = true;
  } else {
    innerZv_meta_wls fixed = innerZv_meta_weighted(d, 0.0, innerZv_meta_extent::traces, spread, s);
    if (!fixed.ok) return nothing(innerZv_meta_status::singular, 0);
    q0 = fixed.rss;
    trace_p0 = fixed.trace_p;
    switch (model.method) {
      case method::ee: tau2 = 0.0; break;
      case method::dl: tau2 = (q0 - residual_df) / trace_p0; break;
      case method::hs: tau2 = (q0 - k) / fixed.sum_w; break;
      case method::he: tau2 = hedges_olkin(d, s); break;
      case method::sj: {
        double mean_y = 0.0, ss = 0.0;
        for (int i = 0; i < k; i++) mean_y += d.y[i];
        mean_y /= k;
        for (int i = 0; i < k; i++) ss += (d.y[i] - mean_y) * (d.y[i] - mean_y);
        double start = ss / k;
        innerZv_meta_wls at_start = innerZv_meta_weighted(d, start, innerZv_meta_extent::rss, spread, s);
        tau2 = at_start.ok ? start * at_start.rss / residual_df : NAN;
        break;
      }
      case method::pm: {
        int evaluations = 0;
        tau2 = q0 > residual_df ? q_root(d, s, spread, residual_df, q0, fixed.ypy, &evaluations) : 0.0;
        iterations = evaluations;
        break;
      }
      case method::eb: tau2 = empirical_bayes(d, s, spread, residual_df, q0, fixed.ypy, &iterations); break;
      default: break;
    }
    if (std::isnan(tau2)) return nothing(innerZv_meta_status::no_maximum, iterations);
    if (!(tau2 > 0.0)) tau2 = 0.0;
    // The fixed-effect fit is still in the scratch where nothing else ran.
    fitted_at_tau2 = tau2 == 0.0 && (model.method == method::ee || model.method == method::dl ||
                                     model.method == method::hs);
  }
  if (!fitted_at_tau2) {
    innerZv_meta_wls fit = innerZv_meta_weighted(d, tau2, innerZv_meta_extent::coefficients, spread, s);
    if (!fit.ok) return nothing(innerZv_meta_status::singular, iterations);
  }

  innerZv_meta_result result = nothing(innerZv_meta_status::ok, iterations);
  result.tau2 = tau2;
  // The weighted residual sum of squares at tau2 scales the covariance of
  // the Knapp-Hartung test (to 0 where it is within rounding of a perfect
  // fit, as metafor does).
  double scale = 1.0;
  if (model.test == innerZv_meta_test::knha) {
    double rss = 0.0;
    for (int i = 0; i < k; i++) {
      const double *xi = d.x + i * d.x_stride;
      double r = d.y[i];
      for (int a = 0; a < p; a++) r -= xi[a] * s.beta[a];
      rss += r * r / (tau2 + d.v[i]);
    }
    scale = rss <= DBL_EPSILON ? 0.0 : rss / residual_df;
  }
  const bool t_test = model.test != innerZv_meta_test::z;
  result.df = t_test ? residual_df : INFINITY;
  const int df = k - p;
  const double critical = !t_test ? model.z_critical
                          : df <= model.max_df && model.t_critical != nullptr
                              ? model.t_critical[df]
                              : qt((1.0 - model.level / 100.0) / 2.0, df, 0, 0);
  for (int j = 0; j < p; j++) {
    double beta = s.beta[j], se = std::sqrt(scale * s.inverse[j * p + j]), statistic = beta / se;
    s.se[j] = se;
    s.statistic[j] = statistic;
    s.p_value[j] = 2.0 * (t_test ? upper_t(std::fabs(statistic), residual_df) : upper_normal(std::fabs(statistic)));
    s.ci_lb[j] = beta - critical * se;
    s.ci_ub[j] = beta + critical * se;
  }
  if (p > 1) {
    // The Wald test of the coefficients after the intercept: beta' V^-1 beta
    // over the block of V = scale (X'WX)^-1 that they span; an F test of it
    // divided by their number with the t tests.
    const int m = p - 1;
    for (int a = 0; a < m; a++)
      for (int c = 0; c < m; c++) s.m1[a * m + c] = scale * s.inverse[(a + 1) * p + c + 1];
    double qm = quadratic_form(m, s.m1, m, s.beta + 1, s.factor, s.xwy);
    if (t_test) {
      qm /= m;
      result.qmp = pf(qm, m, residual_df, 0, 0);
    } else {
      result.qmp = upper_chisq(qm, m);
    }
    result.qm = qm;
  } else if (model.method != method::ee) {
    // (Under equal effects a new study's effect is the common one: metafor's
    // predict gives no prediction interval, nor do the maps.)
    double deviation = std::sqrt(s.se[0] * s.se[0] + tau2);
    result.pi_lb = s.beta[0] - critical * deviation;
    result.pi_ub = s.beta[0] + critical * deviation;
  }
  const double q = std::max(0.0, q0);
  result.q = q;
  result.qp = upper_chisq(q, k - p);
  if (model.method == method::ee) {
    result.i2 = std::max(0.0, 100.0 * (q - residual_df) / q);
    result.h2 = q / residual_df;
  } else {
    // The typical within-study variance, (k - p) / tr P of the fixed-effect fit.
    double typical = residual_df / trace_p0;
    result.i2 = 100.0 * tau2 / (typical + tau2);
    result.h2 = tau2 / typical + 1.0;
  }
  return result;
}

innerZv_meta_combined innerZv_meta_combine(innerZv_meta_combination method, int k, const double *z,
                                           const double *weights) {
  innerZv_meta_combined c;
  if (method == innerZv_meta_combination::stouffer) {
    double sum = 0.0, squares = 0.0;
    for (int i = 0; i < k; i++) {
      double w = weights != nullptr ? weights[i] : 1.0;
      sum += w * z[i];
      squares += w * w;
    }
    c.z = sum / std::sqrt(squares);
    c.p = upper_normal(c.z);
    return c;
  }
  // -2 log of the product of the p-values, kept in range by moving its
  // binary exponent aside; p-values too small for erfc add their logarithms.
  double product = 1.0, logs = 0.0;
  long exponent = 0;
  for (int i = 0; i < k; i++) {
    if (z[i] >= kErfcRange) {
      logs += pnorm5(z[i], 0.0, 1.0, 0, 1);
      continue;
    }
    product *= upper_normal(z[i]);
    if (product < 0x1p-500) {
      int e;
      product = std::frexp(product, &e);
      exponent += e;
    }
  }
  const double chi2 = -2.0 * (std::log(product) + static_cast<double>(exponent) * M_LN2 + logs);
  double log_p = pchisq(chi2, 2.0 * k, 0, 1);
  c.p = std::exp(log_p);
  c.z = qnorm5(log_p, 0.0, 1.0, 0, 1);
  return c;
}
