// Trilinear resampling of an MNI or Talairach image onto a target grid.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "support.h"

namespace {

// Every fatal warning ends with this text, and the fatal-space test compares the child's whole
// standard output against it, so it must match character for character.
const char kClosing[] = ".\nThe program will close as this problem could cause fatal errors.\n";

// Target grid in the form Zv_trilinear_interp takes it: voxel counts, a signed step in millimetres
// per axis, and the millimetre position of voxel 0. A negative x step, as in most cases here,
// makes x fall as the index rises. count multiplies the short dims as int.
struct Grid {
  short dim[3];
  float step[3], origin[3];
  int count() const { return dim[0] * dim[1] * dim[2]; }
};

// A source image: header with a diagonal sform (code 4 unless changed) and
// its values.
struct Source {
  nifti_1_header hdr;
  std::vector<float> v;
  // Datatype 16 is the NIfTI code for 32-bit float. The value vector starts zero-filled, sized
  // nx*ny*nz in size_t.
  Source(int nx, int ny, int nz, const float step[3], const float origin[3])
      : hdr(vt::make_header(nx, ny, nz, 1, 16, step, origin)), v(static_cast<size_t>(nx) * ny * nz) {}
  int nx() const { return hdr.dim[1]; }
  int ny() const { return hdr.dim[2]; }
  int nz() const { return hdr.dim[3]; }
  // x runs fastest, then y, then z. The size_t cast on k makes the whole index size_t. Example:
  // with nx 5 and ny 4, at(2, 1, 1) is 2 + 5*(1 + 4*1) = 27, the slot the NaN test fills.
  float at(int i, int j, int k) const { return v[i + nx() * (j + ny() * static_cast<size_t>(k))]; }
};

std::vector<float> resample(Source &s, Grid &g) {
  // Prefilling with -999 makes a voxel the routine never writes visible. The constant-image test
  // accepts only 0 or 2.75.
  std::vector<float> out(g.count(), -999.0f);
  Zv_trilinear_interp("source.nii", s.hdr, s.v.data(), out.data(), g.dim, g.step, g.origin);
  return out;
}

// Millimetres of a target voxel, whole as the image-grid conversion gives them.
void target_mm(const Grid &g, int index, double mm[3]) {
  // The conversion takes non-const pointers, so the const grid is cast for the call.
  voxel p = Zv_voxel_from_index(index, const_cast<short *>(g.dim), const_cast<float *>(g.step),
                                const_cast<float *>(g.origin));
  mm[0] = p.x;
  mm[1] = p.y;
  mm[2] = p.z;
}

// Continuous source position of an MNI point for a diagonal sform, in double.
void source_position(const Source &s, const double mm[3], double pos[3]) {
  const float *rows[3] = {s.hdr.srow_x, s.hdr.srow_y, s.hdr.srow_z};
  // With a diagonal sform each axis is mm = scale*pos + offset, inverted here. Example: scale 2,
  // offset 0, 4 mm gives position 2. Off-diagonal terms are ignored, so this suits only the
  // diagonal headers make_header builds.
  for (int a = 0; a < 3; a++) pos[a] = (mm[a] - rows[a][3]) / rows[a][a];
}

// The trilinear formula evaluated directly in double; NaN when the cell
// leaves the source (the caller expects 0 there).
double trilinear(const Source &s, const double pos[3]) {
  int lo[3], hi[3];
  double f[3];
  const int n[3] = {s.nx(), s.ny(), s.nz()};
  for (int a = 0; a < 3; a++) {
    // On a whole position floor and ceil agree, so the cell collapses, f is 0 and that voxel alone
    // carries weight 1.
    lo[a] = static_cast<int>(std::floor(pos[a]));
    hi[a] = static_cast<int>(std::ceil(pos[a]));
    // Example with n = 5: position 4 is inside (lo = hi = 4), but 4.5 is outside because hi
    // becomes 5.
    if (lo[a] < 0 || hi[a] > n[a] - 1) return std::nan("");
    f[a] = pos[a] - lo[a];
  }
  double sum = 0;
  // Bit 0 of c picks the x corner, bit 1 the y corner and bit 2 the z corner. The eight weights
  // are products of f or 1 - f and sum to 1.
  for (int c = 0; c < 8; c++) {
    int i = c & 1 ? hi[0] : lo[0], j = c & 2 ? hi[1] : lo[1], k = c & 4 ? hi[2] : lo[2];
    double w = (c & 1 ? f[0] : 1 - f[0]) * (c & 2 ? f[1] : 1 - f[1]) * (c & 4 ? f[2] : 1 - f[2]);
    sum += w * s.at(i, j, k);
  }
  return sum;
}

// The written procedure, one target voxel at a time: the matrix read as
// floats, the image-grid conversion of every index, floor and ceiling, and
// the interpolation in the written nesting.
std::vector<float> literal_resample(const Source &s, const Grid &g) {
  gsl_matrix *m = Zv_nifti_transf(s.hdr);
  float a[3][4];
  // The matrix is copied into float so the arithmetic below runs in float. The test compares bit
  // for bit, so both precision and the order of operations matter.
  for (int r = 0; r < 3; r++)
    for (int c = 0; c < 4; c++) a[r][c] = MATRIX(m, r, c);
  gsl_matrix_free(m);
  const int nx = s.nx(), ny = s.ny(), nz = s.nz();
  std::vector<float> out(g.count());
  for (int i = 0; i < g.count(); i++) {
    voxel p = Zv_voxel_from_index(i, const_cast<short *>(g.dim), const_cast<float *>(g.step),
                                  const_cast<float *>(g.origin));
    float x = p.x, y = p.y, z = p.z;
    // The parentheses fix the order of the float additions. A different grouping can change the
    // last bit.
    float X = ((a[0][0] * x + a[0][1] * y) + a[0][2] * z) + a[0][3];
    float Y = ((a[1][0] * x + a[1][1] * y) + a[1][2] * z) + a[1][3];
    float Z = ((a[2][0] * x + a[2][1] * y) + a[2][2] * z) + a[2][3];
    // NaN and huge coordinates are settled before the casts below, because converting a NaN or an
    // out-of-range float to int is undefined behaviour in C++.
    if (std::isnan(X) || std::isnan(Y) || std::isnan(Z) || std::fabs(X) > 1e6f || std::fabs(Y) > 1e6f ||
        std::fabs(Z) > 1e6f) {
      out[i] = 0.0f;
      continue;
    }
    int x0 = static_cast<int>(std::floor(X)), x1 = static_cast<int>(std::ceil(X));
    int y0 = static_cast<int>(std::floor(Y)), y1 = static_cast<int>(std::ceil(Y));
    int z0 = static_cast<int>(std::floor(Z)), z1 = static_cast<int>(std::ceil(Z));
    // A voxel counts as inside only if both floor and ceiling lie within 0..n-1 on every axis.
    // Exactly n-1 is still inside.
    if (x0 < 0 || x1 > nx - 1 || y0 < 0 || y1 > ny - 1 || z0 < 0 || z1 > nz - 1) {
      out[i] = 0.0f;
      continue;
    }
    float fx = X - x0, fy = Y - y0, fz = Z - z0;
    auto v = [&](int xa, int yb, int zc) { return s.v[(static_cast<size_t>(zc) * ny + yb) * nx + xa]; };
    // z is blended innermost, then y, then x. All eight corners are read even at zero weight, so a
    // NaN anywhere in the cell gives NaN, because 0 times NaN is NaN.
    out[i] = (1 - fx) * ((1 - fy) * (v(x0, y0, z0) * (1 - fz) + v(x0, y0, z1) * fz) +
                         fy * (v(x0, y1, z0) * (1 - fz) + v(x0, y1, z1) * fz)) +
             fx * ((1 - fy) * (v(x1, y0, z0) * (1 - fz) + v(x1, y0, z1) * fz) +
                   fy * (v(x1, y1, z0) * (1 - fz) + v(x1, y1, z1) * fz));
  }
  return out;
}

// Each case starts from a 1 mm header and then overwrites the sform code and rows. Code 4 (MNI)
// and code 3 (Talairach) take different paths, and the third case puts target voxels at fractional
// source positions.
TEST(Resampling, EqualsTheWrittenProcedureBitForBit) {
  struct Case {
    const char *name;
    short code;
    float rows[3][4];
    Grid grid;
  } cases[] = {
      {"oblique 1.5 mm MNI source", 4, {{-1.5f, 0.1f, 0, 12.3f}, {0.05f, 1.5f, 0.2f, -14.1f}, {0, -0.1f, 1.5f, -8.7f}},
       {{17, 19, 15}, {-2, 2, 2}, {16, -18, -14}}},
      {"Talairach source", 3, {{1.25f, 0, 0, -11.5f}, {0, 1.25f, 0, -13.25f}, {0, 0, 2.5f, -10}},
       {{13, 14, 12}, {-2, 2, 2}, {12, -14, -12}}},
      {"fractional target grid", 4, {{-1, 0, 0, 10}, {0, 1, 0, -12}, {0, 0, 1, -9}},
       {{14, 16, 13}, {-1.7f, 1.3f, 1.45f}, {11.6f, -13.2f, -9.9f}}},
  };
  // Fixed seeds keep the random images, and so any failure, reproducible.
  std::mt19937 rng(42);
  std::normal_distribution<float> g(0, 3);
  for (Case &c : cases) {
    const float step[3] = {1, 1, 1}, origin[3] = {0, 0, 0};
    Source s(20, 22, 18, step, origin);
    s.hdr.sform_code = c.code;
    std::memcpy(s.hdr.srow_x, c.rows[0], sizeof s.hdr.srow_x);
    std::memcpy(s.hdr.srow_y, c.rows[1], sizeof s.hdr.srow_y);
    std::memcpy(s.hdr.srow_z, c.rows[2], sizeof s.hdr.srow_z);
    for (float &x : s.v) x = g(rng);
    // A NaN and a negative zero in the data check NaN spread and the sign of zero. memcmp tells -0
    // from +0.
    s.v[100] = std::numeric_limits<float>::quiet_NaN();
    s.v[2000] = -0.0f;
    std::vector<float> got = resample(s, c.grid), want = literal_resample(s, c.grid);
    for (size_t i = 0; i < got.size(); i++) {
      // Any NaN is accepted against any NaN, since only the bit patterns of ordinary values are
      // compared.
      bool same = std::memcmp(&got[i], &want[i], sizeof(float)) == 0 || (std::isnan(got[i]) && std::isnan(want[i]));
      ASSERT_TRUE(same) << c.name << ", voxel " << i << ": " << got[i] << " vs " << want[i];
    }
  }
}

// The target grid equals the source's own grid. Every position is therefore a whole voxel with
// weight 1, and the values must come back exactly.
TEST(Resampling, OwnWholeMillimetreGridIsReproducedExactly) {
  const float step[3] = {-2, 2, 2}, origin[3] = {10, -8, -6};
  Source s(11, 9, 7, step, origin);
  std::mt19937 rng(1);
  std::normal_distribution<float> g(0, 100);
  for (float &x : s.v) x = g(rng);
  Grid grid{{11, 9, 7}, {-2, 2, 2}, {10, -8, -6}};
  std::vector<float> out = resample(s, grid);
  for (size_t i = 0; i < out.size(); i++) ASSERT_EQ(out[i], s.v[i]) << "voxel " << i;
}

TEST(Resampling, WholeVoxelShiftMovesThePatternAndZeroesWhatLeaves) {
  // The target grid starts two source voxels further along x (4 mm toward
  // smaller x) and one further along z.
  const float step[3] = {-2, 2, 2}, origin[3] = {10, -8, -6};
  Source s(11, 9, 7, step, origin);
  // Period 23 does not divide the row length of 11 or the plane size of 99. A wrong shift
  // therefore cannot land on an equal value by repetition.
  for (size_t i = 0; i < s.v.size(); i++) s.v[i] = static_cast<float>(i % 23) - 11.0f;
  // With a step of -2, the x origin 6 against 10 is (10 - 6)/2 = 2 voxels on. The z origin -4
  // against -6 is 1 voxel on.
  Grid grid{{11, 9, 7}, {-2, 2, 2}, {6, -8, -4}};
  std::vector<float> out = resample(s, grid);
  for (int k = 0; k < 7; k++)
    for (int j = 0; j < 9; j++)
      for (int i = 0; i < 11; i++) {
        // Target voxels whose shifted source index reaches 11 along x or 7 along z fall outside
        // and must be 0.
        float want = (i + 2 < 11 && k + 1 < 7) ? s.at(i + 2, j, k + 1) : 0.0f;
        ASSERT_EQ(out[i + 11 * (j + 9 * k)], want) << "position " << i << ", " << j << ", " << k;
      }
}

TEST(Resampling, MatchesTheTrilinearFormulaAtFractionalPositions) {
  struct Case {
    const char *name;
    float step[3], origin[3];
  } cases[] = {
      {"1.5 mm source, quarter-millimetre origin", {1.5f, 1.5f, 1.5f}, {-10.25f, -12.75f, -9.5f}},
      {"anisotropic, x flipped", {-1.25f, 2.5f, 3.0f}, {11.1f, -13.3f, -10.7f}},
  };
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(-5, 5);
  for (Case &c : cases) {
    Source s(16, 11, 8, c.step, c.origin);
    for (float &x : s.v) x = u(rng);
    Grid grid{{15, 17, 13}, {-2, 2, 2}, {14, -16, -12}};
    std::vector<float> out = resample(s, grid);
    int inside = 0;
    for (int index = 0; index < grid.count(); index++) {
      double mm[3], pos[3];
      target_mm(grid, index, mm);
      source_position(s, mm, pos);
      double want = trilinear(s, pos);
      // Where the double formula finds the cell outside, the routine must give exactly 0. Inside,
      // it only has to agree to 1e-4, since it works in float.
      if (std::isnan(want)) {
        EXPECT_EQ(out[index], 0.0f) << c.name << ", voxel " << index << " lies outside";
      } else {
        inside++;
        EXPECT_NEAR(out[index], want, 1e-4) << c.name << ", voxel " << index;
      }
    }
    // Requiring more than a tenth of the voxels inside keeps the comparison from passing with
    // almost nothing checked.
    EXPECT_GT(inside, grid.count() / 10) << c.name;
  }
}

// Trilinear interpolation reproduces a function linear along each axis exactly. So inside cells
// must equal the linear formula evaluated at the continuous position.
TEST(Resampling, LinearImagesAreReproducedWhereverTheCellIsInside) {
  const float step[3] = {1.5f, -1.25f, 2.0f}, origin[3] = {-9.5f, 7.75f, -8.5f};
  Source s(14, 13, 10, step, origin);
  for (int k = 0; k < 10; k++)
    for (int j = 0; j < 13; j++)
      for (int i = 0; i < 14; i++) s.v[i + 14 * (j + 13 * k)] = 3.0f + 0.5f * i - 0.25f * j + 2.0f * k;
  Grid grid{{12, 12, 12}, {-2, 2, 2}, {12, -12, -10}};
  std::vector<float> out = resample(s, grid);
  for (int index = 0; index < grid.count(); index++) {
    double mm[3], pos[3];
    target_mm(grid, index, mm);
    source_position(s, mm, pos);
    if (std::isnan(trilinear(s, pos))) continue;
    EXPECT_NEAR(out[index], 3.0 + 0.5 * pos[0] - 0.25 * pos[1] + 2.0 * pos[2], 1e-4) << "voxel " << index;
  }
}

TEST(Resampling, LastPlaneIsInsideAndBeyondItIsZero) {
  // One-voxel target grids placed exactly on the last source plane along x,
  // half a voxel beyond it, and on the first plane.
  const float step[3] = {2, 2, 2}, origin[3] = {0, 0, 0};
  // With a 2 mm step and origin 0, x mm maps to position x/2. The grid's y = z = 2 mm selects j =
  // k = 1.
  Source s(5, 4, 3, step, origin);
  for (size_t i = 0; i < s.v.size(); i++) s.v[i] = 1.0f + i;
  struct Case {
    const char *name;
    float x;
    float want;
  } cases[] = {
      {"on the last plane (X = nx - 1)", 8, s.at(4, 1, 1)},
      {"between nx - 1 and nx", 9, 0.0f},
      {"on the first plane", 0, s.at(0, 1, 1)},
      {"just before the first plane", -1, 0.0f},
      {"halfway between planes 3 and 4", 7, 0.5f * (s.at(3, 1, 1) + s.at(4, 1, 1))},
  };
  for (const Case &c : cases) {
    Grid grid{{1, 1, 1}, {2, 2, 2}, {c.x, 2, 2}};
    EXPECT_EQ(resample(s, grid)[0], c.want) << c.name;
  }
}

TEST(Resampling, NanInTheInterpolationCellMakesTheValueNan) {
  // 2 mm source with its origin at 0: the point (x, y, z) mm reads source
  // position (x/2, y/2, z/2). The NaN sits at (2, 1, 1), i.e. (4, 2, 2) mm.
  const float step[3] = {2, 2, 2}, origin[3] = {0, 0, 0};
  Source s(5, 4, 3, step, origin);
  for (float &x : s.v) x = 1.0f;
  // Index 2 + 5*(1 + 4*1) = 27 is voxel (2, 1, 1).
  s.v[2 + 5 * (1 + 4 * 1)] = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char *name;
    float x, y;
    bool nan;
  } cases[] = {
      {"on the NaN itself", 4, 2, true},
      {"x cell from 2 to 3", 5, 2, true},
      {"x cell from 1 to 2", 3, 2, true},
      {"y cell from 1 to 2", 4, 3, true},
      {"on plane x = 3, next to it", 6, 2, false},
      {"on plane x = 1", 2, 2, false},
      {"y cell from 2 to 3", 4, 5, false},
  };
  for (const Case &c : cases) {
    Grid grid{{1, 1, 1}, {2, 2, 2}, {c.x, c.y, 2}};
    float out = resample(s, grid)[0];
    EXPECT_EQ(std::isnan(out), c.nan) << c.name;
    if (!c.nan) EXPECT_EQ(out, 1.0f) << c.name;
  }
}

TEST(Resampling, TalairachImageIsReadThroughTheMniToTalairachMatrix) {
  // Twelve coefficients of a 3x4 matrix stored row by row, applied to the target millimetres as
  // the loop below does.
  const double tal[12] = {0.9357, 0.0029, -0.0072, -1.0423, -0.0065, 0.9396,
                          -0.0726, -1.394, 0.0103, 0.0752, 0.8967, 3.6475};
  const float step[3] = {2, 2, 2}, origin[3] = {-20, -24, -16};
  Source s(21, 25, 17, step, origin);
  for (int k = 0; k < 17; k++)
    for (int j = 0; j < 25; j++)
      for (int i = 0; i < 21; i++) s.v[i + 21 * (j + 25 * k)] = 1.0f * i + 10.0f * j + 100.0f * k;
  Grid grid{{9, 9, 9}, {-2, 2, 2}, {8, -8, -8}};
  std::vector<float> mni = resample(s, grid);
  // Changing only the sform code to 3 sends the same image through the matrix before the sform.
  s.hdr.sform_code = 3;
  std::vector<float> talairach = resample(s, grid);
  int differ = 0;
  for (int index = 0; index < grid.count(); index++) {
    double mm[3], moved[3], pos[3];
    target_mm(grid, index, mm);
    for (int r = 0; r < 3; r++) moved[r] = tal[4 * r] * mm[0] + tal[4 * r + 1] * mm[1] + tal[4 * r + 2] * mm[2] + tal[4 * r + 3];
    source_position(s, moved, pos);
    EXPECT_NEAR(talairach[index], trilinear(s, pos), 1e-3) << "voxel " << index;
    // More than half of the voxels must differ from the MNI result, which shows the matrix was
    // actually applied.
    differ += talairach[index] != mni[index];
  }
  EXPECT_GT(differ, grid.count() / 2);
}

// Weights summing to 1 keep a constant image constant. The check also catches any -999 that was
// never overwritten.
TEST(Resampling, ConstantImageStaysConstantInsideAndEveryVoxelIsWritten) {
  const float step[3] = {1.5f, 1.5f, 1.5f}, origin[3] = {-6.2f, -6.2f, -6.2f};
  Source s(9, 9, 9, step, origin);
  for (float &x : s.v) x = 2.75f;
  Grid grid{{10, 10, 10}, {-2, 2, 2}, {10, -10, -10}};
  std::vector<float> out = resample(s, grid);
  int inside = 0;
  for (float x : out) {
    ASSERT_TRUE(x == 0.0f || std::fabs(x - 2.75f) < 1e-6f) << x;
    inside += x != 0.0f;
  }
  EXPECT_GT(inside, 0);
}

TEST(Resampling, SpaceOtherThanMniOrTalairachIsFatal) {
  // Codes 0 to 2 are neither Talairach (3) nor MNI (4). The routine exits for them, so each call
  // runs in a child process.
  for (short code : {0, 1, 2}) {
    vt::Child c = vt::run_in_child([code] {
      const float step[3] = {2, 2, 2}, origin[3] = {0, 0, 0};
      Source s(3, 3, 3, step, origin);
      s.hdr.sform_code = code;
      Grid grid{{2, 2, 2}, {2, 2, 2}, {0, 0, 0}};
      std::vector<float> out(8);
      // The file name passed here must appear quoted in the warning.
      Zv_trilinear_interp("scans/brain.nii", s.hdr, s.v.data(), out.data(), grid.dim, grid.step, grid.origin);
    });
    EXPECT_EQ(c.status, 1) << "code " << code;
    EXPECT_EQ(c.out, std::string("\n\nWARNING: Header of NIfTI file 'scans/brain.nii' specifies a space other "
                                 "than MNI or Talairach. Please convert the image") +
                         kClosing)
        << "code " << code;
  }
}

}  // namespace
