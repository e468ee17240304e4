// Matrices: GSL matrix helpers, weighted least squares and REML.
#include "vovId_private.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <gsl/gsl_blas.h>
#include <gsl/gsl_linalg.h>
#include <gsl/gsl_machine.h>

namespace {

// Runs one GSL operation with the library's guard around it (see innerZv_gsl_guard).
template <typename Operation>
void guarded(Operation operation) {
  gsl_error_handler_t *previous = innerZv_gsl_guard();
  operation();
  innerZv_gsl_unguard(previous);
}

// LU decomposition of the square matrix LU in place, with partial pivoting
// (the first largest magnitude of each column), the row exchanges recorded in
// perm. This is the unblocked algorithm that GSL itself runs for matrices of
// up to 24 columns, with the same BLAS steps in the same order, so the factors
// are the same; unlike gsl_linalg_LU_decomp it allocates no pivot vector, which
// keeps repeated work-matrix inversions free of allocation. (For larger
// matrices GSL factors recursively; with the reference CBLAS it ships, that
// form adds the same products in the same order, and a test compares the two
// bit for bit.) Shapes it cannot take go to GSL's own decomposition, which
// reports them in its own words.
void lu_decompose(gsl_matrix *LU, gsl_permutation *perm) {
  const size_t n = LU->size1;
  if (LU->size2 != n || perm->size != n) {
    int signum;
    gsl_linalg_LU_decomp(LU, perm, &signum);
    return;
  }
  gsl_permutation_init(perm);
  for (size_t j = 0; j < n; j++) {
    gsl_vector_view column = gsl_matrix_subcolumn(LU, j, j, n - j);
    size_t pivot = j + gsl_blas_idamax(&column.vector);
    if (pivot != j) {
      gsl_vector_view row_j = gsl_matrix_row(LU, j);
      gsl_vector_view row_pivot = gsl_matrix_row(LU, pivot);
      gsl_blas_dswap(&row_j.vector, &row_pivot.vector);
      gsl_permutation_swap(perm, j, pivot);
    }
    if (j + 1 == n) break;
    double diagonal = gsl_matrix_get(LU, j, j);
    gsl_vector_view below = gsl_matrix_subcolumn(LU, j, j + 1, n - j - 1);
    if (std::fabs(diagonal) >= GSL_DBL_MIN) {
      gsl_blas_dscal(1.0 / diagonal, &below.vector);
    } else {
      // The reciprocal of a tiny or zero pivot would overflow: divide instead.
      for (size_t i = j + 1; i < n; i++) *gsl_matrix_ptr(LU, i, j) /= diagonal;
    }
    gsl_vector_view right = gsl_matrix_subrow(LU, j, j + 1, n - j - 1);
    gsl_matrix_view rest = gsl_matrix_submatrix(LU, j + 1, j + 1, n - j - 1, n - j - 1);
    gsl_blas_dger(-1.0, &below.vector, &right.vector, &rest.matrix);
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Matrix helpers
// ---------------------------------------------------------------------------

gsl_matrix *Zv_matrix_I(int n) {
  gsl_matrix *m = Zv_calloc_matrix(n, n);
  for (int i = 0; i < n; i++) Zv_matrix_set(m, i, i, 1.0f);
  return m;
}

gsl_matrix *Zv_matrix_from_values(int rows, double count, ...) {
  gsl_matrix *m = Zv_calloc_matrix(rows, 1);
  va_list ap;
  va_start(ap, count);
  for (int i = 0; static_cast<double>(i) < count; i++)
    Zv_matrix_set(m, i, 0, static_cast<float>(va_arg(ap, double)));
  va_end(ap);
  return m;
}

void Zv_matrix_cpy(gsl_matrix *dest, gsl_matrix *src) {
  guarded([&] { gsl_matrix_memcpy(dest, src); });
}

void Zv_matrix_add(gsl_matrix *A, gsl_matrix *B, gsl_matrix *R) {
  guarded([&] {
    gsl_matrix_memcpy(R, A);
    gsl_matrix_add(R, B);
  });
}

void Zv_matrix_diff(gsl_matrix *A, gsl_matrix *B, gsl_matrix *R) {
  guarded([&] {
    gsl_matrix_memcpy(R, A);
    gsl_matrix_sub(R, B);
  });
}

gsl_matrix *Zv_matrix_diff(gsl_matrix *A, gsl_matrix *B) {
  gsl_matrix *R = Zv_malloc_matrix(Zv_matrix_nrow(A), Zv_matrix_ncol(A));
  Zv_matrix_diff(A, B, R);
  return R;
}

void Zv_matrix_t(gsl_matrix *A, gsl_matrix *R) {
  guarded([&] { gsl_matrix_transpose_memcpy(R, A); });
}

gsl_matrix *Zv_matrix_t(gsl_matrix *A) {
  gsl_matrix *R = Zv_malloc_matrix(Zv_matrix_ncol(A), Zv_matrix_nrow(A));
  Zv_matrix_t(A, R);
  return R;
}

void Zv_matrix_inv(gsl_matrix *A, gsl_matrix *W, gsl_permutation_struct *perm, gsl_matrix *R) {
  // Each step runs even after a failed one: a handler that returns sees
  // every report, as GSL's routines check their own arguments.
  guarded([&] {
    gsl_matrix_memcpy(W, A);
    lu_decompose(W, perm);
    gsl_linalg_LU_invert(W, perm, R);
  });
}

gsl_matrix *Zv_matrix_inv(gsl_matrix *A) {
  int n = Zv_matrix_nrow(A);
  gsl_matrix *W = Zv_malloc_matrix(n, n);
  gsl_permutation *perm = nullptr;
  guarded([&] { perm = gsl_permutation_alloc(static_cast<size_t>(n)); });
  if (perm == nullptr) Zv_error("Cannot allocate a permutation of %d elements", n);
  gsl_matrix *R = Zv_malloc_matrix(n, n);
  Zv_matrix_inv(A, W, perm, R);
  gsl_permutation_free(perm);
  Zv_free_matrix(W);
  return R;
}

void Zv_matrix_m2(gsl_matrix *A, gsl_matrix *B, gsl_matrix *R) {
  guarded([&] { gsl_blas_dgemm(CblasNoTrans, CblasNoTrans, 1.0, A, B, 0.0, R); });
}

gsl_matrix *Zv_matrix_m2(gsl_matrix *A, gsl_matrix *B) {
  gsl_matrix *R = Zv_malloc_matrix(Zv_matrix_nrow(A), Zv_matrix_ncol(B));
  Zv_matrix_m2(A, B, R);
  return R;
}

void Zv_matrix_m3(gsl_matrix *A, gsl_matrix *B, gsl_matrix *C, gsl_matrix *T, gsl_matrix *R) {
  Zv_matrix_m2(A, B, T);
  Zv_matrix_m2(T, C, R);
}

gsl_matrix *Zv_matrix_m3(gsl_matrix *A, gsl_matrix *B, gsl_matrix *C) {
  gsl_matrix *T = Zv_matrix_m2(A, B);
  gsl_matrix *R = Zv_matrix_m2(T, C);
  Zv_free_matrix(T);
  return R;
}

gsl_matrix *Zv_matrix_m4(gsl_matrix *A, gsl_matrix *B, gsl_matrix *C, gsl_matrix *D) {
  gsl_matrix *T1 = Zv_matrix_m2(A, B);
  gsl_matrix *T2 = Zv_matrix_m2(C, D);
  gsl_matrix *R = Zv_matrix_m2(T1, T2);
  Zv_free_matrix(T1);
  Zv_free_matrix(T2);
  return R;
}

void Zv_matrix_m5(gsl_matrix *A, gsl_matrix *B, gsl_matrix *C, gsl_matrix *D, gsl_matrix *E, gsl_matrix *T1,
                  gsl_matrix *T2, gsl_matrix *T3, gsl_matrix *R) {
  Zv_matrix_m2(A, B, T1);
  Zv_matrix_m2(C, D, T2);
  Zv_matrix_m2(T1, T2, T3);
  Zv_matrix_m2(T3, E, R);
}

gsl_matrix *Zv_matrix_m5(gsl_matrix *A, gsl_matrix *B, gsl_matrix *C, gsl_matrix *D, gsl_matrix *E) {
  gsl_matrix *T1 = Zv_matrix_m2(A, B);
  gsl_matrix *T2 = Zv_matrix_m2(C, D);
  gsl_matrix *T3 = Zv_matrix_m2(T1, T2);
  gsl_matrix *R = Zv_matrix_m2(T3, E);
  Zv_free_matrix(T1);
  Zv_free_matrix(T2);
  Zv_free_matrix(T3);
  return R;
}

float Zv_matrix_tr(gsl_matrix *A) {
  int n = Zv_matrix_nrow(A);
  if (n != Zv_matrix_ncol(A)) Zv_error("Trying to trace a rectangular matrix");
  float trace = 0.0f;
  for (int i = 0; i < n; i++) trace += MATRIX(A, i, i);
  return trace;
}

float Zv_sum_matrix(gsl_matrix *A) {
  int rows = Zv_matrix_nrow(A);
  int cols = Zv_matrix_ncol(A);
  float sum = 0.0f;
  for (int i = 0; i < rows; i++)
    for (int j = 0; j < cols; j++) sum += MATRIX(A, i, j);
  return sum;
}

gsl_matrix *Zv_matrix_sub(gsl_matrix *A, int r0, int r1, int c0, int c1) {
  if (r0 > r1) std::swap(r0, r1);
  if (c0 > c1) std::swap(c0, c1);
  if (r0 < 0 || r1 >= Zv_matrix_nrow(A)) Zv_error("Matrix does not have these rows");
  if (c0 < 0 || c1 >= Zv_matrix_ncol(A)) Zv_error("Matrix does not have these columns");
  gsl_matrix *R = Zv_malloc_matrix(r1 - r0 + 1, c1 - c0 + 1);
  for (int i = 0; i <= r1 - r0; i++)
    for (int j = 0; j <= c1 - c0; j++) Zv_matrix_set(R, i, j, MATRIX(A, r0 + i, c0 + j));
  return R;
}

void Zv_matrix_concatenate_cols(gsl_matrix *A, gsl_matrix *B, gsl_matrix *R) {
  int rows = Zv_matrix_nrow(A) < Zv_matrix_nrow(B) ? Zv_matrix_nrow(A) : Zv_matrix_nrow(B);
  int colsA = Zv_matrix_ncol(A);
  int colsB = Zv_matrix_ncol(B);
  for (int c = 0; c < colsA; c++)
    for (int r = 0; r < rows; r++) Zv_matrix_set(R, r, c, MATRIX(A, r, c));
  for (int k = 0; k < colsB; k++)
    for (int r = 0; r < rows; r++) Zv_matrix_set(R, r, colsA + k, MATRIX(B, r, k));
}

void Zv_matrix_print(gsl_matrix *A) {
  int rows = Zv_matrix_nrow(A);
  int cols = Zv_matrix_ncol(A);
  printf("[");
  for (int i = 0; i < rows; i++) {
    for (int j = 0; j < cols; j++) {
      printf("\t%.3f", static_cast<double>(MATRIX(A, i, j)));
      if (i == rows - 1 && j == cols - 1) printf("\t]");
    }
    printf("\n");
  }
}

// ---------------------------------------------------------------------------
// Weighted least squares and REML
// ---------------------------------------------------------------------------

namespace {

// Start of the REML iterations: the excess of the observed variance over the
// mean sampling variance, never negative.
float reml_start(int n, float *y, float *v) {
  float start = Zv_var(n, y) - Zv_mean(n, v);
  return start > 0.0f ? start : 0.0f;
}

// Shrinks a step that would make tau squared negative. A divisor that cannot
// shrink it, or a step that no division can bring back, would loop forever.
float reml_shrink(float tau2, float delta, float divisor) {
  while (tau2 + delta < 0.0f) {
    if (std::isinf(delta)) Zv_error("The REML step for tau squared is not finite");
    if (!(divisor > 1.0f)) Zv_error("The REML step divisor must be greater than 1, not %g", static_cast<double>(divisor));
    delta = delta / divisor;
  }
  return delta;
}

// How many of its latest values the REML iteration remembers to see it
// return to one of them.
constexpr int kRemlHistory = 256;

// Where the written iteration ended, and whether that value stands.
struct Written {
  float tau2;
  bool stands;
};

// Runs the REML scoring from tau2 as written: `step(tau2)` gives the next
// (shrunk) step, and the iteration stops after `cap` steps or once
// `settled(delta)` holds. Its value stands where it settled, and where the cap
// stopped it while its steps still shrank (its last step the smallest of
// all): a caller that asks for m steps gets them. It does not stand where the
// iteration would never settle: the cap stopped it with a step no smaller
// than an earlier one (an oscillation), or tau2 came back to a value it held
// (a step that cannot change it, or a cycle of a few floats), from which the
// steps repeat up to the cap, so the iteration stops there.
template <typename Step, typename Settled>
Written reml_iterate(float tau2, int cap, Step step, Settled settled) {
  // The bits of tau2 after step i, at seen[i % kRemlHistory].
  uint32_t seen[kRemlHistory];
  auto bits = [](float x) {
    uint32_t b;
    memcpy(&b, &x, sizeof b);
    return b;
  };
  seen[0] = bits(tau2);
  float smallest = INFINITY;
  for (int i = 1;; i++) {
    float delta = step(tau2);
    tau2 = tau2 + delta;
    if (settled(delta)) return {tau2, true};
    const bool shrinking = Zv_abs(delta) < smallest;
    smallest = shrinking ? Zv_abs(delta) : smallest;
    if (i >= cap) return {tau2, shrinking};
    const uint32_t now = bits(tau2);
    const int oldest = i > kRemlHistory ? i - kRemlHistory : 0;
    for (int t = i - 1; t >= oldest; t--)
      if (seen[t % kRemlHistory] == now) return {tau2, false};
    seen[i % kRemlHistory] = now;
  }
}

// The maximum of the restricted likelihood over tau2 >= 0, by the library's
// double-precision fit of the n observations (y_double, and v widened into
// v_double) with the design X, in `scratch`; NaN where no maximum is
// established.
float reml_maximum(gsl_matrix *X, int n, const double *y_double, const float *v, double *v_double,
                   const innerZv_meta_scratch &scratch) {
  for (int i = 0; i < n; i++) v_double[i] = v[i];
  innerZv_studies studies{n, Zv_matrix_ncol(X), y_double, v_double, X->data, static_cast<long>(X->tda)};
  innerZv_meta_fit fit = innerZv_meta_reml(studies, scratch);
  return fit.status == innerZv_meta_status::ok ? static_cast<float>(fit.tau2) : NAN;
}

// The maximum as reml_maximum finds it, in memory of its own.
float reml_maximum(gsl_matrix *X, int n, const float *y, const float *v) {
  const int p = Zv_matrix_ncol(X);
  long doubles = innerZv_meta_scratch_doubles(n, p) + 2L * n;
  if (doubles > INT_MAX) Zv_error("Insufficient memory\n");
  double *block = static_cast<double *>(innerZv_malloc(static_cast<int>(doubles), static_cast<int>(sizeof(double))));
  double *y_double = block, *v_double = block + n;
  for (int i = 0; i < n; i++) y_double[i] = y[i];
  float tau2 = reml_maximum(X, n, y_double, v, v_double, innerZv_meta_scratch_carve(block + 2 * n, n, p));
  free(block);
  return tau2;
}

// Whether a matrix's elements lie in one contiguous run, row after row.
bool contiguous(const gsl_matrix *m) { return m->size1 <= 1 || m->tda == m->size2; }

void set_weights(gsl_matrix *W, int n, float tau2, float *v) {
  for (int i = 0; i < n; i++) Zv_matrix_set(W, i, i, 1.0f / (tau2 + v[i]));
}

// Weights of the fixed-effect fit: 1 / v itself (0 + v would turn -0 into +0).
void set_fixed_weights(gsl_matrix *W, int n, float *v) {
  for (int i = 0; i < n; i++) Zv_matrix_set(W, i, i, 1.0f / v[i]);
}

void set_column(gsl_matrix *Y, int n, float *y) {
  for (int i = 0; i < n; i++) Zv_matrix_set(Y, i, 0, y[i]);
}

// The Fisher scoring step for tau squared at the weights W, given the
// weighted fit's A = (XᵀWX)⁻¹XᵀW: (yᵀP²y - tr P) / tr P² with P = W - WXA,
// before any shrinking. The products go into the work matrices given (WX n×p,
// WXA, P and PP n×n, yPP 1×n, yPPy 1×1).
float reml_score(gsl_matrix *X, gsl_matrix *W, gsl_matrix *A, gsl_matrix *Y, gsl_matrix *Yt, gsl_matrix *WX,
                 gsl_matrix *WXA, gsl_matrix *P, gsl_matrix *PP, gsl_matrix *yPP, gsl_matrix *yPPy) {
  Zv_matrix_m2(W, X, WX);
  Zv_matrix_m2(WX, A, WXA);
  Zv_matrix_diff(W, WXA, P);
  Zv_matrix_m2(P, P, PP);
  Zv_matrix_m2(Yt, PP, yPP);
  Zv_matrix_m2(yPP, Y, yPPy);
  return (MATRIX(yPPy, 0, 0) - Zv_matrix_tr(P)) / Zv_matrix_tr(PP);
}

// Cochran's Q of the fixed-effect fit with weights W and A = (XᵀWX)⁻¹XᵀW:
// yᵀWy - βᵀXᵀWXβ with β = Ay. The products go into the work matrices given
// (beta p×1, betat 1×p, betatXt 1×n, WX n×p, bXWX 1×p, bXWXb 1×1, yW 1×n,
// yWy 1×1).
float cochran_q(gsl_matrix *X, gsl_matrix *Xt, gsl_matrix *W, gsl_matrix *Y, gsl_matrix *Yt, gsl_matrix *A,
                gsl_matrix *beta, gsl_matrix *betat, gsl_matrix *betatXt, gsl_matrix *WX, gsl_matrix *bXWX,
                gsl_matrix *bXWXb, gsl_matrix *yW, gsl_matrix *yWy) {
  Zv_matrix_m2(A, Y, beta);
  Zv_matrix_t(beta, betat);
  Zv_matrix_m2(betat, Xt, betatXt);
  Zv_matrix_m2(W, X, WX);
  Zv_matrix_m2(betatXt, WX, bXWX);
  Zv_matrix_m2(bXWX, beta, bXWXb);
  Zv_matrix_m2(Yt, W, yW);
  Zv_matrix_m2(yW, Y, yWy);
  return MATRIX(yWy, 0, 0) - MATRIX(bXWXb, 0, 0);
}

// The iterations of the allocating Zv_reml from tau2. The matrices of a
// step are made once for every step: each step runs the weighted fit and the
// products of the allocating helpers into them, with the same arithmetic,
// without a fresh allocation per step.
Written reml_allocating_iterations(gsl_matrix *X, gsl_matrix *Xt, gsl_matrix *W, gsl_matrix *Y, gsl_matrix *Yt, int n,
                                   float *v, float tau2) {
  const int p = Zv_matrix_ncol(X);
  gsl_matrix *XtW = Zv_malloc_matrix(p, n), *XtWX = Zv_malloc_matrix(p, p), *LU = Zv_malloc_matrix(p, p);
  gsl_matrix *B = Zv_malloc_matrix(p, p), *A = Zv_malloc_matrix(p, n), *WX = Zv_malloc_matrix(n, p);
  gsl_matrix *WXA = Zv_malloc_matrix(n, n), *P = Zv_malloc_matrix(n, n), *PP = Zv_malloc_matrix(n, n);
  gsl_matrix *yPP = Zv_malloc_matrix(1, n), *yPPy = Zv_malloc_matrix(1, 1);
  gsl_permutation *perm = nullptr;
  guarded([&] { perm = gsl_permutation_alloc(static_cast<size_t>(p)); });
  if (perm == nullptr) Zv_error("Cannot allocate a permutation of %d elements", p);
  auto step = [&](float current) {
    set_weights(W, n, current, v);
    Zv_matrix_m2(Xt, W, XtW);
    Zv_matrix_m2(XtW, X, XtWX);
    Zv_matrix_inv(XtWX, LU, perm, B);
    Zv_matrix_m2(B, XtW, A);
    return reml_shrink(current, reml_score(X, W, A, Y, Yt, WX, WXA, P, PP, yPP, yPPy), 2.0f);
  };
  Written run =
      reml_iterate(tau2, 10000, step, [](float delta) { return !(static_cast<double>(Zv_abs(delta)) > 1e-6); });
  for (gsl_matrix *m : {XtW, XtWX, LU, B, A, WX, WXA, P, PP, yPP, yPPy}) Zv_free_matrix(m);
  gsl_permutation_free(perm);
  return run;
}

}  // namespace

void Zv_lm_b_a(gsl_matrix *X, gsl_matrix *W, gsl_matrix **B, gsl_matrix **A) {
  gsl_matrix *Xt = Zv_matrix_t(X);
  gsl_matrix *XtW = Zv_matrix_m2(Xt, W);
  gsl_matrix *XtWX = Zv_matrix_m2(XtW, X);
  *B = Zv_matrix_inv(XtWX);
  *A = Zv_matrix_m2(*B, XtW);
  Zv_free_matrix(Xt);
  Zv_free_matrix(XtW);
  Zv_free_matrix(XtWX);
}

void Zv_lm_b_a(gsl_matrix *X, gsl_matrix *W, gsl_matrix *B, gsl_matrix *A, gsl_matrix *Xt, gsl_matrix *XtW,
               gsl_matrix *XtWX, gsl_matrix *LU, gsl_permutation_struct *perm) {
  Zv_matrix_t(X, Xt);
  Zv_matrix_m2(Xt, W, XtW);
  Zv_matrix_m2(XtW, X, XtWX);
  gsl_zvlmba_error_found = 0;
  gsl_error_handler_t *previous = gsl_set_error_handler(&gsl_Zvlmba_handler);
  Zv_matrix_inv(XtWX, LU, perm, B);
  if (gsl_zvlmba_error_found) {
    printf("m_x:\n");
    Zv_matrix_print(X);
    printf("m_w:\n");
    Zv_matrix_print(W);
    printf("m_xtwx:\n");
    Zv_matrix_print(XtWX);
    exit(-1);
  }
  gsl_set_error_handler(previous);
  Zv_matrix_m2(B, XtW, A);
}

void Zv_lm_a(gsl_matrix *X, gsl_matrix *W, gsl_matrix **A) {
  gsl_matrix *B;
  Zv_lm_b_a(X, W, &B, A);
  Zv_free_matrix(B);
}

void Zv_lm_a(gsl_matrix *X, gsl_matrix *W, gsl_matrix *A, gsl_matrix *B, gsl_matrix *Xt, gsl_matrix *XtW,
             gsl_matrix *XtWX, gsl_matrix *LU, gsl_permutation_struct *perm) {
  Zv_lm_b_a(X, W, B, A, Xt, XtW, XtWX, LU, perm);
}

float Zv_reml(float *Q, gsl_matrix *X, int n, float *y, float *v) {
  gsl_matrix *Y = Zv_malloc_matrix(n, 1);
  set_column(Y, n, y);
  gsl_matrix *Yt = Zv_matrix_t(Y);
  gsl_matrix *Xt = Zv_matrix_t(X);
  gsl_matrix *W = Zv_calloc_matrix(n, n);
  Written run = reml_allocating_iterations(X, Xt, W, Y, Yt, n, v, reml_start(n, y, v));
  float tau2 = run.tau2;
  if (!run.stands && n > Zv_matrix_ncol(X)) tau2 = reml_maximum(X, n, y, v);

  // Fixed-effect fit for Cochran's Q.
  set_fixed_weights(W, n, v);
  gsl_matrix *A, *B;
  Zv_lm_b_a(X, W, &B, &A);
  const int p = Zv_matrix_ncol(X);
  gsl_matrix *beta = Zv_malloc_matrix(p, 1), *betat = Zv_malloc_matrix(1, p), *betatXt = Zv_malloc_matrix(1, n);
  gsl_matrix *WX = Zv_malloc_matrix(n, p), *bXWX = Zv_malloc_matrix(1, p), *bXWXb = Zv_malloc_matrix(1, 1);
  gsl_matrix *yW = Zv_malloc_matrix(1, n), *yWy = Zv_malloc_matrix(1, 1);
  *Q = cochran_q(X, Xt, W, Y, Yt, A, beta, betat, betatXt, WX, bXWX, bXWXb, yW, yWy);
  for (gsl_matrix *m : {Y, Yt, Xt, W, A, B, beta, betat, betatXt, WX, bXWX, bXWXb, yW, yWy}) Zv_free_matrix(m);
  return tau2;
}

float Zv_reml(float *Q, gsl_matrix *X, int n, float *y, float *v, gsl_matrix *A, gsl_matrix *B, gsl_matrix *beta,
              gsl_matrix *betat, gsl_matrix *bXWXb, gsl_matrix *betatXt, gsl_matrix *WXfinal, gsl_matrix *bXWX,
              gsl_matrix *P, gsl_matrix *PP, gsl_matrix *W, gsl_matrix *WX, gsl_matrix *WXA, gsl_matrix *Xt,
              gsl_matrix *Y, gsl_matrix *Yt, gsl_matrix *yPP, gsl_matrix *yPPy, gsl_matrix *yW, gsl_matrix *yWy,
              gsl_matrix *XtW, gsl_matrix *XtWX, gsl_matrix *LU, gsl_permutation_struct *perm, int max_iterations,
              float tolerance, float divisor) {
  set_column(Y, n, y);
  Zv_matrix_t(Y, Yt);
  Zv_matrix_t(X, Xt);
  float tau2 = reml_start(n, y, v);

  if (max_iterations >= 1 && tolerance < 1.0f) {
    auto step = [&](float current) {
      set_weights(W, n, current, v);
      Zv_lm_a(X, W, A, B, Xt, XtW, XtWX, LU, perm);
      return reml_shrink(current, reml_score(X, W, A, Y, Yt, WX, WXA, P, PP, yPP, yPPy), divisor);
    };
    Written run =
        reml_iterate(tau2, max_iterations, step, [tolerance](float delta) { return !(Zv_abs(delta) > tolerance); });
    tau2 = run.tau2;
    const int p = Zv_matrix_ncol(X);
    if (!run.stands && n > p) {
      // The double-precision fit works in matrices that the last step and the
      // fixed-effect fit rewrite: y from Yt, v into yW, its arrays over the
      // others (each contiguous unless the caller gave a view into a larger
      // matrix, which costs an allocation instead).
      innerZv_meta_scratch s;
      s.w = yPP->data;
      s.r = betatXt->data;
      s.qr = P->data;
      s.m1 = B->data;
      s.m2 = XtWX->data;
      s.m3 = LU->data;
      s.factor = PP->data;
      s.inverse = WXA->data;
      s.product = A->data;
      s.xwy = betat->data;
      s.beta = bXWX->data;
      bool laid = true;
      for (const gsl_matrix *m : {P, B, XtWX, LU, PP, WXA, A}) laid = laid && contiguous(m);
      tau2 = laid ? reml_maximum(X, n, Yt->data, v, yW->data, s) : reml_maximum(X, n, y, v);
      // The step's matrices at the estimate, as any iteration leaves them.
      if (!std::isnan(tau2)) {
        set_weights(W, n, tau2, v);
        Zv_lm_a(X, W, A, B, Xt, XtW, XtWX, LU, perm);
        reml_score(X, W, A, Y, Yt, WX, WXA, P, PP, yPP, yPPy);
      }
    }
  }

  // Fixed-effect fit for Cochran's Q.
  set_fixed_weights(W, n, v);
  Zv_lm_a(X, W, A, B, Xt, XtW, XtWX, LU, perm);
  *Q = cochran_q(X, Xt, W, Y, Yt, A, beta, betat, betatXt, WXfinal, bXWX, bXWXb, yW, yWy);
  return tau2;
}

float Zv_lm_vart(float *Q, gsl_matrix *X, int n, float *y, float *v) { return Zv_reml(Q, X, n, y, v); }

float Zv_lm_vart(float *Q, gsl_matrix *X, int n, float *y, float *v, gsl_matrix *A, gsl_matrix *B,
                 gsl_matrix *beta, gsl_matrix *betat, gsl_matrix *bXWXb, gsl_matrix *betatXt, gsl_matrix *WXfinal,
                 gsl_matrix *bXWX, gsl_matrix *P, gsl_matrix *PP, gsl_matrix *W, gsl_matrix *WX, gsl_matrix *WXA,
                 gsl_matrix *Xt, gsl_matrix *Y, gsl_matrix *Yt, gsl_matrix *yPP, gsl_matrix *yPPy, gsl_matrix *yW,
                 gsl_matrix *yWy, gsl_matrix *XtW, gsl_matrix *XtWX, gsl_matrix *LU, gsl_permutation_struct *perm,
                 int max_iterations, float tolerance, float divisor) {
  return Zv_reml(Q, X, n, y, v, A, B, beta, betat, bXWXb, betatXt, WXfinal, bXWX, P, PP, W, WX, WXA, Xt, Y, Yt, yPP,
                 yPPy, yW, yWy, XtW, XtWX, LU, perm, max_iterations, tolerance, divisor);
}
