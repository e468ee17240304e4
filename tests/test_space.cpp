// Coordinate spaces: point/column conversions, the in-place transforms between
// MNI and Talairach conventions, and the header's MNI-to-voxel matrix.
#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <cstring>
#include <random>
#include <string>

#include "support.h"

namespace {

// Closing sentence that every fatal message in these tests ends with; it starts with the full stop
// that ends the message.
const char kClosing[] = ".\nThe program will close as this problem could cause fatal errors.\n";

// Expected standard output of a fatal exit: two newlines, then "WARNING: ", then the message, then
// the closing sentence. For example, fatal("X") gives "\n\nWARNING: X.\nThe program will close
// ...".
std::string fatal(const std::string &message) { return "\n\nWARNING: " + message + kClosing; }

// Narrows each int coordinate to short, so tests can write voxel literals with plain integers.
voxel V(int x, int y, int z) { return voxel{static_cast<short>(x), static_cast<short>(y), static_cast<short>(z)}; }

// The published tables, row-major on (x, y, z, 1).
const double kSup[12] = {1.010101, 0, 0, 0, 0, 1.02962445, -0.05154285, 0, 0, 0.05434409, 1.08553724, 0};
// Same x row as kSup but different y and z rows; the tests use it only for points with z below
// zero.
const double kInf[12] = {1.010101, 0, 0, 0, 0, 1.02962447, -0.05154258, 0, 0, 0.05951941, 1.1889156, 0};
// The FSL, other-Talairach and SPM tables are each used for every z, so none of them has a
// separate lower half.
const double kFsl[12] = {1.01139985,   0.0003899326,  0.004893273, -0.03272119, -0.00226314, 1.0076232311,
                         0.015835943,  0.35184541,    -0.005517152, -0.0156989888, 1.003411103, -0.5412309};
const double kOtherTal[12] = {1.068600182, -0.003959207, 0.008259711,  1.078156,   0.006402499, 1.05740697,
                              0.085662813, 1.168244,     -0.012811475, -0.0886319, 1.107921358, -4.178049};
const double kSpm[12] = {0.98902716,   -0.0003944242, -0.004893669, 0.02823376,   0.002151394, 0.9926597258,
                         -0.015730203, -0.35582877,   0.005410099,  0.0152292307, 0.996580033, 0.52589218};
// Used only by the Talairach sform test, which maps an MNI point through it before reading the
// standard grid.
const double kTal[12] = {0.9357, 0.0029, -0.0072, -1.0423, -0.0065, 0.9396,
                         -0.0726, -1.394, 0.0103, 0.0752, 0.8967, 3.6475};

// Nearest whole number with halves away from zero, of the value as the
// matrix layer reads it (narrowed to float).
int round_away(double value) {
  // Worked values: 2.5 gives floor(3.0) = 3 and -2.5 gives ceil(-3.0) = -3, so halves go away from
  // zero on both sides.
  double f = static_cast<float>(value);
  return static_cast<int>(f > 0 ? std::floor(f + 0.5) : std::ceil(f - 0.5));
}

// Reference transform: each output row is the dot product of a 3 x 4 table row with (x, y, z, 1),
// summed in double and then rounded. kSup on (10, 20, 30) gives y = 20.5925 - 1.5463 = 19.05, so
// 19, and z = 1.0869 + 32.5661 = 33.65, so 34.
voxel apply(const double *m, voxel v) {
  double in[4] = {static_cast<double>(v.x), static_cast<double>(v.y), static_cast<double>(v.z), 1.0};
  int out[3];
  for (int r = 0; r < 3; r++) {
    double sum = 0;
    for (int c = 0; c < 4; c++) sum += m[4 * r + c] * in[c];
    out[r] = round_away(sum);
  }
  return V(out[0], out[1], out[2]);
}

// Checks each coordinate separately and tags it with the case name, so one wrong axis is reported
// alone.
void expect_voxel(voxel got, voxel want, const std::string &what) {
  EXPECT_EQ(got.x, want.x) << what;
  EXPECT_EQ(got.y, want.y) << what;
  EXPECT_EQ(got.z, want.z) << what;
}

using Transform = void (*)(voxel *);

// The (40, -60, 0) case rounds -61.78 to -62 for y and -3.26 to -3 for z with kSup, which shows
// that z equal to zero goes through the superior table.
TEST(SpaceTransforms, WorkedPointsConvertAsPublished) {
  struct Case {
    const char *name;
    Transform f;
    voxel in, out;
  } cases[] = {
      {"Brett, above the AC plane", Zv_brett2mni, V(10, 20, 30), V(10, 19, 34)},
      {"Brett, below the AC plane", Zv_brett2mni, V(10, 20, -30), V(10, 22, -34)},
      {"Brett, z = 0 uses the superior matrix", Zv_brett2mni, V(40, -60, 0), V(40, -62, -3)},
      {"FSL MNI origin", Zv_fslMni2otherMni, V(0, 0, 0), V(0, 0, -1)},
      {"other Talairach origin", Zv_otherTal2otherMni, V(0, 0, 0), V(1, 1, -4)},
      {"SPM MNI origin", Zv_spmMni2otherMni, V(0, 0, 0), V(0, 0, 1)},
  };
  // The transforms overwrite the voxel they are given, so each case works on a copy of its input.
  for (const Case &c : cases) {
    voxel v = c.in;
    c.f(&v);
    expect_voxel(v, c.out, c.name);
  }
}

TEST(SpaceTransforms, EveryTransformMatchesItsTableOnRandomBrainPoints) {
  struct Case {
    const char *name;
    Transform f;
    const double *upper;  // table for z >= 0
    const double *lower;  // table for z < 0
  } cases[] = {
      {"Brett", Zv_brett2mni, kSup, kInf},
      {"FSL MNI", Zv_fslMni2otherMni, kFsl, kFsl},
      {"other Talairach", Zv_otherTal2otherMni, kOtherTal, kOtherTal},
      {"SPM MNI", Zv_spmMni2otherMni, kSpm, kSpm},
  };
  // The fixed seed makes the same 2000 points come up on every run, so a failure can be
  // reproduced.
  std::mt19937 rng(2024);
  std::uniform_int_distribution<int> c(-100, 100);
  for (const Case &tc : cases)
    for (int n = 0; n < 2000; n++) {
      // p keeps the input because v is overwritten by the transform.
      voxel p = V(c(rng), c(rng), c(rng)), v = p;
      tc.f(&v);
      // The table is chosen by the sign of the input z, with zero going to the upper table, the
      // same rule as the worked Brett case.
      expect_voxel(v, apply(p.z < 0 ? tc.lower : tc.upper, p),
                   std::string(tc.name) + " at (" + std::to_string(p.x) + ", " + std::to_string(p.y) + ", " +
                       std::to_string(p.z) + ")");
      // Stops after the first failing point, so a wrong table reports one point instead of
      // thousands.
      if (HasFailure()) return;
    }
}

TEST(PointColumns, ColumnHoldsTheCoordinatesAndOne) {
  // The extremes of the short range must reach the column exactly as doubles.
  gsl_matrix *m = Zv_matrix_from_voxel(V(-32768, 7, 32767));
  ASSERT_EQ(m->size1, 4u);
  ASSERT_EQ(m->size2, 1u);
  EXPECT_EQ(gsl_matrix_get(m, 0, 0), -32768.0);
  EXPECT_EQ(gsl_matrix_get(m, 1, 0), 7.0);
  EXPECT_EQ(gsl_matrix_get(m, 2, 0), 32767.0);
  EXPECT_EQ(gsl_matrix_get(m, 3, 0), 1.0);
  gsl_matrix_free(m);
}

TEST(PointColumns, ColumnRoundsHalvesAwayFromZero) {
  struct Case {
    const char *name;
    double x, y, z;
    voxel want;
  } cases[] = {
      {"halves", 2.5, -2.5, -0.5, V(3, -3, -1)},
      {"just below a half stays", 0.49999997, -0.49999997, 1.4999999, V(0, 0, 1)},
      {"whole and negative", -7.0, 0.0, 12.51, V(-7, 0, 13)},
  };
  for (const Case &c : cases) {
    // Only the first column is meant to be read; the second column, filled with 99, would show up
    // in the result if it were read.
    gsl_matrix *m = gsl_matrix_alloc(3, 2);
    gsl_matrix_set_all(m, 99.0);
    gsl_matrix_set(m, 0, 0, c.x);
    gsl_matrix_set(m, 1, 0, c.y);
    gsl_matrix_set(m, 2, 0, c.z);
    // Preset to ones so every coordinate, zeros included, has to be written by the call.
    voxel v = V(1, 1, 1);
    Zv_voxel_from_matrix(&v, m);
    expect_voxel(v, c.want, c.name);
    gsl_matrix_free(m);
  }
}

TEST(PointColumns, MatrixWithTooFewRowsIsFatal) {
  // Runs in a child process because the fatal path ends the process; the test then checks the exit
  // status 1 and the captured output.
  vt::Child c = vt::run_in_child([] {
    gsl_matrix *m = gsl_matrix_calloc(2, 1);
    voxel v;
    Zv_voxel_from_matrix(&v, m);
  });
  EXPECT_TRUE(c.exited);
  EXPECT_EQ(c.status, 1);
  EXPECT_EQ(c.out, fatal("Matrix does not contain enough rows for a voxel"));
}

// Header with the given sform rows and code; qform left valid.
nifti_1_header sform_header(short code, const float (&rows)[3][4]) {
  // The 91 x 109 x 91 dimensions of the standard 2 mm grid.
  nifti_1_header h = vt::make_header(91, 109, 91);
  h.sform_code = code;
  // A valid qform means the outcome depends only on the sform code and rows.
  h.qform_code = 1;
  std::memcpy(h.srow_x, rows[0], sizeof h.srow_x);
  std::memcpy(h.srow_y, rows[1], sizeof h.srow_y);
  std::memcpy(h.srow_z, rows[2], sizeof h.srow_z);
  return h;
}

// x = 90 - 2i, y = 2j - 126, z = 2k - 72, so MNI (0, 0, 0) falls on voxel (45, 63, 36).
const float kStandard[3][4] = {{-2, 0, 0, 90}, {0, 2, 0, -126}, {0, 0, 2, -72}};
const float kZero[3][4] = {};

// Applies a 4 x 4 matrix to a point, in double.
void map(gsl_matrix *m, const double p[3], double out[3]) {
  // Uses rows 0 to 2 only; the fourth row of the matrix is checked separately where it matters.
  for (int r = 0; r < 3; r++)
    out[r] = gsl_matrix_get(m, r, 0) * p[0] + gsl_matrix_get(m, r, 1) * p[1] + gsl_matrix_get(m, r, 2) * p[2] +
             gsl_matrix_get(m, r, 3);
}

// Codes 0, 1, 2 and 7 must return null without inverting anything, since zero rows would be
// singular.
TEST(HeaderTransform, OnlyMniAndTalairachSformsGiveAMatrix) {
  struct Case {
    const char *name;
    short code;
    const float (*rows)[3][4];
  } cases[] = {
      {"unknown, valid rows", 0, &kStandard}, {"scanner", 1, &kStandard},     {"aligned", 2, &kStandard},
      {"unknown, zero rows", 0, &kZero},      {"scanner, zero rows", 1, &kZero}, {"undefined code", 7, &kZero},
  };
  for (const Case &c : cases) {
    // In a child: with GSL's default handler a singular inversion aborts.
    vt::Child child = vt::run_in_child([&c] {
      gsl_matrix *m = Zv_nifti_transf(sform_header(c.code, *c.rows));
      // The pointer cannot leave the child, so the result is passed back as a word on standard
      // output.
      printf(m == nullptr ? "null" : "matrix");
    });
    EXPECT_TRUE(child.exited) << c.name << ": signal " << child.signal;
    EXPECT_EQ(child.status, 0) << c.name;
    EXPECT_EQ(child.out, "null") << c.name;
  }
}

TEST(HeaderTransform, StandardGridMapsMniPointsToItsVoxels) {
  // Code 4 is the MNI case. Worked: (10, 20, 30) gives i = (10 - 90) / -2 = 40, j = (20 + 126) / 2
  // = 73, k = (30 + 72) / 2 = 51.
  gsl_matrix *m = Zv_nifti_transf(sform_header(4, kStandard));
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(m->size1, 4u);
  ASSERT_EQ(m->size2, 4u);
  struct Case {
    double mm[3], voxel[3];
  } cases[] = {{{0, 0, 0}, {45, 63, 36}}, {{10, 20, 30}, {40, 73, 51}}, {{90, -126, -72}, {0, 0, 0}}};
  for (const Case &c : cases) {
    double out[3];
    map(m, c.mm, out);
    for (int r = 0; r < 3; r++) EXPECT_NEAR(out[r], c.voxel[r], 1e-12) << "row " << r;
  }
  // The bottom row must stay (0, 0, 0, 1) so the result can be applied to columns of the form (x,
  // y, z, 1).
  for (int c = 0; c < 4; c++) EXPECT_EQ(gsl_matrix_get(m, 3, c), c == 3 ? 1.0 : 0.0);
  gsl_matrix_free(m);
}

TEST(HeaderTransform, ObliqueSformIsInverted) {
  // x = -2j + 10, y = 1.5i - 5, z = 3k + 0.25j: voxel (i, j, k) from the
  // millimetres by hand.
  const float rows[3][4] = {{0, -2, 0, 10}, {1.5f, 0, 0, -5}, {0, 0.25f, 3, 0}};
  gsl_matrix *m = Zv_nifti_transf(sform_header(4, rows));
  ASSERT_NE(m, nullptr);
  const double points[][3] = {{0, 0, 0}, {4, -2, 9}, {-30.5, 12, 7.75}};
  for (const auto &p : points) {
    // Solves the written equations: j from x, i from y, then k from z minus the j term. For (4,
    // -2, 9): j = 3, i = 2, k = (9 - 0.75) / 3 = 2.75.
    double j = (10 - p[0]) / 2, i = (p[1] + 5) / 1.5, k = (p[2] - 0.25 * j) / 3, out[3];
    map(m, p, out);
    EXPECT_NEAR(out[0], i, 1e-12);
    EXPECT_NEAR(out[1], j, 1e-12);
    EXPECT_NEAR(out[2], k, 1e-12);
  }
  gsl_matrix_free(m);
}

// With code 3 the expected voxel is the inverse of the standard grid applied to kTal times the
// point, so the returned matrix must apply the Talairach table first.
TEST(HeaderTransform, TalairachSformReadsThroughTheMniToTalairachMatrix) {
  gsl_matrix *m = Zv_nifti_transf(sform_header(3, kStandard));
  ASSERT_NE(m, nullptr);
  const double points[][3] = {{0, 0, 0}, {10, 20, 30}, {-40, -70, 12}};
  for (const auto &p : points) {
    double tal[3], out[3];
    for (int r = 0; r < 3; r++) tal[r] = kTal[4 * r] * p[0] + kTal[4 * r + 1] * p[1] + kTal[4 * r + 2] * p[2] + kTal[4 * r + 3];
    const double want[3] = {(tal[0] - 90) / -2, (tal[1] + 126) / 2, (tal[2] + 72) / 2};
    map(m, p, out);
    for (int r = 0; r < 3; r++) EXPECT_NEAR(out[r], want[r], 1e-9) << "row " << r;
  }
  gsl_matrix_free(m);
}

TEST(HeaderTransform, SingularMniOrTalairachSformIsFatalNotAnAbort) {
  // The third row copies the x direction, so the 3 x 3 part has rank two and cannot be inverted.
  const float flat[3][4] = {{-2, 0, 0, 90}, {0, 2, 0, -126}, {-2, 0, 0, 4}};  // z row repeats x
  struct Case {
    const char *name;
    short code;
    const float (*rows)[3][4];
  } cases[] = {{"MNI, zero rows", 4, &kZero}, {"Talairach, zero rows", 3, &kZero}, {"MNI, flat", 4, &flat}};
  for (const Case &c : cases) {
    // A normal exit with status 1, rather than a signal, separates the fatal message from an abort
    // raised inside GSL.
    vt::Child child = vt::run_in_child([&c] { Zv_nifti_transf(sform_header(c.code, *c.rows)); });
    EXPECT_TRUE(child.exited) << c.name << ": signal " << child.signal;
    EXPECT_EQ(child.status, 1) << c.name;
    EXPECT_EQ(child.out, fatal("The sform of a NIfTI header (sform_code " + std::to_string(c.code) +
                               ") is singular: its voxels have no MNI coordinates"))
        << c.name;
  }
}

}  // namespace
