// Image-grid conversions, previous neighbours, and the neighbour-index tool
// as a black box.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "support.h"

namespace {

// Zv_error's closing sentence after a fatal message; the status-1 cases below match whole standard
// output against a warning followed by this.
const char kClosing[] = ".\nThe program will close as this problem could cause fatal errors.\n";

// The three grid arrays the conversions take: sizes, signed steps in millimetres (a negative step
// makes the coordinate fall as the position rises) and the millimetre coordinates of position 0.
struct Grid {
  short dim[3];
  float pixdim[3];
  float nifti0[3];
};

// 91 × 109 × 91 = 902,629 positions at 2 mm, x falling from 90 as its position rises.
const Grid kStandard = {{91, 109, 91}, {-2, 2, 2}, {90, -126, -72}};

// The library takes non-const pointers, so a local copy is passed rather than casting const away
// from kStandard.
int index_of(const Grid &g, short x, short y, short z, char border) {
  Grid copy = g;
  return Zv_index_from_voxel(voxel{x, y, z}, copy.dim, copy.pixdim, copy.nifti0, border);
}

voxel voxel_of(const Grid &g, int index) {
  Grid copy = g;
  return Zv_voxel_from_index(index, copy.dim, copy.pixdim, copy.nifti0);
}

TEST(ImageGrid, WorkedValuesOnTheStandardTwoMillimetreGrid) {
  voxel origin = voxel_of(kStandard, 0);
  EXPECT_EQ(origin.x, 90);
  EXPECT_EQ(origin.y, -126);
  EXPECT_EQ(origin.z, -72);
  EXPECT_EQ(index_of(kStandard, 90, -126, -72, 0), 0);
  // (0, 0, 0) mm is position (45, 63, 36), since 90 − 2·45, −126 + 2·63 and −72 + 2·36 are all 0,
  // and 45 + 91·(63 + 109·36) = 362862.
  EXPECT_EQ(index_of(kStandard, 0, 0, 0, 1), 362862);
  voxel centre = voxel_of(kStandard, 362862);
  EXPECT_EQ(centre.x, 0);
  EXPECT_EQ(centre.y, 0);
  EXPECT_EQ(centre.z, 0);
  // With border set, positions 0, 1, 89 and 90 along x give -1; 2 and 88 do not.
  EXPECT_EQ(index_of(kStandard, 88, 0, 0, 1), -1);  // i = 1
  EXPECT_EQ(index_of(kStandard, -88, 0, 0, 1), -1);  // i = 89
  EXPECT_NE(index_of(kStandard, 86, 0, 0, 1), -1);  // i = 2
  EXPECT_NE(index_of(kStandard, -86, 0, 0, 1), -1);  // i = 88
  EXPECT_EQ(index_of(kStandard, 0, -124, 0, 1), -1);  // j = 1
  EXPECT_EQ(index_of(kStandard, 0, 0, 106, 1), -1);  // k = 89
  // Without border nothing is tested.
  EXPECT_EQ(index_of(kStandard, 88, 0, 0, 0), 1 + 91 * (63 + 109 * 36));
}

TEST(ImageGrid, PointOneMillimetreBelowTheOriginTruncatesToPositionZero) {
  // (−1 − 0) ÷ 2 = −0.5 truncates toward zero, to position 0 rather than −1.
  Grid g = {{10, 10, 10}, {2, 2, 2}, {0, 0, 0}};
  EXPECT_EQ(index_of(g, -1, 0, 0, 0), 0);
  // Each axis truncates on its own, so −1 on y and z still gives index 0.
  EXPECT_EQ(index_of(g, 0, -1, -1, 0), 0);
}

TEST(ImageGrid, ConversionsAreExactInversesOnWholeMillimetreGrids) {
  // Negative and positive steps and uneven sizes; whole-millimetre steps and origins keep every
  // product and quotient exact in float, so the round trip must be exact.
  const Grid grids[] = {kStandard, {{7, 5, 4}, {3, -1, 2}, {-10, 4, 0}}, {{6, 6, 3}, {-1, -1, -4}, {5, 5, 5}}};
  for (const Grid &g : grids) {
    int n = g.dim[0] * g.dim[1] * g.dim[2];
    // The 902,629-position standard grid is sampled every 97th index to keep the loop short; the
    // small grids are checked at every index.
    for (int i = 0; i < n; i += (n > 1000 ? 97 : 1)) {
      voxel v = voxel_of(g, i);
      ASSERT_EQ(index_of(g, v.x, v.y, v.z, 0), i) << i;
    }
  }
}

TEST(ImageGrid, OneMillimetreTemplateKeepsRowNumbersBeyondSixteenBits) {
  // 182 × 218 × 182 has 39,676 rows: the upper slices need the row number in
  // more than 16 bits to get their coordinates.
  const Grid g = {{182, 218, 182}, {-1, 1, 1}, {90, -126, -72}};
  // Row 32,767, the last that fits in a signed 16-bit number; just past it; the grid's last
  // position (row 39,675, i = 181); and the first position of the top slice.
  const int indexes[] = {0, 182 * 32767, 182 * 32768 + 5, 182 * 39675 + 181, 182 * 218 * 181};
  for (int index : indexes) {
    // row = j + 218·k, so y and z come from row % 218 and row / 218, and x = 90 − i because the x
    // step is −1.
    int i = index % 182, row = index / 182;
    voxel v = voxel_of(g, index);
    EXPECT_EQ(v.x, 90 - i) << index;
    EXPECT_EQ(v.y, -126 + row % 218) << index;
    EXPECT_EQ(v.z, -72 + row / 218) << index;
    EXPECT_EQ(index_of(g, v.x, v.y, v.z, 0), index) << index;
  }
}

TEST(ImageGrid, FractionalGridsFollowTheSinglePrecisionSteps) {
  // Each conversion rounds the product, then the sum (or the difference,
  // then the quotient), and truncates toward zero.
  const Grid g = {{20, 20, 20}, {1.5f, -0.7f, 2.3f}, {0.3f, 10.1f, -20.2f}};
  for (int p = 0; p < 20; p++) {
    // The diagonal position (p, p, p).
    voxel v = voxel_of(g, p + 20 * (p + 20 * p));
    float px = static_cast<float>(p) * 1.5f;
    float py = static_cast<float>(p) * -0.7f;
    float pz = static_cast<float>(p) * 2.3f;
    EXPECT_EQ(v.x, static_cast<short>(static_cast<int>(px + 0.3f))) << p;
    EXPECT_EQ(v.y, static_cast<short>(static_cast<int>(py + 10.1f))) << p;
    EXPECT_EQ(v.z, static_cast<short>(static_cast<int>(pz + -20.2f))) << p;
    // The expected index is recomputed from v and not taken from p: after truncation the
    // coordinates need not lead back to (p, p, p).
    float qx = (static_cast<float>(v.x) - 0.3f) / 1.5f;
    float qy = (static_cast<float>(v.y) - 10.1f) / -0.7f;
    float qz = (static_cast<float>(v.z) + 20.2f) / 2.3f;
    int expected = static_cast<int>(qx) + 20 * (static_cast<int>(qy) + 20 * static_cast<int>(qz));
    EXPECT_EQ(index_of(g, v.x, v.y, v.z, 0), expected) << p;
  }
}

// The standard-grid template's index of grid position (i, j, k).
int at(int i, int j, int k) { return i + 91 * (j + 109 * k); }

TEST(PreviousNeighbours, FoundCandidatesArePackedInXYZOrderWithTheirCodes) {
  Grid g = kStandard;
  std::vector<float> mask(91 * 109 * 91, 0.0f);
  int v = at(45, 63, 36);
  // The three candidates one position lower along x, y and z, with codes 4, 10 and 12.
  int x = at(44, 63, 36), y = at(45, 62, 36), z = at(45, 63, 35);
  // The −7 sentinels mark slots the function must leave untouched: only the first count entries
  // are written, packed in x, y, z order.
  struct Case {
    const char *name;
    std::vector<int> inside;
    int count;
    int voxels[3], codes[3];
  } cases[] = {
      {"none", {}, 0, {-7, -7, -7}, {-7, -7, -7}},
      {"y alone", {y}, 1, {y, -7, -7}, {10, -7, -7}},
      {"all three", {x, y, z}, 3, {x, y, z}, {4, 10, 12}},
      {"x and z", {x, z}, 2, {x, z, -7}, {4, 12, -7}},
      {"the voxel itself is not tested", {v}, 0, {-7, -7, -7}, {-7, -7, -7}},
  };
  for (const Case &k : cases) {
    // The mask is cleared for each case so that the previous case's inside voxels do not carry
    // over.
    std::fill(mask.begin(), mask.end(), 0.0f);
    for (int i : k.inside) mask[i] = 1.0f;
    int voxels[3] = {-7, -7, -7}, codes[3] = {-7, -7, -7};
    int n = Zv_get3PrevNeighbors(v, mask.data(), voxels, codes, g.dim, g.pixdim, g.nifti0);
    EXPECT_EQ(n, k.count) << k.name;
    for (int e = 0; e < 3; e++) {
      EXPECT_EQ(voxels[e], k.voxels[e]) << k.name << " entry " << e;
      EXPECT_EQ(codes[e], k.codes[e]) << k.name << " entry " << e;
    }
  }
  // A NaN mask value counts as inside; position i = 2 has its x candidate in
  // the second outermost layer, which never counts.
  std::fill(mask.begin(), mask.end(), std::nanf(""));
  int voxels[3], codes[3];
  EXPECT_EQ(Zv_get3PrevNeighbors(at(2, 50, 50), mask.data(), voxels, codes, g.dim, g.pixdim, g.nifti0), 2);
  EXPECT_EQ(codes[0], 10);
  EXPECT_EQ(codes[1], 12);
}

// The records written for a grid, read back from a temporary file.
std::vector<int32_t> records(int connectivity, std::vector<float> &mask, Grid g) {
  // Each record is six 32-bit values (24 bytes), so n records must read back as exactly 6·n
  // values.
  FILE *f = tmpfile();
  long n = Zv_write_neighbour_index(f, connectivity, mask.data(), g.dim, g.pixdim, g.nifti0);
  std::vector<int32_t> out(static_cast<size_t>(6 * n));
  rewind(f);
  EXPECT_EQ(fread(out.data(), 4, out.size(), f), out.size());
  // EOF right after them shows nothing was written beyond the n records reported.
  EXPECT_EQ(fgetc(f), EOF);
  fclose(f);
  return out;
}

// The record of one voxel computed literally, conversion by conversion.
void reference_record(int connectivity, int v, std::vector<float> &mask, Grid g, int32_t *r) {
  if (connectivity == 3) {
    // Pre-filled with −1 because only found entries are written; codes stays unset and is read
    // only where a voxel was found, so a missing pair reads (−1, −1).
    int voxels[3] = {-1, -1, -1}, codes[3];
    Zv_get3PrevNeighbors(v, mask.data(), voxels, codes, g.dim, g.pixdim, g.nifti0);
    for (int i = 0; i < 3; i++) {
      r[2 * i] = voxels[i];
      r[2 * i + 1] = voxels[i] == -1 ? -1 : codes[i];
    }
    return;
  }
  // Connectivity 6: the first half steps +x, −y, −z by the step's magnitude, the second half the
  // opposite way; each candidate counts only off the border layers and where its mask value is not
  // 0.
  voxel vox = Zv_voxel_from_index(v, g.dim, g.pixdim, g.nifti0);
  // Magnitudes, so the +x step on the standard grid (step −2) reaches position i − 1: the centre's
  // first entry 362861 is its index minus 1, the second minus 91, the third minus 9919.
  const float steps[3] = {std::fabs(g.pixdim[0]), std::fabs(g.pixdim[1]), std::fabs(g.pixdim[2])};
  for (int half = 0; half < 2; half++) {
    float sign = half == 0 ? 1.0f : -1.0f;
    voxel side = vox, behind = vox, below = vox;
    // Cast to int and then to short, truncating toward zero as the conversions do.
    side.x = static_cast<short>(static_cast<int>(static_cast<float>(vox.x) + sign * steps[0]));
    behind.y = static_cast<short>(static_cast<int>(static_cast<float>(vox.y) - sign * steps[1]));
    below.z = static_cast<short>(static_cast<int>(static_cast<float>(vox.z) - sign * steps[2]));
    voxel c[3] = {side, behind, below};
    for (int e = 0; e < 3; e++) {
      int index = Zv_index_from_voxel(c[e], g.dim, g.pixdim, g.nifti0, 1);
      // −0.0 compares equal to 0.0 and counts as outside; NaN compares unequal and counts as
      // inside.
      r[3 * half + e] = (index != -1 && mask[index] != 0.0f) ? index : -1;
    }
  }
}

TEST(NeighbourIndex, RecordsEqualTheConversionsVoxelByVoxelOnAnyGrid) {
  // On the two smallest grids most or all positions lie in the two outermost layers of some axis,
  // so nearly every candidate gives −1.
  const Grid grids[] = {
      {{12, 10, 9}, {-2, 2, 2}, {10, -8, -6}},
      {{11, 13, 7}, {1.5f, -0.7f, 2.3f}, {0.3f, 10.1f, -20.2f}},
      {{9, 8, 10}, {-3.25f, 1.1f, -0.9f}, {17.9f, -3.3f, 4.4f}},
      {{5, 5, 5}, {1, 1, 1}, {0, 0, 0}},
      {{3, 2, 1}, {1, 1, 1}, {0, 0, 0}},
  };
  uint32_t seed = 12345;
  for (const Grid &g : grids) {
    int n = g.dim[0] * g.dim[1] * g.dim[2];
    std::vector<float> mask(static_cast<size_t>(n));
    for (float &m : mask) {
      // The top two bits pick +0, −0, 0.5 or NaN with equal chance, so both zero signs and NaN
      // appear on every grid.
      seed = seed * 1664525u + 1013904223u;
      m = (seed >> 30) == 0 ? 0.0f : (seed >> 30) == 1 ? -0.0f : (seed >> 30) == 2 ? 0.5f : std::nanf("");
    }
    for (int connectivity : {3, 6}) {
      std::vector<int32_t> got = records(connectivity, mask, g);
      ASSERT_EQ(got.size(), static_cast<size_t>(6 * n));
      for (int v = 0; v < n; v++) {
        int32_t expected[6];
        reference_record(connectivity, v, mask, g, expected);
        for (int e = 0; e < 6; e++)
          ASSERT_EQ(got[6 * v + e], expected[e]) << "connectivity " << connectivity << " voxel " << v << " entry " << e;
      }
    }
  }
}

TEST(NeighbourIndex, OtherConnectivitiesWriteNothing) {
  std::vector<float> mask(27, 1.0f);
  Grid g = {{3, 3, 3}, {1, 1, 1}, {0, 0, 0}};
  // Connectivity 26 writes no record either; an empty result also means the file held no bytes,
  // since records() checks for EOF.
  for (int c : {0, 26, -3, 4}) EXPECT_TRUE(records(c, mask, g).empty()) << c;
}

// Writes that fail are reported, whether the stream refuses every write (open
// for reading only) or the device fills up beyond the stream's buffer.
TEST(NeighbourIndex, FailedWritesReturnMinusOne) {
  struct Case {
    const char *name;
    const char *path, *mode;
    Grid grid;
  } cases[] = {
      {"stream open for reading", "/dev/null", "r", {{3, 3, 3}, {1, 1, 1}, {0, 0, 0}}},
      {"full device, several blocks", "/dev/full", "w", {{40, 40, 40}, {-2, 2, 2}, {40, -40, -40}}},
  };
  // /dev/null opened for reading refuses the first write; /dev/full takes writes into the stream's
  // buffer and fails when it flushes, and 40³ records of 24 bytes fill 1,536,000 bytes, several
  // buffers.
  for (Case &c : cases) {
    std::vector<float> mask(static_cast<size_t>(c.grid.dim[0]) * c.grid.dim[1] * c.grid.dim[2], 1.0f);
    for (int connectivity : {3, 6}) {
      FILE *f = fopen(c.path, c.mode);
      ASSERT_NE(f, nullptr) << c.name;
      EXPECT_EQ(Zv_write_neighbour_index(f, connectivity, mask.data(), c.grid.dim, c.grid.pixdim, c.grid.nifti0), -1)
          << c.name << ", connectivity " << connectivity;
      fclose(f);
    }
  }
}

// --- The tool, as a black box -------------------------------------------

const std::string kTool = VOVID_TOOL;
const std::string kTemplate = std::string(VOVID_SOURCE_DIR) + "/data/brain_mask_2mm.nii.gz";
// The line the tool prints after loading the template: its 902,629 positions with the standard
// grid's steps and origin.
const std::string kGeometry =
    "Length: 902629 Pixdim -2.000000 2.000000 2.000000 Nifti 90.000000 -126.000000 -72.000000\n";

// Reads the file in host byte order; bytes past the last whole multiple of 4 are dropped.
std::vector<int32_t> read_records(const std::string &path) {
  std::string bytes = vt::read_file(path);
  std::vector<int32_t> r(bytes.size() / 4);
  memcpy(r.data(), bytes.data(), r.size() * 4);
  return r;
}

TEST(NeighbourIndexTool, WrongArgumentCountPrintsUsageAndEndsWith255) {
  // No argument, two, and four: anything but three arguments gives the usage message and status
  // 255.
  for (auto args : {std::vector<std::string>{kTool}, std::vector<std::string>{kTool, "a", "b"},
                    std::vector<std::string>{kTool, "a", "b", "3", "4"}}) {
    vt::Child c = vt::run_program(args);
    EXPECT_EQ(c.status, 255);
    EXPECT_EQ(c.out, "");
    EXPECT_EQ(c.err, "Error. Usage: " + kTool + " template output.bin connectivity(3,6,26)\n");
  }
}

TEST(NeighbourIndexTool, WritesTheStandardGridFilesForBothConnectivities) {
  vt::TempDir dir;
  vt::Child c3 = vt::run_program({kTool, kTemplate, dir.file("c3.bin"), "3"});
  EXPECT_EQ(c3.status, 0);
  // The debug line of voxel 103149 comes once, after the geometry line.
  ASSERT_EQ(c3.out.rfind(kGeometry, 0), 0u) << c3.out;
  std::string debug = c3.out.substr(kGeometry.size());
  EXPECT_EQ(debug.rfind("v 103149 indsvoxels ", 0), 0u) << debug;
  EXPECT_EQ(std::count(debug.begin(), debug.end(), '\n'), 1);

  vt::Child c6 = vt::run_program({kTool, kTemplate, dir.file("c6.bin"), "6"});
  EXPECT_EQ(c6.status, 0);
  EXPECT_EQ(c6.out, kGeometry);

  std::vector<int32_t> r3 = read_records(dir.file("c3.bin")), r6 = read_records(dir.file("c6.bin"));
  // 902,629 records × 24 bytes = 21,663,096.
  ASSERT_EQ(r3.size() * 4, 21663096u);
  ASSERT_EQ(r6.size() * 4, 21663096u);
  // The centre's six neighbours: −1, −91 and −9919 from 362862 (lower x position, lower y, lower
  // z), then the same amounts added.
  const int32_t centre[6] = {362861, 362771, 352943, 362863, 362953, 372781};
  for (int e = 0; e < 6; e++) EXPECT_EQ(r6[6 * 362862 + e], centre[e]) << e;

  // Connectivity 3 agrees with the neighbour lookup on the template itself.
  nifti_1_header h;
  int length;
  float *mask;
  Zv_load_nifti_one_or_die(&h, &length, &mask, "%s", kTemplate.c_str());
  std::vector<float> m(mask, mask + length);
  free(mask);
  // Every seventh voxel keeps the check short.
  for (int v = 0; v < length; v += 7) {
    int32_t expected[6];
    reference_record(3, v, m, kStandard, expected);
    for (int e = 0; e < 6; e++) ASSERT_EQ(r3[6 * v + e], expected[e]) << v;
  }
  // The line printed for voxel 103149 shows its record's indexes.
  char line[128];
  // The debug line shows entries 0, 2 and 4, the neighbour indexes without their codes.
  snprintf(line, sizeof line, "v 103149 indsvoxels %d %d %d\n", r3[6 * 103149], r3[6 * 103149 + 2],
           r3[6 * 103149 + 4]);
  EXPECT_EQ(debug, line);
}

TEST(NeighbourIndexTool, ConnectivitySixIgnoresTheTemplateValues) {
  vt::TempDir dir;
  nifti_1_header h = vt::make_header(91, 109, 91, 1, 2, kStandard.pixdim, kStandard.nifti0);
  std::vector<double> zeros(902629, 0.0), ones(902629, 1.0);
  std::string z = vt::write_image(dir.file("zeros"), vt::Form::Gz, h, zeros);
  std::string o = vt::write_image(dir.file("ones"), vt::Form::Nii, h, ones);
  // Equal files from an all-zero gzip image and an all-one plain image show the connectivity-6
  // index depends on the grid alone.
  EXPECT_EQ(vt::run_program({kTool, z, dir.file("z.bin"), "6"}).status, 0);
  EXPECT_EQ(vt::run_program({kTool, o, dir.file("o.bin"), "6"}).status, 0);
  std::string a = vt::read_file(dir.file("z.bin")), b = vt::read_file(dir.file("o.bin"));
  EXPECT_EQ(a.size(), 21663096u);
  EXPECT_TRUE(a == b);
}

TEST(NeighbourIndexTool, OtherConnectivitiesLeaveAnEmptyFile) {
  vt::TempDir dir;
  for (const char *arg : {"26", "0", "abc"}) {
    std::string out = dir.file(std::string("e") + arg);
    // Writing to the output first shows the tool truncates it rather than leaving it.
    vt::write_file(out, "previous content");
    vt::Child c = vt::run_program({kTool, kTemplate, out, arg});
    EXPECT_EQ(c.status, 0) << arg;
    EXPECT_EQ(c.out, kGeometry) << arg;
    EXPECT_EQ(vt::read_file(out), "") << arg;
  }
}

TEST(NeighbourIndexTool, UnopenableOutputEndsWith254AfterTheGeometryLine) {
  vt::Child c = vt::run_program({kTool, kTemplate, "/nonexistent/out.bin", "3"});
  EXPECT_EQ(c.status, 254);
  // Status 254 comes only after the geometry line and with nothing on standard error, so the
  // template is loaded before the output is opened.
  EXPECT_EQ(c.out, kGeometry);
  EXPECT_EQ(c.err, "");
}

TEST(NeighbourIndexTool, LibraryFailuresEndWithStatusOne) {
  vt::TempDir dir;
  vt::Child missing = vt::run_program({kTool, dir.file("none"), dir.file("o.bin"), "3"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "\n\nWARNING: File '" + dir.file("none") +
                             "' was not found or is not a NIfTI file (unknown extension)" + kClosing);
  EXPECT_EQ(missing.err.rfind("BACKTRACE ------------\n", 0), 0u);

  // More volumes than the tool's 13 slots: refused before anything is read.
  nifti_1_header h = vt::make_header(2, 2, 2, 14, 2);
  std::string many = vt::write_image(dir.file("many"), vt::Form::Nii, h, std::vector<double>(8 * 14, 1.0));
  vt::Child c = vt::run_program({kTool, many, dir.file("o.bin"), "6"});
  EXPECT_EQ(c.status, 1);
  EXPECT_EQ(c.out, "\n\nWARNING: NIfTI file '" + many + "' holds 14 volumes, more than the 13 expected" + kClosing);
}

// A write or close that fails ends with status 1 and a message naming the
// output, after the geometry line; a partial regular file is removed, an index
// that was there before stays byte for byte, and a link to a device is left
// alone.
TEST(NeighbourIndexTool, WriteFailuresEndWithStatusOneAndLeaveNoPartialFile) {
  vt::TempDir dir;
  // Writes through this link fail for lack of space; the link must survive, as a link is never
  // removed.
  ASSERT_EQ(symlink("/dev/full", dir.file("full.bin").c_str()), 0);
  // A 5 x 5 x 5 template: its whole index (3,000 bytes) is written at the close.
  nifti_1_header h = vt::make_header(5, 5, 5, 1, 2);
  std::string small = vt::write_image(dir.file("small"), vt::Form::Nii, h, std::vector<double>(125, 1.0));
  // strerror gives the same wording as the tool's message on this system.
  const std::string no_space = strerror(ENOSPC), too_large = strerror(EFBIG);
  struct Case {
    const char *name;
    std::string image, output, connectivity;
    long size_limit;  // largest file the tool may write, 0 for none
    std::string reason;
    bool output_left;
    std::string former = "";  // what the output holds before the run, if it exists
  } cases[] = {
      {"limit reached while writing", kTemplate, dir.file("limited3.bin"), "3", 100000, too_large, false},
      {"limit reached while writing, connectivity 6", kTemplate, dir.file("limited6.bin"), "6", 100000, too_large,
       false},
      {"limit reached while closing", small, dir.file("closing.bin"), "6", 1000, too_large, false},
      {"link to a full device", kTemplate, dir.file("full.bin"), "3", 0, no_space, true},
      {"limit reached while writing over a former index", kTemplate, dir.file("former.bin"), "3", 100000, too_large,
       true, std::string(5000, '\x07')},
  };
  for (const Case &c : cases) {
    // A former index must stay byte for byte, so the new one has to be written elsewhere and
    // renamed only on success.
    if (!c.former.empty()) vt::write_file(c.output, c.former);
    // The size limit is set in a forked child before execv, so only the tool runs under it; exit
    // status 127 marks an execv that failed.
    vt::Child child = vt::run_in_child([&] {
      if (c.size_limit > 0) vt::limit_file_size(c.size_limit);
      const char *argv[] = {kTool.c_str(), c.image.c_str(), c.output.c_str(), c.connectivity.c_str(), nullptr};
      execv(argv[0], const_cast<char **>(argv));
      _exit(127);
    });
    EXPECT_EQ(child.status, 1) << c.name;
    std::string message = "\n\nWARNING: Neighbour index '" + c.output + "' could not be written (" + c.reason + ")";
    // The message is searched for rather than matched, since the geometry line comes before it.
    EXPECT_NE(child.out.find(message + kClosing), std::string::npos) << c.name << ": " << child.out;
    EXPECT_EQ(child.out.find("Length: "), 0u) << c.name;
    struct stat st;
    // lstat so that the link itself is checked, not the device it names.
    EXPECT_EQ(lstat(c.output.c_str(), &st) == 0, c.output_left) << c.name;
    if (!c.former.empty()) EXPECT_EQ(vt::read_file(c.output), c.former) << c.name;
  }
  // With every case done, only the files that were there before the runs remain: no partial output
  // or temporary file is left.
  EXPECT_EQ(vt::folder_entries(dir.path()), (std::vector<std::string>{"former.bin", "full.bin", "small.nii"}));
}

// The summary of an index counts the mask voxels by their number of previous
// neighbours, read here from the index file itself, in words that agree with
// each number.
TEST(NeighbourSummary, CountsVoxelsByPreviousNeighboursInTheRightNumber) {
  vt::TempDir dir;
  nifti_1_header h = vt::make_header(6, 6, 6, 1, 2);
  std::string image = vt::write_image(dir.file("mask"), vt::Form::Nii, h, std::vector<double>(216, 1.0));
  ASSERT_EQ(vt::run_program({kTool, image, dir.file("c3.bin"), "3"}).status, 0);
  const std::string index = vt::read_file(dir.file("c3.bin"));
  ASSERT_EQ(index.size(), 24u * 216u);
  long counts[4] = {0, 0, 0, 0};
  for (size_t v = 0; v < 216; v++) {
    int32_t record[6];
    memcpy(record, index.data() + 24 * v, sizeof record);
    // Entries 0, 2 and 4 hold the neighbour indexes (the odd ones hold codes), so this sum is the
    // voxel's previous-neighbour count.
    counts[(record[0] != -1) + (record[2] != -1) + (record[4] != -1)]++;
  }
  vt::Child c = vt::run_program({VOVID_NEIGHBOUR_SUMMARY, image, dir.file("c3.bin")});
  ASSERT_EQ(c.status, 0) << c.err;
  // Only the count 1 takes the singular "neighbour".
  const char *words[4] = {"with 0 previous neighbours: ", "with 1 previous neighbour: ", "with 2 previous neighbours: ",
                          "with 3 previous neighbours: "};
  for (int n = 0; n < 4; n++)
    EXPECT_NE(c.out.find(std::string("  ") + words[n] + std::to_string(counts[n]) + "\n"), std::string::npos)
        << n << " previous neighbours:\n" << c.out;
  // Without voxels having one neighbour, the singular wording would go unchecked.
  EXPECT_GT(counts[1], 0) << "the fixture must have voxels with one previous neighbour";
}

TEST(NeighbourIndexTool, AcceptsAPathWithoutExtension) {
  vt::TempDir dir;
  // 13 volumes, the most the tool takes; 14 are refused above.
  nifti_1_header h = vt::make_header(5, 5, 5, 13, 2);
  std::string base = dir.file("t");
  vt::write_image(base, vt::Form::Pair, h, std::vector<double>(125 * 13, 1.0));
  vt::Child c = vt::run_program({kTool, base, dir.file("o.bin"), "6"});
  EXPECT_EQ(c.status, 0);
  EXPECT_EQ(vt::read_file(dir.file("o.bin")).size(), 24u * 125u);
}

}  // namespace
