// Matrix helpers: accessors, construction, sums, products, inversion,
// reductions, extraction, concatenation, printing, and GSL failures.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gsl/gsl_linalg.h>

#include "support.h"

namespace {

// Every fatal message ends with this text. The tests compare the captured output whole, so its
// newlines matter as much as its words.
const char kClosing[] = ".\nThe program will close as this problem could cause fatal errors.\n";

// A new matrix from rows of doubles, stored directly (not through float).
gsl_matrix *make(const std::vector<std::vector<double>> &rows) {
  // Precondition: rows is non-empty and every row has at least rows[0].size() entries. The values
  // are stored as doubles, and the caller frees the matrix.
  gsl_matrix *m = gsl_matrix_alloc(rows.size(), rows[0].size());
  for (size_t i = 0; i < rows.size(); i++)
    for (size_t j = 0; j < rows[0].size(); j++) gsl_matrix_set(m, i, j, rows[i][j]);
  return m;
}

// Textbook triple loop in double: the reference for every product.
std::vector<std::vector<double>> product(const gsl_matrix *a, const gsl_matrix *b) {
  // Assumes a->size2 equals b->size1. Each entry is summed over k in increasing order, so integer
  // inputs give exact results.
  std::vector<std::vector<double>> r(a->size1, std::vector<double>(b->size2, 0.0));
  for (size_t i = 0; i < a->size1; i++)
    for (size_t j = 0; j < b->size2; j++)
      for (size_t k = 0; k < a->size2; k++) r[i][j] += gsl_matrix_get(a, i, k) * gsl_matrix_get(b, k, j);
  return r;
}

// Copying into nested vectors lets EXPECT_EQ compare two whole matrices and print both when they
// differ.
std::vector<std::vector<double>> values(const gsl_matrix *m) {
  std::vector<std::vector<double>> r(m->size1, std::vector<double>(m->size2));
  for (size_t i = 0; i < m->size1; i++)
    for (size_t j = 0; j < m->size2; j++) r[i][j] = gsl_matrix_get(m, i, j);
  return r;
}

std::string printed(gsl_matrix *m) {
  // Printing happens in a child process, and only its captured standard output is returned.
  return vt::run_in_child([m] { Zv_matrix_print(m); }).out;
}

// Zv_matrix_set stores the float widened to double, so 0.1f and 0.1 stay distinct. MATRIX reads
// back through float.
TEST(MatrixAccess, ElementsPassThroughSinglePrecision) {
  gsl_matrix *m = Zv_calloc_matrix(2, 3);
  EXPECT_EQ(Zv_matrix_nrow(m), 2);
  EXPECT_EQ(Zv_matrix_ncol(m), 3);
  Zv_matrix_set(m, 1, 2, 0.1f);
  EXPECT_EQ(gsl_matrix_get(m, 1, 2), static_cast<double>(0.1f));
  EXPECT_NE(gsl_matrix_get(m, 1, 2), 0.1);
  gsl_matrix_set(m, 0, 1, 1.0 / 3.0);
  EXPECT_EQ(MATRIX(m, 0, 1), static_cast<float>(1.0 / 3.0));
  // A fourth argument to MATRIX does not change which element is read.
  EXPECT_EQ(MATRIX(m, 0, 1, 99), MATRIX(m, 0, 1));
  // A product computed by GSL carries the float rounding of the stored value.
  gsl_matrix *ten = make({{10.0}});
  gsl_matrix *tenth = Zv_calloc_matrix(1, 1);
  Zv_matrix_set(tenth, 0, 0, 0.1f);
  gsl_matrix *r = Zv_matrix_m2(tenth, ten);
  // Zv_matrix_m2 multiplies the stored doubles, so 0.1f times 10 is not 1.
  EXPECT_EQ(gsl_matrix_get(r, 0, 0), static_cast<double>(0.1f) * 10.0);
  EXPECT_NE(gsl_matrix_get(r, 0, 0), 1.0);
  Zv_free_matrix(r);
  Zv_free_matrix(tenth);
  Zv_free_matrix(ten);
  Zv_free_matrix(m);
}

TEST(MatrixAccess, CallocZeroesAndMemsetClearsWhateverItsArguments) {
  gsl_matrix *m = Zv_calloc_matrix(3, 4);
  for (int i = 0; i < 3; i++)
    for (int j = 0; j < 4; j++) EXPECT_EQ(gsl_matrix_get(m, i, j), 0.0);
  Zv_free_matrix(m);
  m = Zv_malloc_matrix(2, 5);
  EXPECT_EQ(Zv_matrix_nrow(m), 2);
  EXPECT_EQ(Zv_matrix_ncol(m), 5);
  gsl_matrix_set_all(m, 4.5);
  // The two arguments 7 and 7 do not matter: every element of the 2 x 5 matrix must end up zero.
  Zv_memset_matrix(m, 7, 7);
  for (int i = 0; i < 2; i++)
    for (int j = 0; j < 5; j++) EXPECT_EQ(gsl_matrix_get(m, i, j), 0.0);
  Zv_free_matrix(m);
}

TEST(MatrixConstruction, IdentityAndColumnFromValues) {
  gsl_matrix *id = Zv_matrix_I(3);
  for (int i = 0; i < 3; i++)
    for (int j = 0; j < 3; j++) EXPECT_EQ(gsl_matrix_get(id, i, j), i == j ? 1.0 : 0.0);
  EXPECT_EQ(Zv_matrix_tr(id), 3.0f);
  Zv_free_matrix(id);

  // The first argument gives the rows and the second how many values follow. A row without a value
  // stays zero, as row 2 does here.
  gsl_matrix *c = Zv_matrix_from_values(3, 2.0, 1.5, 2.5);
  ASSERT_EQ(Zv_matrix_nrow(c), 3);
  ASSERT_EQ(Zv_matrix_ncol(c), 1);
  EXPECT_EQ(gsl_matrix_get(c, 0, 0), 1.5);
  EXPECT_EQ(gsl_matrix_get(c, 1, 0), 2.5);
  EXPECT_EQ(gsl_matrix_get(c, 2, 0), 0.0);
  Zv_free_matrix(c);
  // Values are narrowed to float on the way in.
  c = Zv_matrix_from_values(1, 1.0, 0.1);
  EXPECT_EQ(gsl_matrix_get(c, 0, 0), static_cast<double>(0.1f));
  Zv_free_matrix(c);
}

// The operands hold values that float would change (1/3 and 1e-12), so exact equality proves these
// helpers never narrow to float.
TEST(MatrixArithmetic, CopySumDifferenceAndTransposeWorkOnDoubles) {
  gsl_matrix *a = make({{1.0 / 3.0, 2, 3}, {4, 5, 6}});
  gsl_matrix *b = make({{0.5, -1, 2.25}, {1e-12, 7, -6}});
  gsl_matrix *r = Zv_malloc_matrix(2, 3);
  Zv_matrix_cpy(r, a);
  EXPECT_EQ(values(r), values(a));
  // The destination comes last for add, diff and transpose, but first for cpy.
  Zv_matrix_add(a, b, r);
  for (int i = 0; i < 2; i++)
    for (int j = 0; j < 3; j++) EXPECT_EQ(gsl_matrix_get(r, i, j), gsl_matrix_get(a, i, j) + gsl_matrix_get(b, i, j));
  Zv_matrix_diff(a, b, r);
  gsl_matrix *d = Zv_matrix_diff(a, b);
  for (int i = 0; i < 2; i++)
    for (int j = 0; j < 3; j++) {
      double expected = gsl_matrix_get(a, i, j) - gsl_matrix_get(b, i, j);
      EXPECT_EQ(gsl_matrix_get(r, i, j), expected);
      EXPECT_EQ(gsl_matrix_get(d, i, j), expected);
    }
  gsl_matrix *t = Zv_matrix_t(a);
  gsl_matrix *t2 = Zv_malloc_matrix(3, 2);
  Zv_matrix_t(a, t2);
  ASSERT_EQ(Zv_matrix_nrow(t), 3);
  ASSERT_EQ(Zv_matrix_ncol(t), 2);
  for (int i = 0; i < 2; i++)
    for (int j = 0; j < 3; j++) {
      EXPECT_EQ(gsl_matrix_get(t, j, i), gsl_matrix_get(a, i, j));
      EXPECT_EQ(gsl_matrix_get(t2, j, i), gsl_matrix_get(a, i, j));
    }
  for (gsl_matrix *m : {a, b, r, d, t, t2}) Zv_free_matrix(m);
}

// The allocating form and the four-argument form must agree bit for bit, not just within the
// tolerance.
TEST(MatrixInverse, BothFormsInvertAndLeaveTheFactors) {
  // [[4, 7], [2, 6]] has determinant 10 and inverse [[0.6, -0.7], [-0.2, 0.4]].
  gsl_matrix *a = make({{4, 7}, {2, 6}});
  const double expected[2][2] = {{0.6, -0.7}, {-0.2, 0.4}};
  gsl_matrix *inv = Zv_matrix_inv(a);
  gsl_matrix *w = Zv_malloc_matrix(2, 2);
  gsl_matrix *r = Zv_malloc_matrix(2, 2);
  gsl_permutation *perm = gsl_permutation_alloc(2);
  Zv_matrix_inv(a, w, perm, r);
  for (int i = 0; i < 2; i++)
    for (int j = 0; j < 2; j++) {
      EXPECT_NEAR(gsl_matrix_get(inv, i, j), expected[i][j], 1e-15);
      EXPECT_EQ(gsl_matrix_get(r, i, j), gsl_matrix_get(inv, i, j));
    }
  // W holds the LU factors of A with partial pivoting: the row of 4 stays first.
  EXPECT_EQ(gsl_matrix_get(w, 0, 0), 4.0);
  EXPECT_EQ(gsl_matrix_get(w, 1, 0), 0.5);
  EXPECT_EQ(gsl_matrix_get(w, 1, 1), 2.5);
  EXPECT_EQ(gsl_matrix_get(a, 0, 1), 7.0);  // the operand is left alone
  gsl_permutation_free(perm);
  for (gsl_matrix *m : {a, inv, w, r}) Zv_free_matrix(m);
}

TEST(MatrixInverse, FactorsAndInverseMatchGslsOwnDecomposition) {
  // Random matrices of every size up to 30 and a few larger ones: above 24
  // columns GSL factors recursively (once, twice, or more often), and the
  // factors, permutation and inverse must still be GSL's, bit for bit.
  uint64_t state = 12345;
  // This is a 64-bit linear congruential step. The top 53 bits are divided by 2^53 to give [0, 1),
  // then shifted to [-0.5, 0.5).
  auto next = [&state] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(state >> 11) / 9007199254740992.0 - 0.5;
  };
  std::vector<int> sizes;
  for (int n = 1; n <= 30; n++) sizes.push_back(n);
  for (int n : {33, 49, 64, 97, 130}) sizes.push_back(n);
  for (int n : sizes) {
    gsl_matrix *a = gsl_matrix_alloc(n, n);
    for (int i = 0; i < n; i++)
      for (int j = 0; j < n; j++) gsl_matrix_set(a, i, j, next() + (i == j && n % 3 == 0 ? 2.0 : 0.0));
    gsl_matrix *w = gsl_matrix_alloc(n, n), *r = gsl_matrix_alloc(n, n);
    gsl_permutation *perm = gsl_permutation_alloc(n);
    Zv_matrix_inv(a, w, perm, r);
    gsl_matrix *allocated = Zv_matrix_inv(a);

    gsl_matrix *lu = gsl_matrix_alloc(n, n), *inv = gsl_matrix_alloc(n, n);
    gsl_permutation *gperm = gsl_permutation_alloc(n);
    int signum;
    // The reference factors a copy, because gsl_linalg_LU_decomp overwrites its matrix in place.
    gsl_matrix_memcpy(lu, a);
    gsl_linalg_LU_decomp(lu, gperm, &signum);
    gsl_linalg_LU_invert(lu, gperm, inv);
    // Mismatches are counted with exact != across the permutation, the factors, the inverse and
    // the allocating inverse. One count per size keeps a failure report short.
    int differences = 0;
    for (int i = 0; i < n; i++) {
      differences += gsl_permutation_get(perm, i) != gsl_permutation_get(gperm, i);
      for (int j = 0; j < n; j++) {
        differences += gsl_matrix_get(w, i, j) != gsl_matrix_get(lu, i, j);
        differences += gsl_matrix_get(r, i, j) != gsl_matrix_get(inv, i, j);
        differences += gsl_matrix_get(allocated, i, j) != gsl_matrix_get(inv, i, j);
      }
    }
    EXPECT_EQ(differences, 0) << "size " << n;
    for (gsl_matrix *m : {a, w, r, allocated, lu, inv}) gsl_matrix_free(m);
    gsl_permutation_free(perm);
    gsl_permutation_free(gperm);
  }
}

TEST(MatrixProducts, EveryFormMatchesTheTextbookProductInItsOrder) {
  // Rectangular factors so that any wrong shape or order shows; integer
  // entries keep every product exact.
  gsl_matrix *A = make({{1, 2, 3}, {4, 5, 6}});           // 2 x 3
  gsl_matrix *B = make({{1, -1}, {0, 2}, {3, 1}});        // 3 x 2
  gsl_matrix *C = make({{2, 0, 1, 1}, {-1, 3, 0, 2}});    // 2 x 4
  gsl_matrix *D = make({{1}, {2}, {0}, {-3}});            // 4 x 1
  gsl_matrix *E = make({{5, -2, 1}});                     // 1 x 3
  // The reference shapes are AB 2 x 2, ABC 2 x 4, CD 2 x 1, ABCD 2 x 1 and ABCDE 2 x 3.
  gsl_matrix *AB = make(product(A, B));
  gsl_matrix *ABC = make(product(AB, C));
  gsl_matrix *CD = make(product(C, D));
  gsl_matrix *ABCD = make(product(AB, CD));
  gsl_matrix *ABCDE = make(product(ABCD, E));

  gsl_matrix *r2 = Zv_matrix_m2(A, B);
  EXPECT_EQ(values(r2), values(AB));
  gsl_matrix *w2 = Zv_malloc_matrix(2, 2);
  Zv_matrix_m2(A, B, w2);
  EXPECT_EQ(values(w2), values(AB));

  gsl_matrix *r3 = Zv_matrix_m3(A, B, C);
  EXPECT_EQ(values(r3), values(ABC));
  gsl_matrix *t = Zv_malloc_matrix(2, 2);
  gsl_matrix *w3 = Zv_malloc_matrix(2, 4);
  // The scratch matrix t must hold A times B after the call, which fixes the grouping (AB)C.
  Zv_matrix_m3(A, B, C, t, w3);
  EXPECT_EQ(values(w3), values(ABC));
  EXPECT_EQ(values(t), values(AB));

  gsl_matrix *r4 = Zv_matrix_m4(A, B, C, D);
  EXPECT_EQ(values(r4), values(ABCD));

  gsl_matrix *r5 = Zv_matrix_m5(A, B, C, D, E);
  EXPECT_EQ(values(r5), values(ABCDE));
  gsl_matrix *t1 = Zv_malloc_matrix(2, 2), *t2 = Zv_malloc_matrix(2, 1), *t3 = Zv_malloc_matrix(2, 1);
  gsl_matrix *w5 = Zv_malloc_matrix(2, 3);
  // The scratch matrices must end as t1 = AB, t2 = CD and t3 = (AB)(CD). This pins the grouping to
  // ((AB)(CD))E and the scratch shapes to 2 x 2, 2 x 1 and 2 x 1.
  Zv_matrix_m5(A, B, C, D, E, t1, t2, t3, w5);
  EXPECT_EQ(values(w5), values(ABCDE));
  EXPECT_EQ(values(t1), values(AB));
  EXPECT_EQ(values(t2), values(CD));
  EXPECT_EQ(values(t3), values(ABCD));
  for (gsl_matrix *m : {A, B, C, D, E, AB, ABC, CD, ABCD, ABCDE, r2, w2, r3, t, w3, r4, r5, t1, t2, t3, w5})
    Zv_free_matrix(m);
}

TEST(MatrixReductions, TraceAndSumAddFloatElementsInSinglePrecision) {
  // 1 + 1e-8 + 1e-8 + ... : in float every small term vanishes against 1,
  // while a double sum would keep them.
  gsl_matrix *m = Zv_calloc_matrix(3, 3);
  gsl_matrix_set(m, 0, 0, 1.0);
  gsl_matrix_set(m, 1, 1, 1e-8);
  gsl_matrix_set(m, 2, 2, 1e-8);
  gsl_matrix_set(m, 0, 2, 1e-8);
  // Half a float ulp at 1 is about 6e-8, so 1 + 1e-8 rounds back to 1. The off-diagonal 1e-8
  // counts toward the sum but not the trace.
  EXPECT_EQ(Zv_matrix_tr(m), 1.0f);
  EXPECT_EQ(Zv_sum_matrix(m), 1.0f);
  // Row by row, left to right: the small terms first add up when they lead.
  gsl_matrix *s = make({{1e-8, 1e-8, 1}, {0.25, 0.5, -2}});
  float expected = 0.0f;
  // The expected value is built in the same row-major order and in float. Only a sum with matching
  // order and precision can equal it exactly.
  for (double v : {1e-8, 1e-8, 1.0, 0.25, 0.5, -2.0}) expected += static_cast<float>(v);
  EXPECT_EQ(Zv_sum_matrix(s), expected);
  Zv_free_matrix(s);
  Zv_free_matrix(m);
}

TEST(MatrixReductions, TracingARectangularMatrixIsFatal) {
  // The warning goes to standard output, and the child exits with status 1 rather than being
  // killed by a signal.
  vt::Child c = vt::run_in_child([] { Zv_matrix_tr(Zv_calloc_matrix(2, 3)); });
  EXPECT_TRUE(c.exited);
  EXPECT_EQ(c.status, 1);
  EXPECT_EQ(c.out, std::string("\n\nWARNING: Trying to trace a rectangular matrix") + kClosing);
}

TEST(MatrixSub, ExtractsInclusiveRangesInEitherOrder) {
  gsl_matrix *a = make({{0, 1, 2}, {10, 11, 12}, {20, 21, 22}});
  struct Case {
    const char *name;
    int r0, r1, c0, c1;
    std::vector<std::vector<double>> expected;
  } cases[] = {
      {"column 1, rows ascending", 0, 2, 1, 1, {{1}, {11}, {21}}},
      {"column 1, rows descending", 2, 0, 1, 1, {{1}, {11}, {21}}},
      {"corner block, columns descending", 1, 2, 2, 0, {{10, 11, 12}, {20, 21, 22}}},
      {"single element", 1, 1, 2, 2, {{12}}},
      {"whole matrix", 0, 2, 0, 2, {{0, 1, 2}, {10, 11, 12}, {20, 21, 22}}},
  };
  for (const Case &c : cases) {
    gsl_matrix *s = Zv_matrix_sub(a, c.r0, c.r1, c.c0, c.c1);
    EXPECT_EQ(values(s), c.expected) << c.name;
    Zv_free_matrix(s);
  }
  // Elements pass through float.
  gsl_matrix_set(a, 0, 0, 0.1);
  gsl_matrix *s = Zv_matrix_sub(a, 0, 0, 0, 0);
  EXPECT_EQ(gsl_matrix_get(s, 0, 0), static_cast<double>(0.1f));
  Zv_free_matrix(s);
  Zv_free_matrix(a);
}

// The pair is put in order before the range check, so rows 3..1 fail like rows 1..3. Rows are
// checked before columns.
TEST(MatrixSub, RowsOrColumnsOutsideTheMatrixAreFatal) {
  struct Case {
    const char *name;
    int r0, r1, c0, c1;
    const char *message;
  } cases[] = {
      {"rows 1..3", 1, 3, 0, 0, "Matrix does not have these rows"},
      {"rows -1..0", -1, 0, 0, 0, "Matrix does not have these rows"},
      {"rows 3..1 put in order", 3, 1, 0, 0, "Matrix does not have these rows"},
      {"columns -1..0", 0, 2, -1, 0, "Matrix does not have these columns"},
      {"columns 0..3", 0, 2, 0, 3, "Matrix does not have these columns"},
      {"bad rows reported before bad columns", 0, 3, 0, 3, "Matrix does not have these rows"},
  };
  for (const Case &c : cases) {
    // Each case runs in its own child process, because a fatal error ends that process.
    vt::Child child = vt::run_in_child([&] { Zv_matrix_sub(Zv_calloc_matrix(3, 3), c.r0, c.r1, c.c0, c.c1); });
    EXPECT_EQ(child.status, 1) << c.name;
    EXPECT_EQ(child.out, std::string("\n\nWARNING: ") + c.message + kClosing) << c.name;
  }
}

// r starts at -9 so that untouched cells show. Only rows 0 and 1, which both inputs have, are
// written. a's value 3 in row 2 and the unused third column stay -9.
TEST(MatrixConcatenate, FillsOnlyTheRowsBothMatricesHave) {
  gsl_matrix *a = make({{1}, {2}, {3}});
  gsl_matrix *b = make({{4}, {5}});
  gsl_matrix *r = Zv_malloc_matrix(3, 3);
  gsl_matrix_set_all(r, -9);
  Zv_matrix_concatenate_cols(a, b, r);
  std::vector<std::vector<double>> expected = {{1, 4, -9}, {2, 5, -9}, {-9, -9, -9}};
  EXPECT_EQ(values(r), expected);
  Zv_free_matrix(r);
  // Two columns then one, through float.
  gsl_matrix *two = make({{0.1, 2}, {3, 4}});
  r = Zv_calloc_matrix(2, 3);
  Zv_matrix_concatenate_cols(two, b, r);
  // The 0.1 passes through float on the way into r.
  expected = {{static_cast<double>(0.1f), 2, 4}, {3, 4, 5}};
  EXPECT_EQ(values(r), expected);
  for (gsl_matrix *m : {a, b, r, two}) Zv_free_matrix(m);
}

// The format opens with "[" and writes tab-separated values to three decimals, with a newline and
// tab between rows and a tab and "]" after the last element. With no rows, only "[" is printed.
TEST(MatrixPrint, BracketsOpenBeforeTheFirstRowAndCloseAfterTheLastElement) {
  gsl_matrix *five = make({{5}});
  gsl_matrix *id = Zv_matrix_I(2);
  gsl_matrix *none = gsl_matrix_alloc(0, 2);
  gsl_matrix *mixed = make({{-1.25, 1e-4}, {2.0025, 8.0005}});
  struct Case {
    const char *name;
    gsl_matrix *m;
    std::string expected;
  } cases[] = {
      {"1 x 1", five, "[\t5.000\t]\n"},
      {"2 x 2 identity", id, "[\t1.000\t0.000\n\t0.000\t1.000\t]\n"},
      {"no rows", none, "["},
      // Printed from the float: 2.0025 narrows to 2.00250006 (the double is
      // 2.00249999...), 8.0005 to 8.00049973 (the double is 8.00050000...).
      {"float values", mixed, "[\t-1.250\t0.000\n\t2.003\t8.000\t]\n"},
  };
  for (const Case &c : cases) EXPECT_EQ(printed(c.m), c.expected) << c.name;
  for (gsl_matrix *m : {five, id, none, mixed}) Zv_free_matrix(m);
}

// GSL's default handler would abort with a core dump; the library's own GSL
// calls end with GSL's reason as a fatal message and status 1 instead.
TEST(MatrixFailures, BadInputsToGslEndWithAClearMessageNotAnAbort) {
  struct Case {
    const char *name;
    std::function<void()> body;
    const char *reason;
  } cases[] = {
      {"product of mismatched shapes", [] { Zv_matrix_m2(Zv_calloc_matrix(2, 3), Zv_calloc_matrix(2, 3)); },
       "GSL error 19: invalid length ("},
      {"product into a result of the wrong shape",
       [] { Zv_matrix_m2(Zv_calloc_matrix(2, 3), Zv_calloc_matrix(3, 2), Zv_calloc_matrix(3, 3)); },
       "GSL error 19: invalid length ("},
      {"allocating inverse of a singular matrix", [] { Zv_matrix_inv(Zv_calloc_matrix(2, 2)); },
       "GSL error 1: matrix is singular ("},
      {"allocating inverse of a rectangular matrix", [] { Zv_matrix_inv(Zv_calloc_matrix(2, 3)); },
       "GSL error 19: "},
      {"copy between shapes", [] { Zv_matrix_cpy(Zv_calloc_matrix(2, 2), Zv_calloc_matrix(3, 2)); },
       "GSL error 19: "},
      {"sum of shapes", [] { Zv_matrix_add(Zv_calloc_matrix(2, 2), Zv_calloc_matrix(2, 3), Zv_calloc_matrix(2, 2)); },
       "GSL error 19: "},
      {"transpose into the same shape", [] { Zv_matrix_t(Zv_calloc_matrix(2, 3), Zv_calloc_matrix(2, 3)); },
       "GSL error 19: "},
      {"reading outside the matrix", [] { MATRIX(Zv_calloc_matrix(2, 2), 2, 0); },
       "GSL error 4: first index out of range ("},
      {"reading a negative column", [] { MATRIX(Zv_calloc_matrix(2, 2), 0, -1); },
       "GSL error 4: second index out of range ("},
      {"writing outside the matrix", [] { Zv_matrix_set(Zv_calloc_matrix(2, 2), 0, 5, 1.0f); },
       "GSL error 4: second index out of range ("},
      {"more values than rows", [] { Zv_matrix_from_values(1, 2.0, 1.0, 2.0); },
       "GSL error 4: first index out of range ("},
  };
  // Each body runs in a child. Only the start (warning and GSL reason) and the end (")" plus
  // kClosing) are compared, so the text between them may vary.
  for (const Case &c : cases) {
    vt::Child child = vt::run_in_child(c.body);
    EXPECT_TRUE(child.exited) << c.name << " (signal " << child.signal << ")";
    EXPECT_EQ(child.status, 1) << c.name;
    std::string start = std::string("\n\nWARNING: ") + c.reason;
    EXPECT_EQ(child.out.compare(0, start.size(), start), 0) << c.name << ": " << child.out;
    std::string end = std::string(")") + kClosing;
    ASSERT_GE(child.out.size(), end.size()) << c.name;
    EXPECT_EQ(child.out.substr(child.out.size() - end.size()), end) << c.name;
  }
  // Memory GSL cannot get (here for a size wrapped from a negative count) is
  // reported as every other allocation failure of the library.
  vt::Child child = vt::run_in_child([] { Zv_malloc_matrix(-1, 2); });
  // The child's standard error is shown if the status differs, which helps when it dies some other
  // way.
  EXPECT_EQ(child.status, 1) << child.err;
  EXPECT_EQ(child.out, std::string("\n\nWARNING: Insufficient memory\n") + kClosing);
}

// These are globals because a GSL handler is a plain function pointer with no context argument.
int g_reported = 0;
void counting_handler(const char *, const char *, int, int) { g_reported++; }

// While the caller's handler is installed, the library must leave it in place. The mismatched
// product reports once. The out-of-range read reports once more and still returns 0.0f.
TEST(MatrixFailures, AHandlerInstalledByTheCallerStaysInCharge) {
  g_reported = 0;
  gsl_error_handler_t *before = gsl_set_error_handler(&counting_handler);
  gsl_matrix *a = Zv_calloc_matrix(2, 3);
  gsl_matrix *r = Zv_calloc_matrix(2, 2);
  Zv_matrix_m2(a, a, r);
  EXPECT_EQ(g_reported, 1);
  EXPECT_EQ(MATRIX(a, 5, 5), 0.0f);
  EXPECT_EQ(g_reported, 2);
  // Getting counting_handler back when restoring proves it was still installed after both calls.
  EXPECT_EQ(gsl_set_error_handler(before), &counting_handler);
  Zv_free_matrix(a);
  Zv_free_matrix(r);
}

std::vector<std::string> g_reasons;
void recording_handler(const char *reason, const char *, int, int gsl_errno) {
  g_reasons.push_back(std::to_string(gsl_errno) + " " + reason);
}

// Each case expects the exact list of reasons in order. A work matrix of the wrong size adds the
// copy's complaint ahead of the two permutation-length ones.
TEST(MatrixFailures, WorkInverseRunsEveryStepUnderAHandlerThatReturns) {
  // Copy, decomposition and inversion each check their own arguments; a
  // handler that returns hears from every step, in GSL's words.
  struct Case {
    const char *name;
    int a_rows, w_rows, perm_size;
    std::vector<std::string> reasons;
  } cases[] = {
      {"permutation too long", 2, 2, 3,
       {"19 permutation length must match matrix size1", "19 permutation length must match matrix size"}},
      {"work matrix too large", 2, 3, 2,
       {"19 matrix sizes are different", "19 permutation length must match matrix size1",
        "19 permutation length must match matrix size"}},
      {"singular matrix", 2, 2, 2, {"1 matrix is singular"}},
  };
  for (const Case &c : cases) {
    g_reasons.clear();
    // The handler is swapped in only around the inverse call, so any GSL error elsewhere in the
    // test reaches the previous handler.
    gsl_error_handler_t *before = gsl_set_error_handler(&recording_handler);
    gsl_matrix *a = Zv_calloc_matrix(c.a_rows, c.a_rows);
    gsl_matrix *w = Zv_calloc_matrix(c.w_rows, c.w_rows);
    gsl_matrix *r = Zv_calloc_matrix(c.a_rows, c.a_rows);
    gsl_permutation *perm = gsl_permutation_alloc(c.perm_size);
    Zv_matrix_inv(a, w, perm, r);
    gsl_set_error_handler(before);
    EXPECT_EQ(g_reasons, c.reasons) << c.name;
    gsl_permutation_free(perm);
    for (gsl_matrix *m : {a, w, r}) Zv_free_matrix(m);
  }
}

// A null argument installs GSL's default handler. If the library restores whatever handler it
// found after each call, null must come back after an inverse and a triple product.
TEST(MatrixFailures, GslDefaultHandlerIsBackInPlaceAfterEveryCall) {
  gsl_error_handler_t *before = gsl_set_error_handler(nullptr);
  gsl_matrix *a = Zv_matrix_I(3);
  gsl_matrix *inv = Zv_matrix_inv(a);
  gsl_matrix *p = Zv_matrix_m3(a, inv, a);
  EXPECT_EQ(gsl_set_error_handler(nullptr), nullptr);
  gsl_set_error_handler(before);
  for (gsl_matrix *m : {a, inv, p}) Zv_free_matrix(m);
}

}  // namespace
