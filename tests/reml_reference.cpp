// The tests' own REML maximiser: normal equations with a Cholesky factor,
// a dense grid and golden sections. See reml_reference.h.
#include "reml_reference.h"

#include <algorithm>
#include <cmath>

namespace vt {

namespace {

// Designs up to this many columns.
constexpr int kMaxColumns = 8;

// Fit of the normal equations at tau2 in precision Real: the log-likelihood
// pieces, beta and the diagonal of (X'WX)^-1. ok is false when X'WX is not
// positive definite or the design too wide.
template <typename Real>
struct NormalFit {
  bool ok = false;
  long double log_det = 0, rss = 0, logs = 0;
  Real beta[kMaxColumns] = {}, covariance_diagonal[kMaxColumns] = {};
};

template <typename Real>
NormalFit<Real> normal_fit(const MetaStudies &s, double tau2_in) {
  const int k = s.k(), p = s.p;
  const Real tau2 = tau2_in;
  NormalFit<Real> f;
  if (p > kMaxColumns) return f;
  Real m[kMaxColumns * kMaxColumns] = {}, b[kMaxColumns] = {};
  long double product = 1.0L;
  long exponent = 0;
  for (int i = 0; i < k; i++) {
    const double *xi = &s.x[static_cast<size_t>(i * p)];
    Real w = Real(1) / (Real(s.v[static_cast<size_t>(i)]) + tau2), wy = w * Real(s.y[static_cast<size_t>(i)]);
    // sum log(v + tau2) as the logarithm of a product, kept in range.
    product *= static_cast<long double>(Real(s.v[static_cast<size_t>(i)]) + tau2);
    if (!(product < 1e300L && product > 1e-300L)) {
      int e;
      product = std::frexp(product, &e);
      exponent += e;
    }
    for (int a = 0; a < p; a++) {
      b[a] += wy * Real(xi[a]);
      for (int c = 0; c < p; c++) m[a * p + c] += w * Real(xi[a]) * Real(xi[c]);
    }
  }
  f.logs = std::log(product) + exponent * 0.693147180559945309417232121458176568L;
  // Cholesky factor L (lower) of m.
  Real l[kMaxColumns * kMaxColumns] = {};
  for (int j = 0; j < p; j++) {
    Real d = m[j * p + j];
    for (int c = 0; c < j; c++) d -= l[j * p + c] * l[j * p + c];
    if (!(d > Real(0))) return f;
    Real root = static_cast<Real>(std::sqrt(static_cast<long double>(d)));
    // One Newton step brings the square root to the precision of Real.
    root = (root + d / root) / Real(2);
    l[j * p + j] = root;
    f.log_det += 2 * std::log(static_cast<long double>(root));
    for (int i = j + 1; i < p; i++) {
      Real t = m[i * p + j];
      for (int c = 0; c < j; c++) t -= l[i * p + c] * l[j * p + c];
      l[i * p + j] = t / root;
    }
  }
  // Columns of the inverse of m by two triangular solves each.
  Real inverse[kMaxColumns * kMaxColumns] = {};
  for (int col = 0; col < p; col++) {
    Real z[kMaxColumns] = {};
    for (int i = 0; i < p; i++) {
      Real t = i == col ? Real(1) : Real(0);
      for (int c = 0; c < i; c++) t -= l[i * p + c] * z[c];
      z[i] = t / l[i * p + i];
    }
    for (int i = p - 1; i >= 0; i--) {
      Real t = z[i];
      for (int c = i + 1; c < p; c++) t -= l[c * p + i] * inverse[c * p + col];
      inverse[i * p + col] = t / l[i * p + i];
    }
  }
  for (int a = 0; a < p; a++) {
    for (int c = 0; c < p; c++) f.beta[a] += inverse[a * p + c] * b[c];
    f.covariance_diagonal[a] = inverse[a * p + a];
  }
  Real rss = 0;
  for (int i = 0; i < k; i++) {
    Real r = s.y[static_cast<size_t>(i)];
    for (int a = 0; a < p; a++) r -= Real(s.x[static_cast<size_t>(i * p + a)]) * f.beta[a];
    rss += r * r / (Real(s.v[static_cast<size_t>(i)]) + tau2);
  }
  f.rss = static_cast<long double>(rss);
  f.ok = true;
  return f;
}

template <typename Real>
double loglik_in(const MetaStudies &s, double tau2, bool restricted) {
  NormalFit<Real> f = normal_fit<Real>(s, tau2);
  if (!f.ok) return NAN;
  return static_cast<double>(-0.5L * (f.logs + (restricted ? f.log_det : 0.0L) + f.rss));
}

}  // namespace

MetaStudies intercept_only(const std::vector<double> &y, const std::vector<double> &v) {
  MetaStudies s;
  s.p = 1;
  s.y = y;
  s.v = v;
  s.x.assign(y.size(), 1.0);
  return s;
}

double profile_loglik(const MetaStudies &s, double tau2, bool restricted, bool quad) {
  return quad ? loglik_in<__float128>(s, tau2, restricted) : loglik_in<double>(s, tau2, restricted);
}

double reml_loglik(const MetaStudies &s, double tau2, bool quad) { return profile_loglik(s, tau2, true, quad); }

RemlMaximum reml_maximum(const MetaStudies &s, bool quad, int per_decade) {
  return profile_maximum(s, true, quad, per_decade);
}

RemlMaximum profile_maximum(const MetaStudies &s, bool restricted, bool quad, int per_decade) {
  auto ll = [&](double tau2) {
    double value = profile_loglik(s, tau2, restricted, quad);
    return std::isnan(value) ? -INFINITY : value;
  };
  const int k = s.k();
  double v_min = INFINITY, v_max = 0.0, mean = 0.0, spread = 0.0;
  for (int i = 0; i < k; i++) {
    v_min = std::min(v_min, s.v[static_cast<size_t>(i)]);
    v_max = std::max(v_max, s.v[static_cast<size_t>(i)]);
    mean += s.y[static_cast<size_t>(i)] / k;
  }
  for (int i = 0; i < k; i++) spread += (s.y[static_cast<size_t>(i)] - mean) * (s.y[static_cast<size_t>(i)] - mean);
  const double low = 1e-5 * v_min, high = 3.0 * (spread + v_max);
  const int points = static_cast<int>(std::ceil(std::log10(high / low) * per_decade));
  std::vector<double> tau2(static_cast<size_t>(points + 1)), value(tau2.size());
  for (int j = 0; j <= points; j++) {
    tau2[static_cast<size_t>(j)] = low * std::pow(high / low, static_cast<double>(j) / points);
    value[static_cast<size_t>(j)] = ll(tau2[static_cast<size_t>(j)]);
  }
  RemlMaximum best;
  best.zero_loglik = ll(0.0);
  best.tau2 = 0.0;
  best.loglik = best.zero_loglik;
  for (int j = 0; j <= points; j++)
    if (value[static_cast<size_t>(j)] > best.loglik) {
      best.loglik = value[static_cast<size_t>(j)];
      best.tau2 = tau2[static_cast<size_t>(j)];
    }
  // Below the grid the slope changes by at most tr P^2 / 2 <= k / (2 v_min^2)
  // over [0, low], so no maximum inside rises above the ends by more than
  // k low^2 / v_min^2 ~ 1e-10 k.
  // Between two grid points the log-likelihood, a function of log(tau2) whose
  // curvature is about k/2 at most, rises by less than k h^2 / 16 above the
  // higher of them (h the grid step in log(tau2)): only local maxima within
  // four times that of the highest point can hold the maximum. Local maxima
  // whose neighbours lie within rounding of them are flat there.
  const double h = std::log(high / low) / points, window = k * h * h / 4.0;
  const double grid_best = best.loglik;
  for (int j = 0; j <= points; j++) {
    size_t at = static_cast<size_t>(j);
    double below = j > 0 ? value[at - 1] : -INFINITY, above = j < points ? value[at + 1] : -INFINITY;
    if (below > value[at] || above > value[at] || value[at] < grid_best - window) continue;
    if (value[at] - std::max(below, above) < 1e-13 * (1.0 + std::fabs(value[at]))) continue;
    // Golden sections in log(tau2) between the neighbours of this local maximum.
    double a = std::log(tau2[static_cast<size_t>(std::max(j - 1, 0))]);
    double b = std::log(tau2[static_cast<size_t>(std::min(j + 1, points))]);
    const double ratio = 0.6180339887498949;
    double c = b - ratio * (b - a), d = a + ratio * (b - a);
    double fc = ll(std::exp(c)), fd = ll(std::exp(d));
    while (b - a > 1e-12) {
      if (fc >= fd) {
        b = d;
        d = c;
        fd = fc;
        c = b - ratio * (b - a);
        fc = ll(std::exp(c));
      } else {
        a = c;
        c = d;
        fc = fd;
        d = a + ratio * (b - a);
        fd = ll(std::exp(d));
      }
    }
    double here = std::exp(0.5 * (a + b)), at_here = ll(here);
    if (at_here > best.loglik) {
      best.loglik = at_here;
      best.tau2 = here;
    }
  }
  return best;
}

Coefficients coefficients(const MetaStudies &s, double tau2) {
  Coefficients c;
  NormalFit<__float128> f = normal_fit<__float128>(s, tau2);
  if (!f.ok) return c;
  for (int j = 0; j < s.p; j++) {
    c.beta.push_back(static_cast<double>(f.beta[j]));
    c.se.push_back(static_cast<double>(std::sqrt(static_cast<long double>(f.covariance_diagonal[j]))));
  }
  c.rss = static_cast<double>(f.rss);
  return c;
}

double reml_z(const MetaStudies &s, double tau2, int j) {
  NormalFit<__float128> f = normal_fit<__float128>(s, tau2);
  if (!f.ok) return NAN;
  long double beta = static_cast<long double>(f.beta[j]);
  long double var = static_cast<long double>(f.covariance_diagonal[j]);
  return static_cast<double>(beta / std::sqrt(var));
}

}  // namespace vt
