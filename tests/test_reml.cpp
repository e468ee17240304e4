// Weighted least squares and REML: against an independent double-precision
// REML written here from the textbook Fisher-scoring formulas, the published
// results for the BCG vaccine trials, the worked small cases, the singular-fit
// exit, and the promise that the work-matrix form allocates nothing.
#include <dlfcn.h>
#include <gsl/gsl_linalg.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include <unistd.h>

#include "reml_reference.h"
#include "support.h"

// ---------------------------------------------------------------------------
// Allocation counting: this test program replaces malloc and friends (glibc
// supports it) and forwards to glibc's own allocator, counting while asked.
// GSL's allocations go through these too.
// ---------------------------------------------------------------------------
extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void __libc_free(void *);
}

namespace {
bool g_counting = false;
long g_allocations = 0;
}  // namespace

extern "C" void *malloc(size_t size) {
  if (g_counting) g_allocations++;
  return __libc_malloc(size);
}
extern "C" void *calloc(size_t count, size_t size) {
  if (g_counting) g_allocations++;
  return __libc_calloc(count, size);
}
extern "C" void *realloc(void *p, size_t size) {
  if (g_counting) g_allocations++;
  return __libc_realloc(p, size);
}
extern "C" void free(void *p) { __libc_free(p); }

// ---------------------------------------------------------------------------
// Step counting: every REML step inverts X'WX once, and the fixed-effect fit
// once more. This test program counts the calls of GSL's inversion and
// forwards them to GSL's own.
// ---------------------------------------------------------------------------
namespace {
long g_inversions = 0;
}  // namespace

extern "C" int gsl_linalg_LU_invert(const gsl_matrix *LU, const gsl_permutation *p, gsl_matrix *inverse) {
  using Invert = int (*)(const gsl_matrix *, const gsl_permutation *, gsl_matrix *);
  static const Invert gsl_own = reinterpret_cast<Invert>(dlsym(RTLD_NEXT, "gsl_linalg_LU_invert"));
  g_inversions++;
  return gsl_own(LU, p, inverse);
}

namespace {

const char kClosing[] = ".\nThe program will close as this problem could cause fatal errors.\n";

// ---------------------------------------------------------------------------
// Data sets
// ---------------------------------------------------------------------------

struct DataSet {
  const char *name;
  int n = 0;
  int p = 0;
  std::vector<double> X;  // n × p, row-major
  std::vector<float> y;
  std::vector<float> v;
};

// The 13 BCG vaccine trials (Colditz et al., 1994): vaccinated and control
// arms with and without tuberculosis, and the absolute latitude of each trial.
struct Trial {
  double tpos, tneg, cpos, cneg, ablat;
};
const Trial kBcg[13] = {
    {4, 119, 11, 128, 44},        {6, 300, 29, 274, 55},     {3, 228, 11, 209, 42},
    {62, 13536, 248, 12619, 52},  {33, 5036, 47, 5761, 13},  {180, 1361, 372, 1079, 44},
    {8, 2537, 10, 619, 19},       {505, 87886, 499, 87892, 13}, {29, 7470, 45, 7232, 27},
    {17, 1699, 65, 1600, 42},     {186, 50448, 141, 27197, 18}, {5, 2493, 3, 2338, 33},
    {27, 16886, 29, 17825, 33},
};

// Log risk ratios and their large-sample variances.
DataSet bcg(bool latitude) {
  DataSet d;
  d.name = latitude ? "BCG trials, latitude moderator" : "BCG trials";
  d.n = 13;
  d.p = latitude ? 2 : 1;
  for (const Trial &t : kBcg) {
    double nt = t.tpos + t.tneg, nc = t.cpos + t.cneg;
    d.y.push_back(static_cast<float>(std::log(t.tpos / nt) - std::log(t.cpos / nc)));
    d.v.push_back(static_cast<float>(1 / t.tpos - 1 / nt + 1 / t.cpos - 1 / nc));
    d.X.push_back(1.0);
    if (latitude) d.X.push_back(t.ablat);
  }
  return d;
}

// Park-Miller minimal standard generator: reproducible synthetic studies.
struct Minstd {
  uint64_t state;
  double next() {
    state = state * 48271 % 2147483647;
    return static_cast<double>(state) / 2147483647.0;
  }
};

// n studies with sampling variances in [vlo, vhi] and true effects spread by
// about sqrt(spread); moderators (uniform on [0, 10]) shift the mean.
DataSet synthetic(const char *name, int n, int moderators, double vlo, double vhi, double spread, uint64_t seed) {
  DataSet d;
  d.name = name;
  d.n = n;
  d.p = 1 + moderators;
  Minstd g{seed};
  for (int i = 0; i < n; i++) {
    double vi = vlo + (vhi - vlo) * g.next();
    double mean = 0.3;
    d.X.push_back(1.0);
    for (int m = 0; m < moderators; m++) {
      double x = 10.0 * g.next();
      d.X.push_back(x);
      mean += (m == 0 ? 0.05 : -0.03) * x;
    }
    // Sums of uniforms: roughly normal noise of the given variances.
    double e1 = (g.next() + g.next() + g.next() - 1.5) * 2.0;
    double e2 = (g.next() + g.next() + g.next() - 1.5) * 2.0;
    d.y.push_back(static_cast<float>(mean + std::sqrt(spread) * e1 + std::sqrt(vi) * e2));
    d.v.push_back(static_cast<float>(vi));
  }
  return d;
}

// Observations that agree far better than their variances suggest.
DataSet homogeneous() {
  DataSet d;
  d.name = "homogeneous studies";
  d.n = 6;
  d.p = 1;
  d.y = {0.10f, 0.12f, 0.09f, 0.11f, 0.10f, 0.13f};
  d.v = {0.04f, 0.05f, 0.03f, 0.06f, 0.05f, 0.02f};
  d.X.assign(6, 1.0);
  return d;
}

std::vector<DataSet> data_sets() {
  return {
      homogeneous(),
      bcg(false),
      bcg(true),
      synthetic("mildly heterogeneous, 20 studies", 20, 0, 0.05, 0.2, 0.02, 17),
      synthetic("strongly heterogeneous, 40 studies", 40, 0, 0.01, 0.1, 1.0, 4242),
      synthetic("two moderators, 30 studies", 30, 2, 0.02, 0.3, 0.1, 99),
      synthetic("one moderator, 8 studies", 8, 1, 0.1, 0.5, 0.3, 2024),
  };
}

gsl_matrix *design(const DataSet &d) {
  gsl_matrix *X = gsl_matrix_alloc(d.n, d.p);
  for (int i = 0; i < d.n; i++)
    for (int j = 0; j < d.p; j++) gsl_matrix_set(X, i, j, d.X[i * d.p + j]);
  return X;
}

// ---------------------------------------------------------------------------
// Reference REML in double precision, from the textbook formulas
// (Viechtbauer 2005): with W = diag(1 / (v_i + tau2)) and
// P = W - W X (X'WX)^-1 X'W, Fisher scoring moves tau2 by
// (y'PPy - tr P) / tr PP. Nothing here uses GSL or the library.
// ---------------------------------------------------------------------------

using Matrix = std::vector<std::vector<double>>;

// Gauss-Jordan inversion with partial pivoting.
Matrix inverse(Matrix a) {
  size_t p = a.size();
  Matrix inv(p, std::vector<double>(p, 0.0));
  for (size_t i = 0; i < p; i++) inv[i][i] = 1.0;
  for (size_t c = 0; c < p; c++) {
    size_t pivot = c;
    for (size_t r = c + 1; r < p; r++)
      if (std::fabs(a[r][c]) > std::fabs(a[pivot][c])) pivot = r;
    std::swap(a[c], a[pivot]);
    std::swap(inv[c], inv[pivot]);
    double d = a[c][c];
    for (size_t j = 0; j < p; j++) {
      a[c][j] /= d;
      inv[c][j] /= d;
    }
    for (size_t r = 0; r < p; r++) {
      if (r == c) continue;
      double f = a[r][c];
      for (size_t j = 0; j < p; j++) {
        a[r][j] -= f * a[c][j];
        inv[r][j] -= f * inv[c][j];
      }
    }
  }
  return inv;
}

struct Fit {
  std::vector<double> beta;
  Matrix XtWX;
  Matrix P;
};

Fit weighted_fit(const DataSet &d, const std::vector<double> &w) {
  Fit f;
  int n = d.n, p = d.p;
  auto x = [&](int i, int j) { return d.X[i * p + j]; };
  f.XtWX.assign(p, std::vector<double>(p, 0.0));
  std::vector<double> XtWy(p, 0.0);
  for (int i = 0; i < n; i++)
    for (int a = 0; a < p; a++) {
      XtWy[a] += x(i, a) * w[i] * d.y[i];
      for (int b = 0; b < p; b++) f.XtWX[a][b] += x(i, a) * w[i] * x(i, b);
    }
  Matrix inv = inverse(f.XtWX);
  f.beta.assign(p, 0.0);
  for (int a = 0; a < p; a++)
    for (int b = 0; b < p; b++) f.beta[a] += inv[a][b] * XtWy[b];
  f.P.assign(n, std::vector<double>(n, 0.0));
  for (int i = 0; i < n; i++)
    for (int j = 0; j < n; j++) {
      double h = 0.0;
      for (int a = 0; a < p; a++)
        for (int b = 0; b < p; b++) h += x(i, a) * inv[a][b] * x(j, b);
      f.P[i][j] = (i == j ? w[i] : 0.0) - w[i] * h * w[j];
    }
  return f;
}

std::vector<double> weights(const DataSet &d, double tau2) {
  std::vector<double> w(d.n);
  for (int i = 0; i < d.n; i++) w[i] = 1.0 / (d.v[i] + tau2);
  return w;
}

// Restricted log-likelihood up to a constant.
double restricted_loglik(const DataSet &d, double tau2) {
  std::vector<double> w = weights(d, tau2);
  Fit f = weighted_fit(d, w);
  double ll = 0.0;
  for (int i = 0; i < d.n; i++) {
    double r = d.y[i];
    for (int a = 0; a < d.p; a++) r -= d.X[i * d.p + a] * f.beta[a];
    ll += std::log(d.v[i] + tau2) + w[i] * r * r;
  }
  // log det X'WX through the pivots of an elimination.
  Matrix m = f.XtWX;
  for (int c = 0; c < d.p; c++) {
    ll += std::log(m[c][c]);
    for (int r = c + 1; r < d.p; r++) {
      double g = m[r][c] / m[c][c];
      for (int j = c; j < d.p; j++) m[r][j] -= g * m[c][j];
    }
  }
  return -0.5 * ll;
}

struct Reference {
  double tau2;
  double Q;
  double scale;  // y'Wy + b'X'WXb of the fixed-effect fit: the size behind Q
};

Reference reference_reml(const DataSet &d) {
  int n = d.n;
  double tau2 = 0.0;
  for (int it = 0; it < 1000; it++) {
    Fit f = weighted_fit(d, weights(d, tau2));
    std::vector<double> Py(n, 0.0);
    double trP = 0.0, trPP = 0.0, yPPy = 0.0;
    for (int i = 0; i < n; i++) {
      trP += f.P[i][i];
      for (int j = 0; j < n; j++) {
        Py[i] += f.P[i][j] * d.y[j];
        trPP += f.P[i][j] * f.P[j][i];
      }
    }
    for (int i = 0; i < n; i++) yPPy += Py[i] * Py[i];
    double step = (yPPy - trP) / trPP;
    if (tau2 + step < 0) step = -tau2;  // the estimate stays on the boundary
    tau2 += step;
    if (std::fabs(step) < 1e-14) break;
  }
  std::vector<double> w = weights(d, 0.0);
  Fit fe = weighted_fit(d, w);
  Reference r{tau2, 0.0, 0.0};
  double yWy = 0.0, fitted2 = 0.0;
  for (int i = 0; i < n; i++) {
    double fitted = 0.0;
    for (int a = 0; a < d.p; a++) fitted += d.X[i * d.p + a] * fe.beta[a];
    r.Q += w[i] * (d.y[i] - fitted) * (d.y[i] - fitted);
    yWy += w[i] * d.y[i] * d.y[i];
    fitted2 += w[i] * fitted * fitted;
  }
  r.scale = yWy + fitted2;
  return r;
}

// Accuracy the library can reach: it stops once a step is at most 1e-6, and
// the step is formed from float traces of n terms whose difference cancels
// near the solution, so its rounding is about (n + 2) float epsilons of the
// trace; tr P / tr PP is at most tau2 + max v. Q is the float difference of
// two float quadratic forms built from float weights.
double tau2_tolerance(const DataSet &d, double tau2) {
  float vmax = 0;
  for (float x : d.v) vmax = std::max(vmax, x);
  return 2e-6 + 4.0 * (d.n + 2) * FLT_EPSILON * (tau2 + vmax);
}
double q_tolerance(const Reference &r) { return 8.0 * FLT_EPSILON * r.scale; }

// ---------------------------------------------------------------------------
// The 23 work matrices and the permutation of the long form.
// ---------------------------------------------------------------------------

struct Work {
  std::vector<gsl_matrix *> m;
  gsl_permutation *perm;
  Work(int n, int p) {
    const int shapes[23][2] = {{p, n}, {p, p}, {p, 1}, {1, p}, {1, 1}, {1, n}, {n, p}, {1, p},
                               {n, n}, {n, n}, {n, n}, {n, p}, {n, n}, {p, n}, {n, 1}, {1, n},
                               {1, n}, {1, 1}, {1, n}, {1, 1}, {p, n}, {p, p}, {p, p}};
    for (auto &s : shapes) m.push_back(gsl_matrix_calloc(s[0], s[1]));
    perm = gsl_permutation_alloc(p);
  }
  ~Work() {
    for (gsl_matrix *x : m) gsl_matrix_free(x);
    gsl_permutation_free(perm);
  }
  // Matrix at its position in the parameter list (6 .. 28).
  gsl_matrix *at(int position) { return m[position - 6]; }
  float reml(float *Q, gsl_matrix *X, int n, float *y, float *v, int cap, float tolerance, float divisor,
             bool other_name = false) {
    auto f = other_name ? static_cast<float (*)(float *, gsl_matrix *, int, float *, float *, gsl_matrix *,
                                                 gsl_matrix *, gsl_matrix *, gsl_matrix *, gsl_matrix *, gsl_matrix *,
                                                 gsl_matrix *, gsl_matrix *, gsl_matrix *, gsl_matrix *, gsl_matrix *,
                                                 gsl_matrix *, gsl_matrix *, gsl_matrix *, gsl_matrix *, gsl_matrix *,
                                                 gsl_matrix *, gsl_matrix *, gsl_matrix *, gsl_matrix *, gsl_matrix *,
                                                 gsl_matrix *, gsl_matrix *, gsl_permutation_struct *, int, float,
                                                 float)>(&Zv_lm_vart)
                        : static_cast<float (*)(float *, gsl_matrix *, int, float *, float *, gsl_matrix *,
                                                 gsl_matrix *, gsl_matrix *, gsl_matrix *, gsl_matrix *, gsl_matrix *,
                                                 gsl_matrix *, gsl_matrix *, gsl_matrix *, gsl_matrix *, gsl_matrix *,
                                                 gsl_matrix *, gsl_matrix *, gsl_matrix *, gsl_matrix *, gsl_matrix *,
                                                 gsl_matrix *, gsl_matrix *, gsl_matrix *, gsl_matrix *, gsl_matrix *,
                                                 gsl_matrix *, gsl_matrix *, gsl_permutation_struct *, int, float,
                                                 float)>(&Zv_reml);
    return f(Q, X, n, y, v, m[0], m[1], m[2], m[3], m[4], m[5], m[6], m[7], m[8], m[9], m[10], m[11], m[12], m[13],
             m[14], m[15], m[16], m[17], m[18], m[19], m[20], m[21], m[22], perm, cap, tolerance, divisor);
  }
};

// ---------------------------------------------------------------------------
// Tests
// ---------------------------------------------------------------------------

TEST(RemlReference, ReferenceMaximisesTheRestrictedLikelihood) {
  // Guards the reference itself: no small move of tau2 (kept >= 0) raises the
  // restricted likelihood above the one at its estimate.
  for (const DataSet &d : data_sets()) {
    Reference r = reference_reml(d);
    double best = restricted_loglik(d, r.tau2);
    for (double h : {1e-3, -1e-3, 1e-2, -1e-2}) {
      if (r.tau2 + h < 0) continue;
      EXPECT_LE(restricted_loglik(d, r.tau2 + h), best) << d.name << " h " << h;
    }
  }
}

TEST(Reml, BothFormsAgreeWithTheDoublePrecisionReference) {
  for (const DataSet &d : data_sets()) {
    Reference r = reference_reml(d);
    gsl_matrix *X = design(d);
    std::vector<float> y = d.y, v = d.v;
    float q_alloc = -1, q_work = -1;
    float tau2_alloc = Zv_reml(&q_alloc, X, d.n, y.data(), v.data());
    Work w(d.n, d.p);
    float tau2_work = w.reml(&q_work, X, d.n, y.data(), v.data(), 10000, 1e-6f, 2.0f);
    EXPECT_NEAR(tau2_alloc, r.tau2, tau2_tolerance(d, r.tau2)) << d.name;
    EXPECT_NEAR(q_alloc, r.Q, q_tolerance(r)) << d.name;
    // The two forms run the same arithmetic: identical results.
    EXPECT_EQ(tau2_work, tau2_alloc) << d.name;
    EXPECT_EQ(q_work, q_alloc) << d.name;
    // The inputs are left alone.
    EXPECT_EQ(y, d.y) << d.name;
    EXPECT_EQ(v, d.v) << d.name;
    gsl_matrix_free(X);
  }
}

TEST(Reml, HomogeneousStudiesGiveZero) {
  DataSet d = homogeneous();
  ASSERT_EQ(reference_reml(d).tau2, 0.0);
  gsl_matrix *X = design(d);
  float q;
  EXPECT_EQ(Zv_reml(&q, X, d.n, d.y.data(), d.v.data()), 0.0f);
  gsl_matrix_free(X);
}

TEST(Reml, BcgTrialsMatchThePublishedEstimates) {
  // Published REML results for these trials (random-effects model, and the
  // mixed-effects model with absolute latitude), given to four decimals:
  // tau2 0.3132 with Q(12) 152.2330; tau2 0.0764 with QE(11) 30.7331. The
  // published tau2 comes from scoring stopped once tau2 moved by less than
  // 1e-5, so it may stand that far from the exact estimate before rounding.
  struct Case {
    bool latitude;
    double tau2, Q;
  } cases[] = {{false, 0.3132, 152.2330}, {true, 0.0764, 30.7331}};
  for (const Case &c : cases) {
    DataSet d = bcg(c.latitude);
    gsl_matrix *X = design(d);
    float q;
    float tau2 = Zv_reml(&q, X, d.n, d.y.data(), d.v.data());
    EXPECT_NEAR(tau2, c.tau2, 0.5e-4 + 1e-5 + tau2_tolerance(d, c.tau2)) << d.name;
    EXPECT_NEAR(q, c.Q, 0.5e-4 + 152.3 * 4 * FLT_EPSILON) << d.name;
    gsl_matrix_free(X);
  }
}

TEST(Reml, WorkedCasesGiveTheirValues) {
  struct Case {
    const char *name;
    std::vector<float> y, v;
    float tau2, Q;
  } cases[] = {
      // Start 1 (variance 2 less mean variance 1), first step 0; Q = 1 + 1.
      {"two observations", {0, 2}, {1, 1}, 1.0f, 2.0f},
      // Start 0; each step is negative and halves until it vanishes.
      {"identical observations", {1, 1, 1}, {1, 1, 1}, 0.0f, 0.0f},
  };
  for (const Case &c : cases) {
    int n = static_cast<int>(c.y.size());
    gsl_matrix *X = Zv_calloc_matrix(n, 1);
    gsl_matrix_set_all(X, 1.0);
    std::vector<float> y = c.y, v = c.v;
    float q = -1;
    EXPECT_EQ(Zv_reml(&q, X, n, y.data(), v.data()), c.tau2) << c.name;
    EXPECT_EQ(q, c.Q) << c.name;
    q = -1;
    EXPECT_EQ(Zv_lm_vart(&q, X, n, y.data(), v.data()), c.tau2) << c.name;
    EXPECT_EQ(q, c.Q) << c.name;
    Work w(n, 1);
    for (bool other : {false, true}) {
      q = -1;
      EXPECT_EQ(w.reml(&q, X, n, y.data(), v.data(), 100, 1e-6f, 2.0f, other), c.tau2) << c.name;
      EXPECT_EQ(q, c.Q) << c.name;
      // Any divisor above 1 ends the shrinking of negative steps.
      q = -1;
      EXPECT_EQ(w.reml(&q, X, n, y.data(), v.data(), 100, 1e-6f, 10.0f, other), c.tau2) << c.name;
      EXPECT_EQ(q, c.Q) << c.name;
    }
    gsl_matrix_free(X);
  }
}

TEST(Reml, OtherNameGivesIdenticalResults) {
  for (const DataSet &d : data_sets()) {
    gsl_matrix *X = design(d);
    std::vector<float> y = d.y, v = d.v;
    float q1, q2, q3, q4;
    Work w(d.n, d.p);
    float a = Zv_reml(&q1, X, d.n, y.data(), v.data());
    float b = Zv_lm_vart(&q2, X, d.n, y.data(), v.data());
    float c = w.reml(&q3, X, d.n, y.data(), v.data(), 50, 1e-4f, 3.0f, false);
    float e = w.reml(&q4, X, d.n, y.data(), v.data(), 50, 1e-4f, 3.0f, true);
    EXPECT_EQ(a, b) << d.name;
    EXPECT_EQ(q1, q2) << d.name;
    EXPECT_EQ(c, e) << d.name;
    EXPECT_EQ(q3, q4) << d.name;
    gsl_matrix_free(X);
  }
}

TEST(Reml, NoIterationsLeaveTheStartValueAndStillComputeQ) {
  for (const DataSet &d : data_sets()) {
    gsl_matrix *X = design(d);
    Reference r = reference_reml(d);
    std::vector<float> y = d.y, v = d.v;
    float start = std::max(0.0f, Zv_var(d.n, y.data()) - Zv_mean(d.n, v.data()));
    struct Case {
      const char *name;
      int cap;
      float tolerance;
    } cases[] = {{"tolerance 1", 10000, 1.0f}, {"tolerance 2", 10000, 2.0f}, {"cap 0", 0, 1e-6f},
                 {"cap -1", -1, 1e-6f}};
    Work w(d.n, d.p);
    for (const Case &c : cases) {
      float q = -1;
      EXPECT_EQ(w.reml(&q, X, d.n, y.data(), v.data(), c.cap, c.tolerance, 2.0f), start) << d.name << ", " << c.name;
      EXPECT_NEAR(q, r.Q, q_tolerance(r)) << d.name << ", " << c.name;
    }
    gsl_matrix_free(X);
  }
}

TEST(Reml, IterationCapStopsAfterThatManySteps) {
  // From the start value, capped runs approach the converged value step by
  // step; one step from the start differs from the start unless it was exact.
  DataSet d = bcg(false);
  gsl_matrix *X = design(d);
  Work w(d.n, d.p);
  float q;
  float start = w.reml(&q, X, d.n, d.y.data(), d.v.data(), 0, 1e-6f, 2.0f);
  float one = w.reml(&q, X, d.n, d.y.data(), d.v.data(), 1, 1e-6f, 2.0f);
  float full = w.reml(&q, X, d.n, d.y.data(), d.v.data(), 10000, 1e-6f, 2.0f);
  EXPECT_NE(one, start);
  EXPECT_LT(std::fabs(one - full), std::fabs(start - full));
  gsl_matrix_free(X);
}

// ---------------------------------------------------------------------------
// Iterations that never settle. With tau2 in the hundreds a float step can
// hardly be as small as 1e-6 without being 0, and the scoring may step back
// and forth between neighbouring floats around the estimate until the cap;
// elsewhere it swings ever wider around the maximum. Such an iteration gives
// the maximum of the restricted likelihood instead of where the cap leaves it.
// ---------------------------------------------------------------------------

// Studies whose true effects spread by about 300 around their mean, with
// sampling variances from 1 to 10.
DataSet widely_spread(int n, uint64_t seed) {
  return synthetic("true effects spread by about 300", n, 0, 1.0, 10.0, 300.0, seed);
}

// The iteration as written, one step after another with the library's own
// matrix functions, for at most `cap` steps: values[i] is tau2 after step i
// (values[0] the start) and steps[i] the step taken to it. It stops once
// |step| <= 1e-6, a rule the two forms state in double and in float; the test
// asserts that they agree here.
struct WrittenRun {
  std::vector<float> values, steps;
  int count = 0;
  bool settled = false;  // the last step met the tolerance

  // What a cap of m steps gives: the written value where the run settles by
  // then, or where the cap stops it with its last step smaller than every
  // earlier one; otherwise (the cap stops an oscillation, or tau2 returns to
  // a value it held before the cap) the maximum. `steps_taken` is how many
  // steps the library takes before it decides.
  struct Outcome {
    bool written;
    float value;
    int steps_taken;
  };
  Outcome with_cap(int m) const {
    float smallest = INFINITY;
    for (int i = 1; i <= count; i++) {
      if (i == count && settled) return {true, values[static_cast<size_t>(i)], i};
      float size = std::fabs(steps[static_cast<size_t>(i)]);
      bool shrinking = size < smallest;
      smallest = std::min(smallest, size);
      if (i == m) return {shrinking, values[static_cast<size_t>(i)], i};
      for (int t = 0; t < i; t++)
        if (memcmp(&values[static_cast<size_t>(i)], &values[static_cast<size_t>(t)], sizeof(float)) == 0)
          return {false, NAN, i};
    }
    return {false, NAN, count};
  }
};

WrittenRun written_iterations(const DataSet &d, gsl_matrix *X, int cap) {
  int n = d.n;
  std::vector<float> y = d.y, v = d.v;
  gsl_matrix *Y = Zv_malloc_matrix(n, 1);
  for (int i = 0; i < n; i++) Zv_matrix_set(Y, i, 0, y[i]);
  gsl_matrix *Yt = Zv_matrix_t(Y);
  gsl_matrix *W = Zv_calloc_matrix(n, n);
  float tau2 = std::max(0.0f, Zv_var(n, y.data()) - Zv_mean(n, v.data()));
  WrittenRun run;
  run.values.push_back(tau2);
  run.steps.push_back(0.0f);
  float delta;
  do {
    for (int i = 0; i < n; i++) Zv_matrix_set(W, i, i, 1.0f / (tau2 + v[i]));
    gsl_matrix *A;
    Zv_lm_a(X, W, &A);
    gsl_matrix *WX = Zv_matrix_m2(W, X), *WXA = Zv_matrix_m2(WX, A), *P = Zv_matrix_diff(W, WXA);
    gsl_matrix *PP = Zv_matrix_m2(P, P), *yPP = Zv_matrix_m2(Yt, PP), *yPPy = Zv_matrix_m2(yPP, Y);
    delta = (MATRIX(yPPy, 0, 0) - Zv_matrix_tr(P)) / Zv_matrix_tr(PP);
    while (tau2 + delta < 0.0f) delta = delta / 2.0f;
    tau2 = tau2 + delta;
    for (gsl_matrix *m : {A, WX, WXA, P, PP, yPP, yPPy}) Zv_free_matrix(m);
    run.values.push_back(tau2);
    run.steps.push_back(delta);
    run.count++;
    EXPECT_EQ(static_cast<double>(Zv_abs(delta)) > 1e-6, Zv_abs(delta) > 1e-6f) << d.name;
  } while (run.count < cap && Zv_abs(delta) > 1e-6f);
  run.settled = !(Zv_abs(delta) > 1e-6f);
  for (gsl_matrix *m : {Y, Yt, W}) Zv_free_matrix(m);
  return run;
}

bool same_bits(float a, float b) { return memcmp(&a, &b, sizeof a) == 0; }

TEST(RemlSettling, IterationsThatNeverSettleGiveTheMaximumAndTheOthersTheirWrittenValue) {
  int endless = 0, maxima = 0, written_at_cap = 0;
  for (uint64_t seed = 1; seed <= 12; seed++) {
    DataSet d = widely_spread(20, seed);
    gsl_matrix *X = design(d);
    WrittenRun run = written_iterations(d, X, 10001);
    endless += !run.settled;
    std::string what = "seed " + std::to_string(seed) + (run.settled ? ", settles" : ", runs to the cap");
    const double exact = reference_reml(d).tau2;
    auto check = [&](float tau2, const WrittenRun::Outcome &expected, const std::string &where) {
      if (expected.written) {
        EXPECT_TRUE(same_bits(tau2, expected.value)) << where << ": " << tau2 << " written " << expected.value;
        written_at_cap++;
      } else {
        // The double-precision maximum, rounded to float.
        EXPECT_NEAR(tau2, exact, FLT_EPSILON * exact) << where;
        maxima++;
      }
    };

    // Every cap: the first steps, and around 10,000, where the parity of a
    // back-and-forth would decide the written value. Each step inverts X'WX
    // once; after the search, one more fit at the estimate leaves the work
    // matrices as a step does, and the fixed-effect fit inverts once more.
    std::vector<int> caps;
    for (int m = 1; m <= 40; m++) caps.push_back(m);
    for (int m = 9990; m <= 10001; m++) caps.push_back(m);
    Work w(d.n, d.p);
    for (int m : caps) {
      float q;
      g_inversions = 0;
      float tau2 = w.reml(&q, X, d.n, d.y.data(), d.v.data(), m, 1e-6f, 2.0f);
      WrittenRun::Outcome expected = run.with_cap(m);
      check(tau2, expected, what + ", cap " + std::to_string(m));
      EXPECT_EQ(g_inversions, expected.steps_taken + (expected.written ? 1 : 2)) << what << ", cap " << m;
    }

    // The allocating form likewise, with its cap of 10,000 steps.
    float q;
    g_inversions = 0;
    float tau2 = Zv_reml(&q, X, d.n, d.y.data(), d.v.data());
    WrittenRun::Outcome expected = run.with_cap(10000);
    check(tau2, expected, what + ", allocating form");
    EXPECT_EQ(g_inversions, expected.steps_taken + 1) << what;
    EXPECT_NEAR(tau2, exact, 1e-4 * exact) << what;
    gsl_matrix_free(X);
  }
  // The data sets include the cases this is about: iterations the written
  // rule runs to the cap, and caps that stop iterations still closing in.
  EXPECT_GE(endless, 2);
  EXPECT_GT(maxima, 50);
  EXPECT_GT(written_at_cap, 50);
}

// Six studies without a moderator whose written scoring swings ever wider
// around the maximum.
DataSet swinging_six() {
  DataSet d;
  d.name = "six studies";
  d.n = 6;
  d.p = 1;
  d.y = {0.37f, 0.24f, -0.15f, 0.27f, 0.3f, -0.78f};
  d.v = {2.021f, 1.06f, 0.762f, 0.455f, 0.835f, 0.135f};
  d.X.assign(6, 1.0);
  return d;
}

// The six studies whose scoring swings ever wider around the maximum: in
// float it never settles within 10,000 steps. Both forms give the maximum,
// which the test's own maximiser and metafor (rma at stepadj = 0.5, where its
// scoring converges, 0.0886343) place at 0.088634.
TEST(RemlSettling, ScoringThatSwingsEverWiderGivesTheMaximum) {
  DataSet d = swinging_six();
  gsl_matrix *X = design(d);
  WrittenRun run = written_iterations(d, X, 10000);
  ASSERT_FALSE(run.settled) << "the written iteration settles after " << run.count << " steps";
  vt::RemlMaximum best = vt::reml_maximum(vt::intercept_only(std::vector<double>(d.y.begin(), d.y.end()),
                                                             std::vector<double>(d.v.begin(), d.v.end())));
  ASSERT_NEAR(best.tau2, 0.0886343, 1e-6);
  float q;
  Work w(d.n, d.p);
  struct Form {
    const char *name;
    float tau2;
  } forms[] = {{"allocating form", Zv_reml(&q, X, d.n, d.y.data(), d.v.data())},
               {"work-matrix form", w.reml(&q, X, d.n, d.y.data(), d.v.data(), 10000, 1e-6f, 2.0f)},
               {"work-matrix form, cap 100", w.reml(&q, X, d.n, d.y.data(), d.v.data(), 100, 1e-6f, 2.0f)}};
  for (const Form &f : forms) EXPECT_NEAR(f.tau2, best.tau2, 2 * FLT_EPSILON * best.tau2) << f.name;
  // Three steps are still closing in: a cap of 3 keeps the written value.
  EXPECT_TRUE(same_bits(w.reml(&q, X, d.n, d.y.data(), d.v.data(), 3, 1e-6f, 2.0f), run.values[3]));
  gsl_matrix_free(X);
}

// The work matrices may be views into larger matrices: where the search runs
// it then works in memory of its own, with the same result, and the work
// matrices still hold a step's products at the estimate (PP the square of P).
TEST(RemlSettling, WorkMatricesThatAreViewsGiveTheSameMaximum) {
  DataSet d = swinging_six();
  gsl_matrix *X = design(d);
  float q_plain, q_view;
  Work plain(d.n, d.p);
  float expected = plain.reml(&q_plain, X, d.n, d.y.data(), d.v.data(), 10000, 1e-6f, 2.0f);
  Work w(d.n, d.p);
  gsl_matrix *larger = gsl_matrix_calloc(d.n + 3, d.n + 3);
  gsl_matrix_view inner = gsl_matrix_submatrix(larger, 1, 2, d.n, d.n);
  gsl_matrix *own = w.m[14 - 6];
  w.m[14 - 6] = &inner.matrix;  // P, rows d.n + 3 apart
  float tau2 = w.reml(&q_view, X, d.n, d.y.data(), d.v.data(), 10000, 1e-6f, 2.0f);
  EXPECT_TRUE(same_bits(tau2, expected)) << tau2 << " and " << expected;
  EXPECT_EQ(q_view, q_plain);
  // The view's frame in the larger matrix is left alone.
  for (int i = 0; i < d.n + 3; i++)
    for (int j = 0; j < d.n + 3; j++)
      if (i < 1 || i > d.n || j < 2 || j > d.n + 1) EXPECT_EQ(gsl_matrix_get(larger, i, j), 0.0) << i << ", " << j;
  for (int i = 0; i < d.n; i++)
    for (int j = 0; j < d.n; j++) {
      double s = 0.0;
      for (int c = 0; c < d.n; c++) s += gsl_matrix_get(&inner.matrix, i, c) * gsl_matrix_get(&inner.matrix, c, j);
      EXPECT_NEAR(gsl_matrix_get(w.at(15), i, j), s, 1e-12 * (1.0 + std::fabs(s))) << i << ", " << j;
    }
  w.m[14 - 6] = own;
  gsl_matrix_free(larger);
  gsl_matrix_free(X);
}

// The estimates agree with metafor's rma(method = "REML"), run to a tight
// convergence threshold, within 1e-4 relative: data sets with tau2 about 300
// and 100 studies, and the others of this file (with moderators, and with
// tau2 at 0). Near 0 the written rule's absolute tolerance governs instead: it
// stops once a step is at most 1e-6, which may leave tau2 that far above 0.
TEST(RemlSettling, EstimatesAgreeWithMetafor) {
  const char kRscript[] = "/usr/bin/Rscript";
  if (access(kRscript, X_OK) != 0) GTEST_SKIP() << kRscript << " is not installed (Debian package r-base-core)";
  std::vector<DataSet> sets;
  for (uint64_t seed = 1; seed <= 8; seed++) sets.push_back(widely_spread(100, seed));
  for (const DataSet &d : data_sets()) sets.push_back(d);

  std::string script = "suppressMessages(library(metafor))\n";
  for (const DataSet &d : sets) {
    std::vector<double> y(d.y.begin(), d.y.end()), v(d.v.begin(), d.v.end());
    script += "yi <- " + vt::r_vector(y) + "\nvi <- " + vt::r_vector(v) + "\n";
    std::string mods;
    if (d.p > 1) {
      std::vector<double> columns;
      for (int a = 1; a < d.p; a++)
        for (int i = 0; i < d.n; i++) columns.push_back(d.X[i * d.p + a]);
      script += "X <- matrix(" + vt::r_vector(columns) + ", ncol = " + std::to_string(d.p - 1) + ")\n";
      mods = ", mods = X";
    }
    script += "fit <- rma(yi, vi" + mods +
              ", method = \"REML\", control = list(threshold = 1e-12, maxiter = 10000))\n"
              "cat(sprintf(\"%.17g\\n\", fit$tau2), sep = \"\")\n";
  }
  vt::TempDir dir;
  vt::write_file(dir.file("metafor.R"), script);
  vt::Child r = vt::run_program({kRscript, "--vanilla", dir.file("metafor.R")});
  ASSERT_EQ(r.status, 0) << r.err;
  std::istringstream in(r.out);
  for (DataSet &d : sets) {
    double metafor = -1;
    ASSERT_TRUE(in >> metafor) << d.name << ": " << r.out;
    gsl_matrix *X = design(d);
    float q;
    float allocating = Zv_reml(&q, X, d.n, d.y.data(), d.v.data());
    Work w(d.n, d.p);
    float work = w.reml(&q, X, d.n, d.y.data(), d.v.data(), 10000, 1e-6f, 2.0f);
    EXPECT_NEAR(allocating, metafor, 1e-4 * metafor + 2e-6) << d.name << ", " << d.n << " studies";
    EXPECT_EQ(work, allocating) << d.name << ", " << d.n << " studies";
    gsl_matrix_free(X);
  }
}

TEST(Reml, WorkMatricesHoldTheLastFitAfterACall) {
  DataSet d = bcg(true);
  gsl_matrix *X = design(d);
  Work w(d.n, d.p);
  float q;
  w.reml(&q, X, d.n, d.y.data(), d.v.data(), 10000, 1e-6f, 2.0f);
  Fit fe = weighted_fit(d, weights(d, 0.0));
  for (int a = 0; a < d.p; a++) {
    // beta of the fixed-effect fit (position 8) and its transpose (9).
    EXPECT_NEAR(gsl_matrix_get(w.at(8), a, 0), fe.beta[a], 1e-5 * (1 + std::fabs(fe.beta[a]))) << a;
    EXPECT_EQ(gsl_matrix_get(w.at(9), 0, a), gsl_matrix_get(w.at(8), a, 0));
  }
  for (int i = 0; i < d.n; i++) {
    // W (16) holds the fixed-effect weights as floats; Y (20) and Yt (21) hold y.
    EXPECT_EQ(gsl_matrix_get(w.at(16), i, i), static_cast<double>(1.0f / d.v[i])) << i;
    EXPECT_EQ(gsl_matrix_get(w.at(16), i, (i + 1) % d.n), 0.0) << i;
    EXPECT_EQ(gsl_matrix_get(w.at(20), i, 0), static_cast<double>(d.y[i])) << i;
    EXPECT_EQ(gsl_matrix_get(w.at(21), 0, i), static_cast<double>(d.y[i])) << i;
    // Xt (19) and the final W·X (12).
    for (int a = 0; a < d.p; a++) {
      EXPECT_EQ(gsl_matrix_get(w.at(19), a, i), d.X[i * d.p + a]);
      EXPECT_EQ(gsl_matrix_get(w.at(12), i, a), static_cast<double>(1.0f / d.v[i]) * d.X[i * d.p + a]);
    }
  }
  // PP (15) is the square of the last P (14).
  double worst = 0.0, size = 0.0;
  for (int i = 0; i < d.n; i++)
    for (int j = 0; j < d.n; j++) {
      double s = 0.0;
      for (int k = 0; k < d.n; k++) s += gsl_matrix_get(w.at(14), i, k) * gsl_matrix_get(w.at(14), k, j);
      worst = std::max(worst, std::fabs(gsl_matrix_get(w.at(15), i, j) - s));
      size = std::max(size, std::fabs(s));
    }
  EXPECT_LE(worst, 1e-13 * size);
  // Q is y'Wy (25) less b'X'WXb (10), each read as a float.
  EXPECT_EQ(q, static_cast<float>(gsl_matrix_get(w.at(25), 0, 0)) - static_cast<float>(gsl_matrix_get(w.at(10), 0, 0)));
  gsl_matrix_free(X);
}

TEST(Reml, FixedEffectWeightsAreOneOverEachVariance) {
  // 1 / v itself, not 1 / (0 + v): a variance of -0 weighs minus infinity,
  // a variance of +0 plus infinity (no iterations, so the fit is the last).
  float y[3] = {0, 2, 1}, v[3] = {1, -0.0f, 0.0f}, q;
  gsl_matrix *X = Zv_calloc_matrix(3, 1);
  gsl_matrix_set_all(X, 1.0);
  Work w(3, 1);
  w.reml(&q, X, 3, y, v, 0, 1e-6f, 2.0f);
  EXPECT_EQ(gsl_matrix_get(w.at(16), 0, 0), 1.0);
  EXPECT_EQ(gsl_matrix_get(w.at(16), 1, 1), -INFINITY);
  EXPECT_EQ(gsl_matrix_get(w.at(16), 2, 2), INFINITY);
  gsl_matrix_free(X);
}

// ---------------------------------------------------------------------------
// The start value and the step divisor. A start value that went negative can
// leave a step that no division brings back, so every estimate here runs in a
// child under an alarm: such a fault fails the test instead of hanging it.
// ---------------------------------------------------------------------------

// One estimate: tau2 and Q exactly as returned, or a note of how it failed.
struct Estimate {
  bool ended = false;
  float tau2 = NAN, Q = NAN;
  std::string how;
};

// Runs each estimate in one child bounded by an alarm; their results come
// back as hexadecimal floats, one line each.
std::vector<Estimate> bounded_estimates(const std::vector<std::function<float(float *)>> &estimates) {
  vt::Child c = vt::run_in_child([&estimates] {
    alarm(20);
    for (const auto &estimate : estimates) {
      float q = NAN;
      float tau2 = estimate(&q);
      printf("%a %a\n", static_cast<double>(tau2), static_cast<double>(q));
      fflush(stdout);
    }
  });
  std::vector<Estimate> results(estimates.size());
  const char *line = c.out.c_str();
  for (Estimate &e : results) {
    char *end = nullptr;
    double tau2 = strtod(line, &end);
    if (end == line) break;
    double q = strtod(end, &end);
    e = {true, static_cast<float>(tau2), static_cast<float>(q), ""};
    line = end;
  }
  for (Estimate &e : results)
    if (!e.ended)
      e.how = c.exited ? "child exited with " + std::to_string(c.status)
                       : "child ended by signal " + std::to_string(c.signal) +
                             (c.signal == SIGALRM ? " (the estimate did not end within 20 s)" : "");
  return results;
}

// Studies with a common mean and no moderator.
DataSet intercept_only(const char *name, const std::vector<float> &y, const std::vector<float> &v) {
  DataSet d;
  d.name = name;
  d.n = static_cast<int>(y.size());
  d.p = 1;
  d.y = y;
  d.v = v;
  d.X.assign(y.size(), 1.0);
  return d;
}

// An estimate for d with the allocating form, or with the work-matrix form
// capped at `cap` iterations with the given step divisor.
float allocating_estimate(const DataSet &d, float *q) {
  gsl_matrix *X = design(d);
  std::vector<float> y = d.y, v = d.v;
  float tau2 = Zv_reml(q, X, d.n, y.data(), v.data());
  gsl_matrix_free(X);
  return tau2;
}
float work_estimate(const DataSet &d, float *q, int cap, float divisor) {
  gsl_matrix *X = design(d);
  std::vector<float> y = d.y, v = d.v;
  Work w(d.n, d.p);
  float tau2 = w.reml(q, X, d.n, y.data(), v.data(), cap, 1e-6f, divisor);
  gsl_matrix_free(X);
  return tau2;
}

TEST(RemlStartValue, ExcessBelowZeroStartsAtZeroInBothForms) {
  // var(y) less mean(v) is negative in each case, and the estimate lies on
  // the boundary: the start value is 0, returned as it is without iterations,
  // and every step from it is negative and shrinks away.
  const std::vector<DataSet> cases = {
      homogeneous(),
      intercept_only("identical observations", {1, 1, 1}, {1, 1, 1}),
      intercept_only("close observations with uneven variances", {0.2f, 0.35f, 0.1f, 0.3f}, {0.5f, 0.9f, 0.25f, 1.5f}),
  };
  for (const DataSet &d : cases) {
    ASSERT_LT(Zv_var(d.n, const_cast<float *>(d.y.data())) - Zv_mean(d.n, const_cast<float *>(d.v.data())), 0.0f)
        << d.name;
    Reference r = reference_reml(d);
    ASSERT_EQ(r.tau2, 0.0) << d.name;
    std::vector<Estimate> got = bounded_estimates({
        [&d](float *q) { return work_estimate(d, q, 0, 2.0f); },
        [&d](float *q) { return allocating_estimate(d, q); },
        [&d](float *q) { return work_estimate(d, q, 10000, 2.0f); },
    });
    const char *forms[3] = {"work-matrix form without iterations", "allocating form", "work-matrix form"};
    for (int f = 0; f < 3; f++) {
      ASSERT_TRUE(got[f].ended) << d.name << ", " << forms[f] << ": " << got[f].how;
      EXPECT_EQ(got[f].tau2, 0.0f) << d.name << ", " << forms[f];
      EXPECT_FALSE(std::signbit(got[f].tau2)) << d.name << ", " << forms[f];
      EXPECT_NEAR(got[f].Q, r.Q, q_tolerance(r)) << d.name << ", " << forms[f];
    }
  }
}

TEST(RemlStepDivisor, WorkFormShrinksAnOvershootingStepByTheGivenDivisor) {
  // Start value about 0.0173, first step about -1.056: the step is divided
  // by the divisor until tau2 + step is no longer negative, and with a cap of
  // one iteration that first step is the result. The shrunk steps differ by
  // far more than float rounding from one divisor to the next.
  DataSet d = intercept_only("overshooting first step", {0.5f, -2.3f, -3.2f}, {5.391f, 0.281f, 5.446f});
  const float start = Zv_var(d.n, d.y.data()) - Zv_mean(d.n, d.v.data());
  ASSERT_GT(start, 0.0f);
  // The first step in double precision from the textbook formulas.
  Fit f = weighted_fit(d, weights(d, start));
  double trP = 0.0, trPP = 0.0, yPPy = 0.0;
  for (int i = 0; i < d.n; i++) {
    double Py = 0.0;
    trP += f.P[i][i];
    for (int j = 0; j < d.n; j++) {
      Py += f.P[i][j] * d.y[j];
      trPP += f.P[i][j] * f.P[j][i];
    }
    yPPy += Py * Py;
  }
  const double step = (yPPy - trP) / trPP;
  ASSERT_LT(start + step, -40.0 * start) << "the first step must overshoot zero many times over";

  const float divisors[] = {1.5f, 2.0f, 3.0f, 10.0f};
  std::vector<double> expected;
  std::vector<std::function<float(float *)>> estimates;
  for (float divisor : divisors) {
    double shrunk = step;
    while (start + shrunk < 0.0) shrunk /= divisor;
    expected.push_back(start + shrunk);
    estimates.push_back([&d, divisor](float *q) { return work_estimate(d, q, 1, divisor); });
  }
  // The float step is off by a few float roundings of the traces, shrunk
  // with it; the start value is the library's own float.
  const double tolerance = 2e-6;
  for (size_t a = 0; a < expected.size(); a++)
    for (size_t b = a + 1; b < expected.size(); b++)
      ASSERT_GT(std::fabs(expected[a] - expected[b]), 100 * tolerance) << divisors[a] << " and " << divisors[b];
  std::vector<Estimate> got = bounded_estimates(estimates);
  for (size_t k = 0; k < expected.size(); k++) {
    ASSERT_TRUE(got[k].ended) << "divisor " << divisors[k] << ": " << got[k].how;
    EXPECT_NEAR(got[k].tau2, expected[k], tolerance) << "divisor " << divisors[k];
  }
}

TEST(WeightedLeastSquares, BothFormsSolveTheWeightedNormalEquations) {
  DataSet d = synthetic("two moderators, 12 studies", 12, 2, 0.05, 0.5, 0.1, 7);
  gsl_matrix *X = design(d);
  std::vector<double> wts = weights(d, 0.0);
  gsl_matrix *W = Zv_calloc_matrix(d.n, d.n);
  for (int i = 0; i < d.n; i++) gsl_matrix_set(W, i, i, wts[i]);
  Fit f = weighted_fit(d, wts);
  Matrix Bref = inverse(f.XtWX);

  gsl_matrix *B, *A, *A_only;
  Zv_lm_b_a(X, W, &B, &A);
  Zv_lm_a(X, W, &A_only);
  int n = d.n, p = d.p;
  gsl_matrix *Bw = gsl_matrix_alloc(p, p), *Aw = gsl_matrix_alloc(p, n), *Xt = gsl_matrix_alloc(p, n);
  gsl_matrix *XtW = gsl_matrix_alloc(p, n), *XtWX = gsl_matrix_alloc(p, p), *LU = gsl_matrix_alloc(p, p);
  gsl_matrix *Bw2 = gsl_matrix_alloc(p, p), *Aw2 = gsl_matrix_alloc(p, n);
  gsl_permutation *perm = gsl_permutation_alloc(p);
  Zv_lm_b_a(X, W, Bw, Aw, Xt, XtW, XtWX, LU, perm);
  Zv_lm_a(X, W, Aw2, Bw2, Xt, XtW, XtWX, LU, perm);
  for (int a = 0; a < p; a++) {
    for (int b = 0; b < p; b++) {
      double scale = std::fabs(Bref[a][b]) + 1e-12;
      EXPECT_NEAR(gsl_matrix_get(B, a, b), Bref[a][b], 1e-10 * scale);
      EXPECT_EQ(gsl_matrix_get(Bw, a, b), gsl_matrix_get(B, a, b));
      EXPECT_EQ(gsl_matrix_get(Bw2, a, b), gsl_matrix_get(B, a, b));
      EXPECT_NEAR(gsl_matrix_get(XtWX, a, b), f.XtWX[a][b], 1e-12 * std::fabs(f.XtWX[a][b]));
    }
    // A·y is beta.
    double beta = 0.0;
    for (int i = 0; i < n; i++) {
      EXPECT_EQ(gsl_matrix_get(Aw, a, i), gsl_matrix_get(A, a, i));
      EXPECT_EQ(gsl_matrix_get(Aw2, a, i), gsl_matrix_get(A, a, i));
      EXPECT_EQ(gsl_matrix_get(A_only, a, i), gsl_matrix_get(A, a, i));
      EXPECT_EQ(gsl_matrix_get(Xt, a, i), d.X[i * p + a]);
      beta += gsl_matrix_get(A, a, i) * d.y[i];
    }
    EXPECT_NEAR(beta, f.beta[a], 1e-10 * (1 + std::fabs(f.beta[a])));
  }
  for (gsl_matrix *m : {X, W, B, A, A_only, Bw, Aw, Xt, XtW, XtWX, LU, Bw2, Aw2}) gsl_matrix_free(m);
  gsl_permutation_free(perm);
}

// Two identical columns make X'WX singular.
gsl_matrix *twin_columns() {
  gsl_matrix *X = gsl_matrix_alloc(2, 2);
  gsl_matrix_set_all(X, 1.0);
  return X;
}

const char kTwinDumps[] =
    "m_x:\n[\t1.000\t1.000\n\t1.000\t1.000\t]\n"
    "m_w:\n[\t0.500\t0.000\n\t0.000\t0.500\t]\n"
    "m_xtwx:\n[\t1.000\t1.000\n\t1.000\t1.000\t]\n";

void expect_singular_exit(const vt::Child &c, const char *dumps, const char *name) {
  EXPECT_TRUE(c.exited) << name;
  EXPECT_EQ(c.status, 255) << name;
  const std::string report = "GSL ERROR:\n Reason: matrix is singular\n File: ";
  EXPECT_EQ(c.out.compare(0, report.size(), report), 0) << name << ": " << c.out;
  size_t tail = c.out.find(" Gsl_errno: 1\n");
  ASSERT_NE(tail, std::string::npos) << name << ": " << c.out;
  EXPECT_EQ(c.out.substr(tail + 14), dumps) << name;
}

TEST(WeightedLeastSquares, SingularFitInTheWorkFormDumpsAndExitsWith255) {
  vt::Child c = vt::run_in_child([] {
    gsl_matrix *X = twin_columns();
    gsl_matrix *W = Zv_calloc_matrix(2, 2);
    gsl_matrix_set(W, 0, 0, 0.5);
    gsl_matrix_set(W, 1, 1, 0.5);
    gsl_matrix *B = Zv_calloc_matrix(2, 2), *A = Zv_calloc_matrix(2, 2), *Xt = Zv_calloc_matrix(2, 2);
    gsl_matrix *XtW = Zv_calloc_matrix(2, 2), *XtWX = Zv_calloc_matrix(2, 2), *LU = Zv_calloc_matrix(2, 2);
    Zv_lm_b_a(X, W, B, A, Xt, XtW, XtWX, LU, gsl_permutation_alloc(2));
  });
  expect_singular_exit(c, kTwinDumps, "work-matrix weighted least squares");
}

TEST(Reml, SingularFitInTheWorkFormDumpsAndExitsWith255) {
  // y = (0, 2), v = (1, 1): the start value 1 gives weights 0.5 for the first fit.
  vt::Child c = vt::run_in_child([] {
    gsl_matrix *X = twin_columns();
    float y[2] = {0, 2}, v[2] = {1, 1}, q;
    Work w(2, 2);
    w.reml(&q, X, 2, y, v, 100, 1e-6f, 2.0f);
  });
  expect_singular_exit(c, kTwinDumps, "work-matrix REML");
  // Without iterations the fixed-effect fit (weights 1) is the first to fail.
  c = vt::run_in_child([] {
    gsl_matrix *X = twin_columns();
    float y[2] = {0, 2}, v[2] = {1, 1}, q;
    Work w(2, 2);
    w.reml(&q, X, 2, y, v, 0, 1e-6f, 2.0f);
  });
  expect_singular_exit(c,
                       "m_x:\n[\t1.000\t1.000\n\t1.000\t1.000\t]\n"
                       "m_w:\n[\t1.000\t0.000\n\t0.000\t1.000\t]\n"
                       "m_xtwx:\n[\t2.000\t2.000\n\t2.000\t2.000\t]\n",
                       "work-matrix REML without iterations");
}

TEST(Reml, SingularFitInTheAllocatingFormIsFatalNotAnAbort) {
  // No handler of the library's own on this path: GSL's report becomes the
  // library's fatal message instead of GSL's abort.
  struct Case {
    const char *name;
    std::function<void()> body;
  } cases[] = {
      {"allocating weighted least squares",
       [] {
         gsl_matrix *B, *A;
         Zv_lm_b_a(twin_columns(), Zv_matrix_I(2), &B, &A);
       }},
      {"allocating REML",
       [] {
         float y[2] = {0, 2}, v[2] = {1, 1}, q;
         Zv_reml(&q, twin_columns(), 2, y, v);
       }},
  };
  for (const Case &c : cases) {
    vt::Child child = vt::run_in_child(c.body);
    EXPECT_TRUE(child.exited) << c.name;
    EXPECT_EQ(child.status, 1) << c.name;
    const std::string start = "\n\nWARNING: GSL error 1: matrix is singular (";
    EXPECT_EQ(child.out.compare(0, start.size(), start), 0) << c.name << ": " << child.out;
    std::string end = std::string(")") + kClosing;
    ASSERT_GE(child.out.size(), end.size()) << c.name;
    EXPECT_EQ(child.out.substr(child.out.size() - end.size()), end) << c.name;
  }
}

TEST(Reml, StepsThatCannotShrinkAreFatalInsteadOfEndless) {
  struct Case {
    const char *name;
    std::function<void()> body;
    const char *message;
  } cases[] = {
      {"divisor 1",
       [] {
         float y[3] = {1, 1, 1}, v[3] = {1, 1, 1}, q;
         gsl_matrix *X = Zv_calloc_matrix(3, 1);
         gsl_matrix_set_all(X, 1.0);
         Work w(3, 1);
         w.reml(&q, X, 3, y, v, 100, 1e-6f, 1.0f);
       },
       "The REML step divisor must be greater than 1, not 1"},
      {"divisor 0.5",
       [] {
         float y[3] = {1, 1, 1}, v[3] = {1, 1, 1}, q;
         gsl_matrix *X = Zv_calloc_matrix(3, 1);
         gsl_matrix_set_all(X, 1.0);
         Work w(3, 1);
         w.reml(&q, X, 3, y, v, 100, 1e-6f, 0.5f);
       },
       "The REML step divisor must be greater than 1, not 0.5"},
      // Variances so large that tr PP underflows to 0 in float: the step is
      // minus infinity, which no halving brings back.
      {"infinite step",
       [] {
         float y[3] = {1, 1, 1}, v[3] = {1e25f, 1e25f, 1e25f}, q;
         gsl_matrix *X = Zv_calloc_matrix(3, 1);
         gsl_matrix_set_all(X, 1.0);
         Zv_reml(&q, X, 3, y, v);
       },
       "The REML step for tau squared is not finite"},
  };
  for (const Case &c : cases) {
    vt::Child child = vt::run_in_child(c.body);
    EXPECT_EQ(child.status, 1) << c.name;
    EXPECT_EQ(child.out, std::string("\n\nWARNING: ") + c.message + kClosing) << c.name;
  }
}

TEST(Reml, WorkFormAllocatesNothingPerEstimate) {
  for (const DataSet &d : {bcg(false), bcg(true), synthetic("two moderators", 30, 2, 0.02, 0.3, 0.1, 99)}) {
    gsl_matrix *X = design(d);
    Work w(d.n, d.p);
    std::vector<float> y = d.y, v = d.v;
    float q;
    w.reml(&q, X, d.n, y.data(), v.data(), 10000, 1e-6f, 2.0f);
    g_allocations = 0;
    g_counting = true;
    for (int i = 0; i < 20; i++) {
      y[i % d.n] += 0.01f;  // a new data set of the same shape each time
      w.reml(&q, X, d.n, y.data(), v.data(), 10000, 1e-6f, 2.0f);
    }
    g_counting = false;
    EXPECT_EQ(g_allocations, 0) << d.name;
    // The counter sees the allocating form's matrices.
    g_allocations = 0;
    g_counting = true;
    Zv_reml(&q, X, d.n, y.data(), v.data());
    g_counting = false;
    EXPECT_GT(g_allocations, 20) << d.name;
    gsl_matrix_free(X);
  }
}

}  // namespace
