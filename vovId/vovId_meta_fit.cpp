// Random-effects meta-regression of one set of studies: the REML estimate of
// the between-study variance tau2, checked to be the likelihood's maximum.
//
// At k studies the model is y_i = x_i'beta + u_i + e_i with u_i ~ N(0, tau2)
// and e_i ~ N(0, v_i). Fisher scoring moves tau2 by (y'P^2y - tr P) / tr P^2,
// formed without any k x k matrix: with W = diag(w), w_i = 1 / (tau2 + v_i),
// B = (X'WX)^-1 and r = y - X B X'Wy,
//   P y      = W r,                       so  y'P^2y = sum (w_i r_i)^2,
//   tr(P)    = sum w_i - tr(B X'W^2X),
//   tr(P^2)  = sum w_i^2 - 2 tr(B X'W^3X) + tr((B X'W^2X)^2),
// at O(k p^2) per step, the p x p algebra by a Cholesky factor.
//
// These sums are differences of terms as large as the largest weight, so
// they lose about as many digits as the weights spread; they are trusted
// while the largest variance is within kTrustedSpread of the smallest. A stop
// of scoring is kept only where the quadratic model of the likelihood puts it
// at the maximum, every step taken pointed toward it, the likelihood at
// tau2 = 0 is not higher, and, where a second maximum is likely (one study
// outweighs the others, or the likelihood bends up beside 0), the slope's
// sign on a ladder of points shows none. Otherwise a safeguarded search takes
// over: Newton's or Fisher's steps halved until the likelihood does not fall,
// then a grid over [0, an upper bound of the data] refined by Brent's method
// around each maximum it shows, the likelihood computed from a Householder QR
// factor of the design with rows weighted by the square roots of the weights
// over the largest, which keeps its accuracy at variance ratios of 1e12.
#include "vovId_private.h"

#include <algorithm>
#include <cmath>
#include <type_traits>

namespace {

// Scoring stops when the step is at most this fraction of tau2 + mean(v)...
constexpr double kTolerance = 1e-10;
// ...and the quadratic model of the log-likelihood rises by at most this
// beyond the point where the step was taken.
constexpr double kGap = 1e-8;
constexpr int kMaxIterations = 1000;
// Scoring whose step changes sign and grows this many times in a row swings
// ever wider around the maximum instead of closing in on it.
constexpr int kWideningSwings = 8;
// Largest ratio of the largest weight to the smallest, (tau2 + max v) /
// (tau2 + min v), at which the moment sums are trusted.
constexpr double kTrustedSpread = 1e6;
// A Cholesky pivot below this fraction of its diagonal entry fails the
// moment fit; a QR diagonal below this fraction of its column's norm makes
// the design singular.
constexpr double kSingular = 1e-10;
// A weighted design whose QR diagonal falls below this fraction of its
// column's norm has lost the studies of small weight to rounding.
constexpr double kLostColumn = 1e-13;
// Log-likelihood differences below this are rounding.
constexpr double kTie = 1e-9;
// The search: grid points per factor of 10 in tau2 + min(v), at most so many
// points, Brent's tolerance on the logarithm of tau2 + min(v), and the local
// maxima of the grid refined.
constexpr double kGridPerDecade = 6.0;
constexpr int kMaxGrid = 240;
constexpr double kBrentTolerance = 1e-8;
constexpr int kBrentEvaluations = 60;
constexpr int kRefinedMaxima = 4;
// Steps of the search's ascent, and halvings of one step.
constexpr int kAscentSteps = 30;
constexpr int kHalvings = 40;
// The ladder that looks for a second maximum: points per factor of 10 in
// tau2 + min(v), and halvings of a step where the slope bends. It runs where
// the weights are unbalanced, their effective number at tau2 = 0,
// (sum w)^2 / sum w^2, below kUnbalanced k, or the likelihood bends up
// beside a maximum at 0.
constexpr double kLadderPerDecade = 4.0;
constexpr int kLadderDepth = 3;
constexpr double kUnbalanced = 0.5;

// Smallest, largest and mean sampling variance of the studies, and the
// likelihood maximised: the restricted one (REML) or the ordinary one (ML).
struct Spread {
  double v_min, v_max, mean_v;
  bool restricted;
  // Whether the moment sums are trusted at tau2.
  bool trusted(double tau2) const { return tau2 + v_max <= kTrustedSpread * (tau2 + v_min); }
};

// The p x p algebra takes the column count as a template argument for the
// small designs (P > 0: the loops unroll and the sums stay in registers) and
// as a run-time value otherwise (P = 0).

// Lower Cholesky factor of the symmetric p x p matrix a into l; false when a
// pivot is not clearly positive.
template <int P>
bool cholesky(int p_runtime, const double *a, double *l) {
  const int p = P > 0 ? P : p_runtime;
  for (int j = 0; j < p; j++) {
    double d = a[j * p + j];
    for (int c = 0; c < j; c++) d -= l[j * p + c] * l[j * p + c];
    if (!(d > kSingular * a[j * p + j]) || !std::isfinite(d)) return false;
    double root = std::sqrt(d);
    l[j * p + j] = root;
    for (int i = j + 1; i < p; i++) {
      double s = a[j * p + i];
      for (int c = 0; c < j; c++) s -= l[i * p + c] * l[j * p + c];
      l[i * p + j] = s / root;
    }
  }
  return true;
}

// inverse = (L L')^-1 from the lower factor l; t receives L^-1 on the way.
template <int P>
void cholesky_inverse(int p_runtime, const double *l, double *t, double *inverse) {
  const int p = P > 0 ? P : p_runtime;
  for (int j = 0; j < p; j++) {
    for (int i = 0; i < p; i++) {
      double s = i == j ? 1.0 : 0.0;
      for (int c = j; c < i; c++) s -= l[i * p + c] * t[c * p + j];
      t[i * p + j] = i < j ? 0.0 : s / l[i * p + i];
    }
  }
  for (int i = 0; i < p; i++) {
    for (int j = i; j < p; j++) {
      double s = 0.0;
      for (int c = j; c < p; c++) s += t[c * p + i] * t[c * p + j];
      inverse[i * p + j] = s;
      inverse[j * p + i] = s;
    }
  }
}

// Sums of one weighted fit besides the p x p moments.
struct Sums {
  double w = 0.0, w2 = 0.0, ypy = 0.0, rss = 0.0;
};

// What weighted_fit gathers besides the fit: nothing; the sum of w r^2; it
// and the sums of w and of (w r)^2 = y'P^2y; those and X'W^2X with the sum
// of w^2; or X'W^3X too.
enum Moments { kFit = 0, kRss = 1, kSums = 2, kSecond = 3, kThird = 4 };

// Weighted fit with the weights in s.w: X'WX into s.m1, B = (X'WX)^-1 into
// s.inverse, beta into s.beta, residuals into s.r, and what kMoments asks
// for: the sums into sums, X'W^2X into s.m2, X'W^3X into s.m3. False when
// the Cholesky factor of X'WX fails.
template <int P, int kMoments>
bool weighted_fit(const innerZv_studies &d, const innerZv_meta_scratch &s, Sums *sums) {
  const int k = d.k, p = P > 0 ? P : d.p;
  constexpr int kSquare = P > 0 ? P * P : 1, kLine = P > 0 ? P : 1;
  constexpr bool kResidual = kMoments >= kRss, kSummed = kMoments >= kSums, kSquares = kMoments >= kSecond,
                 kCubes = kMoments >= kThird;
  double local1[kSquare], local2[kSquare], local3[kSquare], local_y[kLine];
  double *m1 = P > 0 ? local1 : s.m1, *m2 = P > 0 ? local2 : s.m2, *m3 = P > 0 ? local3 : s.m3;
  double *xwy = P > 0 ? local_y : s.xwy;
  for (int e = 0; e < p * p; e++) m1[e] = m2[e] = m3[e] = 0.0;
  for (int a = 0; a < p; a++) xwy[a] = 0.0;
  double sum_w = 0.0, sum_w2 = 0.0;
  for (int i = 0; i < k; i++) {
    const double *xi = d.x + i * d.x_stride;
    double w1 = s.w[i], w2 = w1 * w1, w3 = w2 * w1, wy = w1 * d.y[i];
    if (kSummed) sum_w += w1;
    if (kSquares) sum_w2 += w2;
    for (int a = 0; a < p; a++) {
      xwy[a] += wy * xi[a];
      for (int c = a; c < p; c++) {
        double xx = xi[a] * xi[c];
        m1[a * p + c] += w1 * xx;
        if (kSquares) m2[a * p + c] += w2 * xx;
        if (kCubes) m3[a * p + c] += w3 * xx;
      }
    }
  }
  for (int a = 0; a < p; a++)
    for (int c = 0; c <= a; c++) {
      s.m1[a * p + c] = s.m1[c * p + a] = m1[c * p + a];
      if (kSquares) s.m2[a * p + c] = s.m2[c * p + a] = m2[c * p + a];
      if (kCubes) s.m3[a * p + c] = s.m3[c * p + a] = m3[c * p + a];
    }
  if (!cholesky<P>(p, s.m1, s.factor)) return false;
  cholesky_inverse<P>(p, s.factor, s.product, s.inverse);
  for (int a = 0; a < p; a++) {
    double b = 0.0;
    for (int c = 0; c < p; c++) b += s.inverse[a * p + c] * xwy[c];
    s.beta[a] = b;
  }
  double ypy = 0.0, rss = 0.0;
  for (int i = 0; i < k; i++) {
    const double *xi = d.x + i * d.x_stride;
    double fitted = 0.0;
    for (int a = 0; a < p; a++) fitted += xi[a] * s.beta[a];
    double r = d.y[i] - fitted;
    s.r[i] = r;
    if (kResidual) {
      double wr = s.w[i] * r;
      if (kSummed) ypy += wr * wr;
      rss += wr * r;
    }
  }
  if (kResidual) {
    sums->w = sum_w;
    sums->w2 = sum_w2;
    sums->ypy = ypy;
    sums->rss = rss;
  }
  return true;
}

// The Fisher-scoring step for tau2 at the weights in s.w: for REML
// (y'P^2y - tr P) / tr P^2, with tr P^2 in *trace_pp; for ML (y'P^2y -
// sum w) / sum w^2, with sum w^2 in *trace_pp (twice the Fisher information
// in both). NaN when the moment fit fails, which *fitted then says.
template <int P>
double reml_step(const innerZv_studies &d, const innerZv_meta_scratch &s, bool restricted, double *trace_pp,
                 bool *fitted) {
  const int p = P > 0 ? P : d.p;
  Sums sums;
  *fitted = weighted_fit<P, kThird>(d, s, &sums);
  if (!*fitted) return NAN;
  if (!restricted) {
    *trace_pp = sums.w2;
    return (sums.ypy - sums.w) / sums.w2;
  }
  // tr(B M2), tr(B M3) and tr((B M2)^2), with B M2 formed in s.product.
  const double *b = s.inverse;
  double tr_bm2 = 0.0, tr_bm3 = 0.0;
  for (int e = 0; e < p * p; e++) {
    tr_bm2 += b[e] * s.m2[e];
    tr_bm3 += b[e] * s.m3[e];
  }
  for (int a = 0; a < p; a++)
    for (int c = 0; c < p; c++) {
      double t = 0.0;
      for (int e = 0; e < p; e++) t += b[a * p + e] * s.m2[e * p + c];
      s.product[a * p + c] = t;
    }
  double tr_bm2_squared = 0.0;
  for (int a = 0; a < p; a++)
    for (int c = 0; c < p; c++) tr_bm2_squared += s.product[a * p + c] * s.product[c * p + a];
  double trace_p = sums.w - tr_bm2;
  *trace_pp = sums.w2 - 2.0 * tr_bm3 + tr_bm2_squared;
  return (sums.ypy - trace_p) / *trace_pp;
}

// The derivative of the log-likelihood's slope (y'P^2y - tr P) / 2 with
// respect to tau2 at the fit reml_step just made: tr P^2 / 2 - y'P^3y (for
// ML, whose slope is (y'P^2y - sum w) / 2, sum w^2 / 2 - y'P^3y: trace_pp is
// what reml_step gave). With
// u = Py = W r, y'P^3y = u'Pu = sum w_i^3 r_i^2 - c'Bc, c = sum x_i w_i^2 r_i.
template <int P>
double slope_derivative(const innerZv_studies &d, const innerZv_meta_scratch &s, double trace_pp) {
  const int p = P > 0 ? P : d.p;
  constexpr int kLine = P > 0 ? P : 1;
  double local_c[kLine];
  double *c = P > 0 ? local_c : s.xwy;
  for (int a = 0; a < p; a++) c[a] = 0.0;
  double uwu = 0.0;
  for (int i = 0; i < d.k; i++) {
    const double *xi = d.x + i * d.x_stride;
    double u = s.w[i] * s.r[i], wu = s.w[i] * u;
    uwu += wu * u;
    for (int a = 0; a < p; a++) c[a] += xi[a] * wu;
  }
  double cbc = 0.0;
  for (int a = 0; a < p; a++)
    for (int e = 0; e < p; e++) cbc += c[a] * s.inverse[a * p + e] * c[e];
  return 0.5 * trace_pp - (uwu - cbc);
}

void set_weights(const innerZv_studies &d, const innerZv_meta_scratch &s, double tau2) {
  for (int i = 0; i < d.k; i++) s.w[i] = 1.0 / (tau2 + d.v[i]);
}

// How far the log-likelihood's quadratic model about tau2 (slope step * I,
// curvature I = tr P^2 / 2, the Fisher information) rises above its value at
// tau2 at its maximum over tau2 >= 0: the shortfall of tau2 itself.
double model_gap(double tau2, double step, double trace_pp) {
  double move = tau2 + step >= 0.0 ? step : -tau2;
  return 0.5 * trace_pp * (step * move - 0.5 * move * move);
}

// sum log(term(i)) over i < k for positive terms, through one logarithm of
// their product, kept in range by moving its binary exponent aside.
template <typename Term>
double sum_of_logs(int k, Term term) {
  double product = 1.0;
  long exponent = 0;
  for (int i = 0; i < k; i++) {
    product *= term(i);
    if (!(product < 0x1p500 && product > 0x1p-500)) {
      int e;
      product = std::frexp(product, &e);
      exponent += e;
    }
  }
  return std::log(product) + static_cast<double>(exponent) * M_LN2;
}

// sum log of the Cholesky factor's diagonal, times 2: log det of X'WX.
double factor_log_det(int p, const double *factor) {
  double sum = 0.0;
  for (int j = 0; j < p; j++) sum += std::log(factor[j * p + j]);
  return 2.0 * sum;
}

// ---------------------------------------------------------------------------
// The QR route
// ---------------------------------------------------------------------------

// What a QR factor of a weighted design yields.
struct QrFit {
  bool ok = false;
  bool lost = false;     // a diagonal of R fell below its share of the column's norm
  double log_det = NAN;  // log det of (X'UX), U the weights the rows were scaled by
  double rss = NAN;      // the weighted residual sum of squares min (y - Xb)'U(y - Xb)
};

// Householder QR of [sqrt(u) X | sqrt(u) y] in s.qr (k x (p + 1), row-major),
// u_i = scale(i) squared: R in its upper triangle, Q'y in its last column.
// Fails when a diagonal of R falls to `lost` of its column's norm.
template <typename Scale>
QrFit qr_factor(const innerZv_studies &d, const innerZv_meta_scratch &s, Scale scale, double lost) {
  const int k = d.k, p = d.p, width = p + 1;
  double *a = s.qr;
  for (int i = 0; i < k; i++) {
    double root = scale(i);
    const double *xi = d.x + i * d.x_stride;
    for (int j = 0; j < p; j++) a[i * width + j] = root * xi[j];
    a[i * width + p] = root * d.y[i];
  }
  QrFit fit;
  double log_det = 0.0;
  for (int j = 0; j < p; j++) {
    double column = 0.0, below = 0.0;
    for (int i = 0; i < k; i++) column += a[i * width + j] * a[i * width + j];
    for (int i = j; i < k; i++) below += a[i * width + j] * a[i * width + j];
    double norm = std::sqrt(below), top = a[j * width + j];
    if (!std::isfinite(column)) return fit;
    if (!(norm > lost * std::sqrt(column))) {
      fit.lost = true;
      return fit;
    }
    double alpha = top > 0.0 ? -norm : norm;
    double head = top - alpha;  // the reflector's first entry; the others are a[i][j], i > j
    double half_vv = norm * (norm + std::fabs(top));
    for (int c = j + 1; c < width; c++) {
      double dot = head * a[j * width + c];
      for (int i = j + 1; i < k; i++) dot += a[i * width + j] * a[i * width + c];
      double f = dot / half_vv;
      a[j * width + c] -= f * head;
      for (int i = j + 1; i < k; i++) a[i * width + c] -= f * a[i * width + j];
    }
    a[j * width + j] = alpha;
    log_det += std::log(std::fabs(alpha));
  }
  double rss = 0.0;
  for (int i = p; i < k; i++) rss += a[i * width + p] * a[i * width + p];
  fit.ok = std::isfinite(log_det) && std::isfinite(rss);
  fit.log_det = 2.0 * log_det;
  fit.rss = rss;
  return fit;
}

// The QR factor at tau2 with the weights over their largest, u_i =
// (tau2 + v_min) / (tau2 + v_i).
QrFit weighted_qr(const innerZv_studies &d, const innerZv_meta_scratch &s, double tau2, double v_min) {
  const double c = tau2 + v_min;
  return qr_factor(d, s, [&](int i) { return std::sqrt(c / (tau2 + d.v[i])); }, kLostColumn);
}

// Log-likelihood at tau2 through the QR route; NaN when it fails.
double qr_loglik(const innerZv_studies &d, const innerZv_meta_scratch &s, double tau2, double v_min,
                 bool restricted) {
  if (!(tau2 >= 0.0)) return NAN;
  const double c = tau2 + v_min;
  QrFit fit = weighted_qr(d, s, tau2, v_min);
  if (!fit.ok) return NAN;
  // X'WX = X'UX / c and y'Py = rss / c.
  double logs = sum_of_logs(d.k, [&](int i) { return tau2 + d.v[i]; });
  double ll = logs + fit.rss / c;
  if (restricted) ll += fit.log_det - d.p * std::log(c);
  ll *= -0.5;
  return std::isfinite(ll) ? ll : NAN;
}

// The coefficients and their covariance at tau2 from the QR factor just made
// there (c = tau2 + v_min): R beta = (Q'y)_1..p, and (X'WX)^-1 = c R^-1 R^-T.
void qr_coefficients(const innerZv_studies &d, const innerZv_meta_scratch &s, double c) {
  const int p = d.p, width = p + 1;
  const double *a = s.qr;
  double *rinv = s.product;  // R^-1, upper triangular
  for (int j = p - 1; j >= 0; j--) {
    double b = a[j * width + p];
    for (int col = j + 1; col < p; col++) b -= a[j * width + col] * s.beta[col];
    s.beta[j] = b / a[j * width + j];
    for (int i = 0; i < p; i++) {
      double t = i == j ? 1.0 : 0.0;
      for (int col = j + 1; col < p; col++) t -= a[j * width + col] * rinv[col * p + i];
      rinv[j * p + i] = i < j ? 0.0 : t / a[j * width + j];
    }
  }
  for (int i = 0; i < p; i++)
    for (int j = i; j < p; j++) {
      double sum = 0.0;
      for (int e = j; e < p; e++) sum += rinv[i * p + e] * rinv[j * p + e];
      s.inverse[i * p + j] = s.inverse[j * p + i] = c * sum;
    }
}

// A column of X within kSingular of the span of the others (each column
// taken at unit length).
bool design_singular(const innerZv_studies &d, const innerZv_meta_scratch &s) {
  return qr_factor(d, s, [](int) { return 1.0; }, kSingular).lost;
}

// ---------------------------------------------------------------------------
// Fisher scoring
// ---------------------------------------------------------------------------

enum class Stop { settled, boundary, cycle, widening, cap, untrusted, not_finite, no_fit };

struct Scoring {
  Stop stop = Stop::cap;
  double tau2 = NAN;  // where scoring stopped
  int steps = 0;
  double gap = NAN;  // model_gap of the last step taken
  // The largest tau2 at which the step was positive and the smallest at
  // which it was negative: a single maximum lies between them.
  double rising = -INFINITY, falling = INFINITY;
  // The last step would have gone below 0: the maximum nearby is at 0.
  bool toward_zero = false;
  // ...while the slope there rises so fast that its tangent reaches 0 within
  // min(v): the likelihood bends up beside the boundary, and may rise again.
  bool bends_up = false;
};

template <int P>
Scoring score(const innerZv_studies &d, const innerZv_meta_scratch &s, const Spread &spread, double tau2) {
  Scoring sc;
  double before = NAN;  // tau2 one step earlier, to see a cycle of two
  double last = 0.0;    // the step before, as taken
  int swings = 0;
  for (int iteration = 1; iteration <= kMaxIterations; iteration++) {
    sc.tau2 = tau2;
    sc.steps = iteration;
    if (!spread.trusted(tau2)) {
      sc.stop = Stop::untrusted;
      return sc;
    }
    set_weights(d, s, tau2);
    double trace_pp;
    bool fitted;
    double step = reml_step<P>(d, s, spread.restricted, &trace_pp, &fitted);
    if (!fitted || !std::isfinite(step)) {
      sc.stop = fitted ? Stop::not_finite : Stop::no_fit;
      return sc;
    }
    if (step > 0.0) sc.rising = std::max(sc.rising, tau2);
    if (step < 0.0) sc.falling = std::min(sc.falling, tau2);
    sc.gap = model_gap(tau2, step, trace_pp);
    // Steps that would leave the admissible range are halved; from the
    // boundary itself halving would only shrink the step to nothing.
    sc.toward_zero = tau2 + step < 0.0;
    // A stop at this step: whether the likelihood bends up beside the
    // boundary, from this step's fit.
    auto stop = [&](Stop why) {
      sc.stop = why;
      sc.bends_up = sc.toward_zero && -0.5 * step * trace_pp < slope_derivative<P>(d, s, trace_pp) * spread.v_min;
      return sc;
    };
    if (tau2 + step < 0.0) {
      if (tau2 == 0.0) return stop(Stop::boundary);
      while (tau2 + step < 0.0) step *= 0.5;
    }
    double next = tau2 + step;
    if (next == tau2) return stop(Stop::settled);
    if (next == before) {
      sc.stop = Stop::cycle;
      return sc;
    }
    swings = step * last < 0.0 && std::fabs(step) > std::fabs(last) ? swings + 1 : 0;
    last = step;
    before = tau2;
    tau2 = next;
    sc.tau2 = tau2;
    if (std::fabs(step) <= kTolerance * (tau2 + spread.mean_v) && sc.gap <= kGap) return stop(Stop::settled);
    if (swings >= kWideningSwings) {
      sc.stop = Stop::widening;
      return sc;
    }
  }
  sc.stop = Stop::cap;
  return sc;
}

// Whether every step pointed toward the stop: none rose beyond it or fell
// short of it, but for rounding.
bool consistent(const Scoring &sc, const Spread &spread) {
  double slack = 1e-9 * (sc.tau2 + spread.v_min);
  return sc.rising <= sc.tau2 + slack && sc.falling >= sc.tau2 - slack;
}

// ---------------------------------------------------------------------------
// The fits at the estimate and at 0
// ---------------------------------------------------------------------------

// tr P = sum w_i - tr((X'WX)^-1 X'W^2X) from the weights in s.w and the
// inverse in s.inverse, with X'W^2X summed here.
double trace_p(const innerZv_studies &d, const innerZv_meta_scratch &s) {
  const int p = d.p;
  double sum_w = 0.0, traced = 0.0;
  for (int i = 0; i < d.k; i++) {
    const double *xi = d.x + i * d.x_stride;
    double w2 = s.w[i] * s.w[i], quadratic = 0.0;
    for (int a = 0; a < p; a++)
      for (int c = 0; c < p; c++) quadratic += xi[a] * s.inverse[a * p + c] * xi[c];
    sum_w += s.w[i];
    traced += w2 * quadratic;
  }
  return sum_w - traced;
}

// Cochran's Q from the fixed-effect fit (weights 1 / v), by the moments
// where they are trusted at 0, else by the QR route; *log_det receives log
// det X'V^-1X from the moment fit, NaN when the QR route gave Q; *trace_p0
// tr P of that fit. *unbalanced: the weights' effective number,
// (sum w)^2 / sum w^2, is below kUnbalanced k.
template <int P>
double cochran_q(const innerZv_studies &d, const innerZv_meta_scratch &s, const Spread &spread, double *log_det,
                 double *trace_p0, bool *unbalanced) {
  const int k = d.k, p = P > 0 ? P : d.p;
  *log_det = NAN;
  *trace_p0 = NAN;
  for (int i = 0; i < k; i++) s.w[i] = 1.0 / d.v[i];
  double sum_w = 0.0, sum_w2 = 0.0;
  for (int i = 0; i < k; i++) {
    sum_w += s.w[i];
    sum_w2 += s.w[i] * s.w[i];
  }
  *unbalanced = sum_w * sum_w < kUnbalanced * k * sum_w2;
  Sums sums;
  if (spread.trusted(0.0) && weighted_fit<P, kSecond>(d, s, &sums)) {
    double q = 0.0;
    for (int i = 0; i < k; i++) q += s.w[i] * s.r[i] * s.r[i];
    *log_det = factor_log_det(p, s.factor);
    double traced = 0.0;
    for (int e = 0; e < p * p; e++) traced += s.inverse[e] * s.m2[e];
    *trace_p0 = sums.w - traced;
    return q;
  }
  QrFit fit = weighted_qr(d, s, 0.0, spread.v_min);
  if (!fit.ok) return NAN;
  qr_coefficients(d, s, spread.v_min);
  *trace_p0 = trace_p(d, s);
  return fit.rss / spread.v_min;
}

// The coefficients and their covariance at tau2 into s.beta and s.inverse:
// by the moments when `moments` and they succeed (then *ll_minus_zero, when
// q_log_det is a number, is the log-likelihood at tau2 less that at 0),
// else by the QR route. False when neither succeeds. s.w holds the weights
// at tau2 afterwards.
template <int P>
bool fit_at(const innerZv_studies &d, const innerZv_meta_scratch &s, const Spread &spread, double tau2, bool moments,
            double q, double q_log_det, double *ll_minus_zero) {
  const int k = d.k, p = P > 0 ? P : d.p;
  *ll_minus_zero = NAN;
  if (moments) {
    set_weights(d, s, tau2);
    if (weighted_fit<P, kFit>(d, s, nullptr)) {
      if (std::isfinite(q_log_det)) {
        double rss = 0.0;
        for (int i = 0; i < k; i++) rss += s.w[i] * s.r[i] * s.r[i];
        double logs = sum_of_logs(k, [&](int i) { return 1.0 + tau2 / d.v[i]; });
        double log_dets = spread.restricted ? factor_log_det(p, s.factor) - q_log_det : 0.0;
        *ll_minus_zero = -0.5 * (logs + log_dets + rss - q);
      }
      return true;
    }
  }
  QrFit fit = weighted_qr(d, s, tau2, spread.v_min);
  if (!fit.ok) return false;
  qr_coefficients(d, s, tau2 + spread.v_min);
  set_weights(d, s, tau2);
  return true;
}

// ---------------------------------------------------------------------------
// The safeguarded search
// ---------------------------------------------------------------------------

struct Point {
  double tau2 = NAN, ll = -INFINITY;
};

// Counts the log-likelihood's evaluations and Fisher steps of the search.
struct Search {
  const innerZv_studies &d;
  const innerZv_meta_scratch &s;
  const Spread &spread;
  int evaluations = 0;

  double loglik(double tau2) {
    evaluations++;
    double ll = qr_loglik(d, s, tau2, spread.v_min, spread.restricted);
    return std::isnan(ll) ? -INFINITY : ll;
  }
};

// Steps from `from` toward the maximum nearby: Newton's on the slope where
// the log-likelihood is concave, Fisher's elsewhere, each halved until the
// log-likelihood does not fall (unless the quadratic model puts the step's
// gain below rounding, where Newton's step is exact enough to take). Ends
// once a step is at most kTolerance of tau2 + min(v), or at 0 with the slope
// falling there (then *converged), or where no step helps or the moment sums
// are not trusted.
template <int P>
Point ascend(Search &search, Point from, bool *converged) {
  const innerZv_studies &d = search.d;
  const double v_min = search.spread.v_min;
  *converged = false;
  Point at = from;
  for (int n = 0; n < kAscentSteps && at.ll > -INFINITY; n++) {
    if (!search.spread.trusted(at.tau2)) break;
    set_weights(d, search.s, at.tau2);
    double trace_pp;
    bool fitted;
    double fisher = reml_step<P>(d, search.s, search.spread.restricted, &trace_pp, &fitted);
    search.evaluations++;
    if (!fitted || !std::isfinite(fisher)) break;
    double curvature = slope_derivative<P>(d, search.s, trace_pp);
    double step = curvature < 0.0 ? 0.5 * fisher * trace_pp / -curvature : fisher;
    if (!std::isfinite(step)) step = fisher;
    if (at.tau2 + step < 0.0) {
      if (at.tau2 == 0.0) {
        *converged = true;
        break;
      }
      while (at.tau2 + step < 0.0) step *= 0.5;
    }
    Point next{at.tau2 + step, 0.0};
    next.ll = search.loglik(next.tau2);
    bool exact = curvature < 0.0 && model_gap(at.tau2, fisher, trace_pp) <= 1e-12 * (1.0 + std::fabs(at.ll));
    for (int h = 0; h < kHalvings && !exact && !(next.ll >= at.ll); h++) {
      step *= 0.5;
      next.tau2 = at.tau2 + step;
      next.ll = search.loglik(next.tau2);
    }
    if (!exact && !(next.ll >= at.ll)) break;
    if (!(next.ll > -INFINITY)) break;
    at = next;
    if (std::fabs(step) <= kTolerance * (at.tau2 + v_min)) {
      *converged = true;
      break;
    }
  }
  return at;
}

// Brent's method: the maximum of f on [a, b] to a tolerance of about tol in
// its argument, by golden sections and parabolas through the best three
// points; f's NaN counts as -infinity. Returns the best point evaluated.
template <typename F>
void brent_maximum(F f, double a, double b, double tol, double *best_x, double *best_f) {
  const double golden = 0.3819660112501051;  // (3 - sqrt 5) / 2
  double x = a + golden * (b - a), w = x, v = x;
  double fx = f(x), fw = fx, fv = fx;
  double step = 0.0, previous = 0.0;
  for (int n = 1; n < kBrentEvaluations; n++) {
    double middle = 0.5 * (a + b);
    double tol1 = tol, tol2 = 2.0 * tol1;
    if (std::fabs(x - middle) <= tol2 - 0.5 * (b - a)) break;
    bool parabola = false;
    if (std::fabs(previous) > tol1) {
      // The parabola's vertex through (v, fv), (w, fw), (x, fx), for -f.
      double r = (x - w) * (fv - fx), q = (x - v) * (fw - fx), num = (x - v) * q - (x - w) * r;
      q = 2.0 * (q - r);
      if (q > 0.0) num = -num;
      q = std::fabs(q);
      double earlier = previous;
      previous = step;
      if (std::fabs(num) < std::fabs(0.5 * q * earlier) && num > q * (a - x) && num < q * (b - x)) {
        step = num / q;
        double u = x + step;
        if (u - a < tol2 || b - u < tol2) step = x < middle ? tol1 : -tol1;
        parabola = true;
      }
    }
    if (!parabola) {
      previous = (x < middle ? b : a) - x;
      step = golden * previous;
    }
    double u = std::fabs(step) >= tol1 ? x + step : x + (step > 0.0 ? tol1 : -tol1);
    double fu = f(u);
    if (fu >= fx) {
      if (u < x)
        b = x;
      else
        a = x;
      v = w;
      fv = fw;
      w = x;
      fw = fx;
      x = u;
      fx = fu;
    } else {
      if (u < x)
        a = u;
      else
        b = u;
      if (fu >= fw || w == x) {
        v = w;
        fv = fw;
        w = u;
        fw = fu;
      } else if (fu >= fv || v == x || v == w) {
        v = u;
        fv = fu;
      }
    }
  }
  *best_x = x;
  *best_f = fx;
}

// The upper end of the search: beyond it the restricted log-likelihood
// falls. With a = tau2 + v_min, y'P^2y <= rss / a^2 (rss of the unweighted
// fit, as P <= W <= I / a) and tr P >= (k - p) / (tau2 + v_max), so the slope
// y'P^2y - tr P is negative once (k - p) a^2 > rss (a + v_max - v_min).
double upper_bound(const innerZv_studies &d, const innerZv_meta_scratch &s, const Spread &spread) {
  QrFit fit = qr_factor(d, s, [](int) { return 1.0; }, kSingular);
  if (!fit.ok) return NAN;
  double dof = d.k - d.p, rss = fit.rss, spread_v = spread.v_max - spread.v_min;
  double a = (rss + std::sqrt(rss * rss + 4.0 * dof * rss * spread_v)) / (2.0 * dof);
  return std::max(0.0, a - spread.v_min);
}

// The global maximum over [0, upper]: the log-likelihood on a grid in
// log(tau2 + v_min), with the sign of its slope where the moment sums are
// trusted; then Brent's method between the grid points around each of the
// highest maxima the grid shows: a point above both neighbours, or a slope
// that turns from rising to falling between two points.
template <int P>
Point grid_search(Search &search, double upper) {
  const double c = search.spread.v_min;
  Point best{0.0, search.loglik(0.0)};
  const double span = std::log1p(upper / c);
  if (!(upper > 0.0) || !std::isfinite(span)) return best;
  int points = static_cast<int>(std::ceil(span * kGridPerDecade / M_LN10));
  points = std::min(std::max(points, 4), kMaxGrid);
  auto tau2_at = [c](double t) { return c * std::expm1(t); };
  double ll[kMaxGrid + 1];
  signed char slope[kMaxGrid + 1];
  for (int j = 0; j <= points; j++) {
    double tau2 = tau2_at(span * j / points);
    ll[j] = j == 0 ? best.ll : search.loglik(tau2);
    if (ll[j] > best.ll) best = {tau2, ll[j]};
    slope[j] = 0;
    if (search.spread.trusted(tau2)) {
      set_weights(search.d, search.s, tau2);
      double trace_pp;
      bool fitted;
      double step = reml_step<P>(search.d, search.s, search.spread.restricted, &trace_pp, &fitted);
      search.evaluations++;
      if (fitted) slope[j] = step > 0.0 ? 1 : step < 0.0 ? -1 : 0;
    }
  }
  // Brackets [lo, hi] of grid points around maxima, the highest first (by
  // the higher grid value inside).
  struct Bracket {
    int lo, hi;
    double height;
  } brackets[kRefinedMaxima];
  int found = 0;
  auto add = [&](int lo, int hi) {
    Bracket b{lo, hi, std::max(ll[lo], ll[hi])};
    if (ll[(lo + hi) / 2] > b.height) b.height = ll[(lo + hi) / 2];
    if (b.height == -INFINITY) return;
    for (int m = 0; m < found; m++)
      if (brackets[m].lo <= lo && hi <= brackets[m].hi) return;
    int at = found;
    if (found < kRefinedMaxima) {
      found++;
    } else {
      at = kRefinedMaxima - 1;
      if (b.height <= brackets[at].height) return;
    }
    brackets[at] = b;
    for (; at > 0 && brackets[at].height > brackets[at - 1].height; at--) std::swap(brackets[at], brackets[at - 1]);
  };
  for (int j = 1; j <= points; j++)
    if (slope[j - 1] > 0 && slope[j] < 0) add(j - 1, j);
  for (int j = 0; j <= points; j++) {
    if ((j > 0 && ll[j - 1] > ll[j]) || (j < points && ll[j + 1] > ll[j])) continue;
    add(std::max(j - 1, 0), std::min(j + 1, points));
  }
  for (int m = 0; m < found; m++) {
    double t, value;
    brent_maximum([&](double u) { return search.loglik(tau2_at(u)); }, span * brackets[m].lo / points,
                  span * brackets[m].hi / points, kBrentTolerance, &t, &value);
    if (value > best.ll) best = {tau2_at(t), value};
  }
  return best;
}

// The slope of the log-likelihood at one point: its sign, and the sign of
// its derivative; `known` false where the moment sums are not trusted or
// fail.
struct Slope {
  bool known = false;
  int sign = 0, bend = 0;
};

template <int P>
Slope slope_at(const innerZv_studies &d, const innerZv_meta_scratch &s, const Spread &spread, double tau2,
               int *evaluations) {
  Slope slope;
  if (!spread.trusted(tau2)) return slope;
  set_weights(d, s, tau2);
  double trace_pp;
  bool fitted;
  double step = reml_step<P>(d, s, spread.restricted, &trace_pp, &fitted);
  ++*evaluations;
  if (!fitted || std::isnan(step)) return slope;
  double bend = slope_derivative<P>(d, s, trace_pp);
  slope.known = true;
  slope.sign = step > 0.0 ? 1 : step < 0.0 ? -1 : 0;
  slope.bend = bend > 0.0 ? 1 : bend < 0.0 ? -1 : 0;
  return slope;
}

// Whether the slope turns from rising to falling inside (lo, hi) in t =
// log(tau2 + c) - log c, where it falls at both ends but rises at lo and
// bends down by hi: the midpoints are looked at, `depth` halvings deep.
template <int P>
bool rises_inside(const innerZv_studies &d, const innerZv_meta_scratch &s, const Spread &spread, double lo,
                  Slope at_lo, double hi, Slope at_hi, int depth, int *evaluations) {
  if (depth == 0 || !(at_lo.bend > 0 && at_hi.bend < 0)) return false;
  const double c = spread.v_min, middle = 0.5 * (lo + hi);
  Slope at = slope_at<P>(d, s, spread, c * std::expm1(middle), evaluations);
  if (!at.known || at.sign > 0) return true;
  return rises_inside<P>(d, s, spread, lo, at_lo, middle, at, depth - 1, evaluations) ||
         rises_inside<P>(d, s, spread, middle, at, hi, at_hi, depth - 1, evaluations);
}

// Whether the log-likelihood may have a maximum other than tau2 over
// [0, upper]: on a ladder of points in log(tau2 + v_min), the slope turns
// from rising to falling between two points that do not hold tau2, or it
// falls at both ends of a step but bends from rising to falling within and
// rises at a point inside (or where the moment sums cannot judge). A maximum
// at 0 does not count: the likelihood there was compared. `at_zero`: tau2 is
// the boundary's maximum (0, or approached by steps toward 0).
template <int P>
bool another_maximum(const innerZv_studies &d, const innerZv_meta_scratch &s, const Spread &spread, double tau2,
                     bool at_zero, int *evaluations) {
  const double upper = upper_bound(d, s, spread), c = spread.v_min;
  if (!(upper >= tau2)) return true;
  if (!(upper > 0.0)) return false;
  const double span = std::log1p(upper / c);
  if (!std::isfinite(span)) return true;
  const int points = std::max(2, static_cast<int>(std::ceil(span * kLadderPerDecade / M_LN10)));
  const double slack = 1e-9 * (tau2 + c);
  double before = 0.0;
  Slope previous;
  for (int j = 0; j <= points; j++) {
    double at = j == points ? upper : c * std::expm1(span * j / points);
    Slope slope = slope_at<P>(d, s, spread, at, evaluations);
    if (!slope.known) return true;
    // An interior estimate explains the turn of the step that holds it; one
    // at 0 explains none.
    bool holds_estimate = !at_zero && tau2 >= before - slack && tau2 <= at + slack;
    if (j > 0 && !holds_estimate) {
      if (previous.sign > 0 && slope.sign < 0) return true;
      if (previous.sign <= 0 && slope.sign <= 0 &&
          rises_inside<P>(d, s, spread, span * (j - 1) / points, previous, std::log1p(at / c), slope, kLadderDepth,
                          evaluations))
        return true;
    }
    previous = slope;
    before = at;
  }
  return false;
}

// The maximum by the safeguarded search, starting from where scoring ended.
template <int P>
Point safeguarded(Search &search, const Scoring &sc) {
  Point local;
  bool converged = false;
  if (std::isfinite(sc.tau2) && sc.tau2 >= 0.0) local = ascend<P>(search, {sc.tau2, search.loglik(sc.tau2)}, &converged);
  Point global = grid_search<P>(search, upper_bound(search.d, search.s, search.spread));
  if (converged && local.ll >= global.ll - kTie) return local;
  bool polished;
  Point refined = ascend<P>(search, global, &polished);
  return refined.ll >= global.ll ? refined : global;
}

template <int P>
innerZv_meta_fit likelihood_fit(const innerZv_studies &d, const innerZv_meta_scratch &s, bool restricted) {
  const int k = d.k, p = P > 0 ? P : d.p;
  innerZv_meta_fit result{innerZv_meta_status::no_maximum, NAN, NAN, NAN, 0};
  if (k <= p) return result;
  Spread spread{INFINITY, 0.0, 0.0, restricted};
  double mean_y = 0.0;
  for (int i = 0; i < k; i++) {
    mean_y += d.y[i];
    spread.mean_v += d.v[i];
    spread.v_min = std::min(spread.v_min, d.v[i]);
    spread.v_max = std::max(spread.v_max, d.v[i]);
  }
  mean_y /= k;
  spread.mean_v /= k;
  double ss = 0.0;
  for (int i = 0; i < k; i++) ss += (d.y[i] - mean_y) * (d.y[i] - mean_y);
  double start = ss / (k - 1) - spread.mean_v;
  if (!(start > 0.0)) start = 0.0;

  Scoring sc;
  if (std::isfinite(start)) sc = score<P>(d, s, spread, start);
  // A stop of scoring, checked.
  bool kept = (sc.stop == Stop::settled || sc.stop == Stop::boundary) && sc.gap <= kGap && consistent(sc, spread) &&
              spread.trusted(sc.tau2);
  if (kept) {
    double q_log_det, trace_p0, difference;
    bool unbalanced;
    double q = cochran_q<P>(d, s, spread, &q_log_det, &trace_p0, &unbalanced);
    kept = std::isfinite(q) && fit_at<P>(d, s, spread, sc.tau2, true, q, q_log_det, &difference);
    if (kept && sc.tau2 > 0.0) {
      if (std::isnan(difference)) {
        // The moments at 0 are not trusted: both ends by the QR route.
        double at = qr_loglik(d, s, sc.tau2, spread.v_min, restricted);
        double zero = qr_loglik(d, s, 0.0, spread.v_min, restricted);
        difference = at - zero;
      }
      kept = !(difference < -kTie);
    }
    int ladder = 0;
    if (kept && (unbalanced || sc.bends_up)) kept = !another_maximum<P>(d, s, spread, sc.tau2, sc.toward_zero, &ladder);
    if (kept) {
      // Steps toward 0 that stopped short of it where the likelihood at 0 is
      // not lower: the maximum is the boundary itself.
      const double tau2 = sc.tau2 > 0.0 && sc.toward_zero && difference <= 0.0 ? 0.0 : sc.tau2;
      // The ladder used the scratch: the fit at the estimate again.
      if (ladder > 0 || tau2 != sc.tau2) fit_at<P>(d, s, spread, tau2, true, q, NAN, &difference);
      result = {innerZv_meta_status::ok, tau2, q, trace_p0, sc.steps + ladder};
      return result;
    }
    sc.steps += ladder;
  }

  if (design_singular(d, s)) {
    result.status = innerZv_meta_status::singular;
    return result;
  }
  Search search{d, s, spread};
  Point best = safeguarded<P>(search, sc);
  result.iterations = -(sc.steps + search.evaluations);
  if (!(best.ll > -INFINITY) || !(best.tau2 >= 0.0)) return result;
  double q_log_det, trace_p0, unused;
  bool unbalanced;
  double q = cochran_q<P>(d, s, spread, &q_log_det, &trace_p0, &unbalanced);
  if (!std::isfinite(q) || !fit_at<P>(d, s, spread, best.tau2, false, q, NAN, &unused)) return result;
  result.status = innerZv_meta_status::ok;
  result.tau2 = best.tau2;
  result.q = q;
  result.trace_p0 = trace_p0;
  return result;
}

// One weighted least-squares fit with the weights 1 / (tau2 + v_i): by the
// moments where the weights spread by at most kTrustedSpread and the
// Cholesky factor holds, else by the QR route with the weights over their
// largest.
template <int P>
innerZv_meta_wls weighted_at(const innerZv_studies &d, const innerZv_meta_scratch &s, double tau2,
                             innerZv_meta_extent extent, double v_min, double v_max) {
  const int k = d.k, p = P > 0 ? P : d.p;
  innerZv_meta_wls out{false, NAN, NAN, NAN, NAN};
  set_weights(d, s, tau2);
  if (tau2 + v_max <= kTrustedSpread * (tau2 + v_min)) {
    Sums sums;
    bool fitted = extent == innerZv_meta_extent::traces ? weighted_fit<P, kSecond>(d, s, &sums)
                  : extent == innerZv_meta_extent::sums ? weighted_fit<P, kSums>(d, s, &sums)
                  : extent == innerZv_meta_extent::rss  ? weighted_fit<P, kRss>(d, s, &sums)
                                                        : weighted_fit<P, kFit>(d, s, nullptr);
    if (fitted) {
      out.ok = extent == innerZv_meta_extent::coefficients || std::isfinite(sums.rss);
      if (extent == innerZv_meta_extent::coefficients) return out;
      out.rss = sums.rss;
      out.ypy = sums.ypy;
      out.sum_w = sums.w;
      if (extent == innerZv_meta_extent::traces) {
        double traced = 0.0;
        for (int e = 0; e < p * p; e++) traced += s.inverse[e] * s.m2[e];
        out.trace_p = sums.w - traced;
      }
      return out;
    }
  }
  QrFit fit = weighted_qr(d, s, tau2, v_min);
  if (!fit.ok) return out;
  qr_coefficients(d, s, tau2 + v_min);
  set_weights(d, s, tau2);
  double rss = 0.0, ypy = 0.0, sum_w = 0.0;
  for (int i = 0; i < k; i++) {
    const double *xi = d.x + i * d.x_stride;
    double fitted = 0.0;
    for (int a = 0; a < p; a++) fitted += xi[a] * s.beta[a];
    s.r[i] = d.y[i] - fitted;
    double wr = s.w[i] * s.r[i];
    rss += wr * s.r[i];
    ypy += wr * wr;
    sum_w += s.w[i];
  }
  out.ok = std::isfinite(rss);
  out.rss = rss;
  out.ypy = ypy;
  out.sum_w = sum_w;
  if (extent == innerZv_meta_extent::traces) out.trace_p = trace_p(d, s);
  return out;
}

// The ordinary least-squares fit, with tr((I - H)V) = sum v - tr((X'X)^-1
// X'VX) in trace_p.
template <int P>
innerZv_meta_wls unweighted(const innerZv_studies &d, const innerZv_meta_scratch &s) {
  const int k = d.k, p = P > 0 ? P : d.p;
  innerZv_meta_wls out{false, NAN, NAN, NAN, NAN};
  for (int i = 0; i < k; i++) s.w[i] = 1.0;
  Sums sums;
  if (weighted_fit<P, kRss>(d, s, &sums)) {
    out.rss = sums.rss;
  } else {
    QrFit fit = qr_factor(d, s, [](int) { return 1.0; }, kLostColumn);
    if (!fit.ok) return out;
    qr_coefficients(d, s, 1.0);
    out.rss = fit.rss;
  }
  constexpr int kSquare = P > 0 ? P * P : 1;
  double local[kSquare];
  double *xvx = P > 0 ? local : s.m2, sum_v = 0.0;
  for (int e = 0; e < p * p; e++) xvx[e] = 0.0;
  for (int i = 0; i < k; i++) {
    const double *xi = d.x + i * d.x_stride;
    const double v = d.v[i];
    sum_v += v;
    for (int a = 0; a < p; a++) {
      const double vx = v * xi[a];
      for (int c = a; c < p; c++) xvx[a * p + c] += vx * xi[c];
    }
  }
  double traced = 0.0;
  for (int a = 0; a < p; a++) {
    traced += s.inverse[a * p + a] * xvx[a * p + a];
    for (int c = a + 1; c < p; c++) traced += 2.0 * s.inverse[a * p + c] * xvx[a * p + c];
  }
  out.trace_p = sum_v - traced;
  out.ok = std::isfinite(out.rss) && std::isfinite(out.trace_p);
  return out;
}

template <typename Fit>
auto by_columns(int p, Fit fit) {
  switch (p) {
    case 1: return fit(std::integral_constant<int, 1>());
    case 2: return fit(std::integral_constant<int, 2>());
    case 3: return fit(std::integral_constant<int, 3>());
    case 4: return fit(std::integral_constant<int, 4>());
    default: return fit(std::integral_constant<int, 0>());
  }
}

}  // namespace

long innerZv_meta_scratch_doubles(int k, int p) {
  long kk = k, pp = p;
  return 2 * kk + kk * (pp + 1) + 6 * pp * pp + 7 * pp;
}

innerZv_meta_scratch innerZv_meta_scratch_carve(double *block, int k, int p) {
  long kk = k, pp = p;
  auto take = [&block](long n) {
    double *here = block;
    block += n;
    return here;
  };
  innerZv_meta_scratch s;
  s.w = take(kk);
  s.r = take(kk);
  s.qr = take(kk * (pp + 1));
  s.m1 = take(pp * pp);
  s.m2 = take(pp * pp);
  s.m3 = take(pp * pp);
  s.factor = take(pp * pp);
  s.inverse = take(pp * pp);
  s.product = take(pp * pp);
  s.xwy = take(pp);
  s.beta = take(pp);
  s.se = take(pp);
  s.statistic = take(pp);
  s.p_value = take(pp);
  s.ci_lb = take(pp);
  s.ci_ub = take(pp);
  return s;
}

innerZv_meta_fit innerZv_meta_maximum(const innerZv_studies &studies, bool restricted,
                                      const innerZv_meta_scratch &scratch) {
  return by_columns(studies.p, [&](auto columns) {
    return likelihood_fit<decltype(columns)::value>(studies, scratch, restricted);
  });
}

innerZv_meta_fit innerZv_meta_reml(const innerZv_studies &studies, const innerZv_meta_scratch &scratch) {
  return innerZv_meta_maximum(studies, true, scratch);
}

innerZv_meta_spread innerZv_meta_spread_of(const innerZv_studies &studies) {
  innerZv_meta_spread spread{INFINITY, 0.0, 0.0};
  for (int i = 0; i < studies.k; i++) {
    spread.v_min = std::min(spread.v_min, studies.v[i]);
    spread.v_max = std::max(spread.v_max, studies.v[i]);
    spread.mean_v += studies.v[i];
  }
  spread.mean_v /= studies.k;
  return spread;
}

innerZv_meta_wls innerZv_meta_weighted(const innerZv_studies &studies, double tau2, innerZv_meta_extent extent,
                                      const innerZv_meta_spread &spread, const innerZv_meta_scratch &scratch) {
  return by_columns(studies.p, [&](auto columns) {
    return weighted_at<decltype(columns)::value>(studies, scratch, tau2, extent, spread.v_min, spread.v_max);
  });
}

innerZv_meta_wls innerZv_meta_unweighted(const innerZv_studies &studies, const innerZv_meta_scratch &scratch) {
  return by_columns(studies.p,
                    [&](auto columns) { return unweighted<decltype(columns)::value>(studies, scratch); });
}

double innerZv_meta_loglik(const innerZv_studies &studies, double tau2, bool restricted,
                           const innerZv_meta_scratch &scratch) {
  double v_min = INFINITY;
  for (int i = 0; i < studies.k; i++) v_min = std::min(v_min, studies.v[i]);
  return qr_loglik(studies, scratch, tau2, v_min, restricted);
}
