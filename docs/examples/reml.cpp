// Random-effects meta-analysis of five studies: the REML estimate of the
// between-study variance tau^2 and Cochran's Q, for an intercept-only model.
#include <cstdio>

#include <vovId.h>

int main() {
  float effects[] = {0.32f, 0.11f, 0.58f, -0.05f, 0.41f};    // one effect size per study
  float variances[] = {0.02f, 0.05f, 0.03f, 0.04f, 0.025f};  // their sampling variances
  const int studies = 5;
  gsl_matrix *X = Zv_malloc_matrix(studies, 1);  // the design: one column of ones
  gsl_matrix_set_all(X, 1.0);
  float Q = 0.0f;
  float tau2 = Zv_reml(&Q, X, studies, effects, variances);
  printf("tau^2 = %.4f, Q = %.3f on %d degrees of freedom\n", tau2, Q, studies - 1);
  Zv_free_matrix(X);
  return 0;
}
