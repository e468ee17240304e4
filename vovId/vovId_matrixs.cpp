// Matrices: GSL matrix helpers, weighted least squares and REML.
#include "vovId_private.h"

#include <cstdio>
#include <utility>

#include <gsl/gsl_blas.h>
#include <gsl/gsl_linalg.h>

namespace {

// Runs one GSL operation with the library's guard around it (see innerZv_gsl_guard).
template <typename Operation>
void guarded(Operation operation) {
  gsl_error_handler_t *previous = innerZv_gsl_guard();
  operation();
  innerZv_gsl_unguard(previous);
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
  guarded([&] {
    int signum;
    gsl_matrix_memcpy(W, A);
    gsl_linalg_LU_decomp(W, perm, &signum);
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
