// NIfTI-1 reading: every physical form, byte order, data type, scaling,
// volume counts, path probing, every fatal message, and the error-returning
// loader on many threads at once.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <thread>
#include <utility>
#include <sys/resource.h>
#include <sys/stat.h>
#include <zlib.h>

#include "support.h"

namespace {

// Checks a NIfTI-1 loader end to end. Each case writes images into a temporary folder through the
// vt helpers, loads them with Zv_load_nifti or one of its variants, and compares the floats and
// the header bytes with values worked out from what was written. A refusal ends the process, so
// those loads run in a child through vt::run_in_child and are judged by exit status and by
// standard output, which must equal warning(message). malformed_files builds one list of refused
// files that both the fatal-loader test and the error-returning-loader test walk, which holds both
// loaders to the same message text. kClosing is the fixed tail of every fatal message.
const char kClosing[] = ".\nThe program will close as this problem could cause fatal errors.\n";

// Rebuilds the exact standard output of a fatal exit: two newlines, the WARNING prefix, the
// message, then kClosing, whose leading period ends the sentence. Messages passed in therefore
// carry no final period; warning("File 'a' not found") ends in "found." followed by the closing
// line.
std::string warning(const std::string &message) { return "\n\nWARNING: " + message + kClosing; }

// Each value is start + step * i, computed afresh rather than summed, so integer steps stay exact;
// ramp(4, -10, 1) gives -10, -9, -8, -7.
std::vector<double> ramp(size_t n, double start, double step) {
  std::vector<double> v(n);
  for (size_t i = 0; i < n; i++) v[i] = start + step * static_cast<double>(i);
  return v;
}

// One call's results. kind is the loader's return value (1 for gz, 2 for .nii, 3 for a pair, as
// the tests check), volumes and length are the counts it reports, and data holds a copy of each
// volume's floats.
struct Loaded {
  nifti_1_header hdr;
  int kind = 0, volumes = 0, length = 0;
  std::vector<std::vector<float>> data;
};

// Offers room for 16 volume pointers, copies each volume of length floats into a vector and
// releases the loader's buffer with free. A refused file ends the process inside the loader, so a
// caller that expects a refusal wraps load in run_in_child.
Loaded load(const std::string &path) {
  Loaded l;
  float *data[16];
  // The path is the argument of a "%s" format rather than the format itself.
  l.kind = Zv_load_nifti(&l.hdr, &l.volumes, &l.length, data, 16, "%s", path.c_str());
  for (int v = 0; v < l.volumes; v++) {
    l.data.emplace_back(data[v], data[v] + l.length);
    free(data[v]);
  }
  return l;
}

// Short form names for file names and failure traces; anything other than Gz or Nii counts as a
// pair.
const char *form_name(vt::Form f) { return f == vt::Form::Gz ? "gz" : f == vt::Form::Nii ? "nii" : "pair"; }

// For each form and byte order, and for the standard's uint8, int16, int32 and float32 codes, the
// loaded floats must equal the written values cast to float. The returned header must report
// float32 data and keep its other fields. Values sit at each type's limits and at 2^24 ± 1, where
// an int32 stops being exact as a float.
TEST(LoadNifti, EveryFormByteOrderAndDataTypeGivesTheStoredValues) {
  struct Type {
    short datatype;
    std::vector<double> values;
  } types[] = {
      {2, {0, 1, 127, 128, 254, 255}},
      {4, {-32768, -1, 0, 1, 300, 32767}},
      {8, {-2147483648.0, -16777217, 16777217, 0, 5, 2147483647.0}},
      {16, {-1.5, 0.1, 3.25e-38, 1e30, -0.0, 42}},
  };
  vt::TempDir dir;
  for (vt::Form form : {vt::Form::Gz, vt::Form::Nii, vt::Form::Pair}) {
    for (bool big : {false, true}) {
      for (const Type &t : types) {
        nifti_1_header h = vt::make_header(3, 2, 1, 1, t.datatype);
        // extents and glmax get values whose bytes are not symmetric, so a big-endian file shows
        // whether they were swapped.
        h.extents = 0x01020304;
        h.glmax = 77;
        h.intent_code = 22;
        h.intent_p1 = 0.5f;
        std::string name = std::string(form_name(form)) + (big ? "_be_" : "_le_") + std::to_string(t.datatype);
        std::string path = vt::write_image(dir.file(name), form, h, t.values, big);
        Loaded l = load(path);
        SCOPED_TRACE(name);
        // The return value tells which form was found: 1 for gz, 2 for a single .nii, 3 for a
        // header and image pair.
        EXPECT_EQ(l.kind, form == vt::Form::Gz ? 1 : form == vt::Form::Nii ? 2 : 3);
        ASSERT_EQ(l.volumes, 1);
        ASSERT_EQ(l.length, 6);
        for (int i = 0; i < 6; i++) EXPECT_EQ(l.data[0][i], static_cast<float>(t.values[i])) << i;
        // Whatever type was stored, the returned header describes what the caller now holds:
        // 32-bit floats, datatype 16.
        EXPECT_EQ(l.hdr.datatype, 16);
        EXPECT_EQ(l.hdr.bitpix, 32);
        EXPECT_EQ(l.hdr.dim[1], 3);
        EXPECT_EQ(l.hdr.intent_code, 22);
        EXPECT_EQ(l.hdr.intent_p1, 0.5f);
        EXPECT_EQ(l.hdr.srow_x[0], 1.0f);
        EXPECT_EQ(l.hdr.sform_code, 4);
        // Fields the standard leaves in file order are never swapped.
        int extents = big ? static_cast<int>(__builtin_bswap32(0x01020304u)) : 0x01020304;
        EXPECT_EQ(l.hdr.extents, extents);
        EXPECT_EQ(l.hdr.glmax, big ? static_cast<int>(__builtin_bswap32(77u)) : 77);
      }
    }
  }
}

TEST(LoadNifti, OtherIntegerAndDoubleTypesBecomeTheNearestFloat) {
  // Stored values and the float each must load as, worked out by hand: a float
  // has 24 significant bits, so integers beyond 2^24 and doubles round to the
  // nearest float (ties to even); doubles beyond the float range become
  // infinities, those below its smallest step signed zeros.
  const float inf = std::numeric_limits<float>::infinity();
  // Each entry pairs the doubles written with the floats expected, for the standard's int8,
  // uint16, uint32, int64, uint64 and float64 codes. Worked: between 2^24 and 2^25 floats step by
  // 2, so 16777217 ties and goes to the even 16777216, while 16777219 ties and goes to 16777220.
  // At 2^25 the step is 4, so 33554435 goes to the nearer 33554436.
  struct Type {
    short datatype;
    std::vector<double> stored;
    std::vector<float> loaded;
  } types[] = {
      {256, {-128, -1, 0, 1, 100, 127}, {-128, -1, 0, 1, 100, 127}},
      {512, {0, 1, 255, 256, 32768, 65535}, {0, 1, 255, 256, 32768, 65535}},
      {768, {0, 16777216, 16777217, 16777219, 4294967295.0, 2147483648.0},
       {0, 16777216, 16777216, 16777220, 4294967296.0f, 2147483648.0f}},
      {1024, {-9223372036854775808.0, -16777217, 0, 33554435, 9007199254740992.0, 9223372036854774784.0},
       {-9223372036854775808.0f, -16777216, 0, 33554436, 9007199254740992.0f, 9223372036854775808.0f}},
      {1280, {0, 1, 16777217, 4294967297.0, 9007199254740993.0, 18446744073709549568.0},
       {0, 1, 16777216, 4294967296.0f, 9007199254740992.0f, 18446744073709551616.0f}},
      {64, {0.1, -2.5, 1e300, -1e-300, 16777217.0, 3.0e38},
       {0.1f, -2.5f, inf, -0.0f, 16777216.0f, 3.0e38f}},
  };
  vt::TempDir dir;
  for (vt::Form form : {vt::Form::Gz, vt::Form::Nii, vt::Form::Pair}) {
    for (bool big : {false, true}) {
      for (const Type &t : types) {
        nifti_1_header h = vt::make_header(3, 2, 1, 1, t.datatype);
        std::string name = std::string(form_name(form)) + (big ? "_be_" : "_le_") + std::to_string(t.datatype);
        Loaded l = load(vt::write_image(dir.file(name), form, h, t.stored, big));
        SCOPED_TRACE(name);
        ASSERT_EQ(l.data.size(), 1u);
        for (int i = 0; i < 6; i++) {
          EXPECT_EQ(l.data[0][i], t.loaded[i]) << i;
          // EXPECT_EQ treats -0.0 and 0.0 as equal, so the sign bit is compared on its own; this
          // is what catches -1e-300 loading as +0 instead of -0.
          EXPECT_EQ(std::signbit(l.data[0][i]), std::signbit(t.loaded[i])) << i;
        }
        EXPECT_EQ(l.hdr.datatype, 16);
        EXPECT_EQ(l.hdr.bitpix, 32);
      }
    }
  }
}

TEST(LoadNifti, WideTypesFillVolumesOfEverySizeAndAreScaledAsTheOthers) {
  // Eight-byte elements do not fit where their floats go: volumes of many
  // sizes (the reading goes by rounds) hold every value, scaled in single
  // precision after the conversion.
  vt::TempDir dir;
  // Voxel counts of 1, 2, just below, at and above 512, then 1000, 4097 and 70010, so volumes end
  // at many points relative to any fixed read size.
  const int shapes[][2] = {{1, 1}, {2, 1}, {511, 1}, {512, 1}, {513, 1}, {1000, 1}, {4097, 1}, {7001, 10}};
  for (const auto &shape : shapes) {
    const int n = shape[0] * shape[1];
    for (short datatype : {64, 1024, 1280}) {
      nifti_1_header h = vt::make_header(shape[0], shape[1], 1, 2, datatype);
      h.scl_slope = 0.25f;
      h.scl_inter = -1.0f;
      std::vector<double> stored(2 * static_cast<size_t>(n));
      // Every value is below 100003 and so exact in a float, which leaves the scaling as the only
      // rounding; the multiplier 7919 scatters the values.
      for (size_t i = 0; i < stored.size(); i++) stored[i] = static_cast<double>((i * 7919) % 100003);
      for (vt::Form form : {vt::Form::Gz, vt::Form::Nii}) {
        // Odd voxel counts are written big-endian and even ones little-endian, so the wide types
        // meet both byte orders.
        Loaded l = load(vt::write_image(dir.file("w"), form, h, stored, n % 2 == 1));
        ASSERT_EQ(l.volumes, 2);
        size_t wrong = 0;
        for (int v = 0; v < 2; v++)
          for (int i = 0; i < n; i++) {
            // The expected value is computed in single precision: the product rounded to float,
            // then the intercept added, as the loader must do it.
            float product = static_cast<float>(stored[static_cast<size_t>(v) * n + i]) * 0.25f;
            // Counting mismatches keeps a failure to one line per case instead of one per voxel.
            wrong += l.data[v][i] != product + -1.0f;
          }
        EXPECT_EQ(wrong, 0u) << n << " voxels of type " << datatype << ", " << form_name(form);
      }
    }
  }
}

// One int16 header with scaling, an offset, calibration and slice fields, written once in each
// byte order. The two loads must agree field for field and value for value.
TEST(LoadNifti, BigEndianTwinGivesTheSameHeaderAndFloats) {
  vt::TempDir dir;
  nifti_1_header h = vt::make_header(4, 3, 2, 2, 4);
  h.scl_slope = 0.5f;
  h.scl_inter = -3.0f;
  h.qoffset_y = 12.5f;
  h.cal_max = 99.0f;
  h.slice_end = 7;
  std::vector<double> values = ramp(48, -20, 1);
  Loaded little = load(vt::write_image(dir.file("le"), vt::Form::Nii, h, values, false));
  Loaded big = load(vt::write_image(dir.file("be"), vt::Form::Nii, h, values, true));
  // Every numeric field except those kept in file order.
  big.hdr.extents = little.hdr.extents;
  big.hdr.session_error = little.hdr.session_error;
  big.hdr.glmax = little.hdr.glmax;
  big.hdr.glmin = little.hdr.glmin;
  // sizeof_hdr is copied across as well, so the comparison does not depend on its byte order
  // either.
  big.hdr.sizeof_hdr = little.hdr.sizeof_hdr;
  // memcmp compares every byte, so it also tells -0.0 from 0.0 and one NaN bit pattern from
  // another.
  EXPECT_EQ(memcmp(&big.hdr, &little.hdr, sizeof(nifti_1_header)), 0);
  EXPECT_EQ(big.data, little.data);
}

TEST(LoadNifti, BigEndianFileGivesEverySwappedFieldItsOwnValue) {
  // Every field the loader reverses holds a value of its own whose bytes are
  // not a palindrome, so a field left unswapped (or swapped twice, or swapped
  // with its neighbour) reads differently. Each field is then checked at its
  // standard offset against the value written.
  nifti_1_header h = vt::make_header(4, 3, 2, 1, 4);
  const short dim[8] = {3, 4, 3, 2, 5, 6, 7, 9};  // rank 3: dim[4..7] do not count
  memcpy(h.dim, dim, sizeof dim);
  const float pixdim[8] = {-1.0f, 2.5f, 3.5f, 4.25f, 0.75f, 6.125f, 7.0625f, 8.5f};
  memcpy(h.pixdim, pixdim, sizeof pixdim);
  h.intent_p1 = 0.5f;
  h.intent_p2 = -1.25f;
  h.intent_p3 = 3.0e5f;
  h.intent_code = 3;
  h.slice_start = 11;
  h.vox_offset = 368.0f;
  h.scl_slope = 2.5f;
  h.scl_inter = -3.0f;
  h.slice_end = 13;
  h.cal_max = 99.5f;
  h.cal_min = -7.75f;
  h.slice_duration = 0.0625f;
  h.toffset = 1.5f;
  h.qform_code = 2;
  h.sform_code = 4;
  h.quatern_b = 0.125f;
  h.quatern_c = -0.25f;
  h.quatern_d = 0.375f;
  h.qoffset_x = 10.5f;
  h.qoffset_y = -12.5f;
  h.qoffset_z = 14.75f;
  const float srow_x[4] = {-2.0f, 0.01f, 0.02f, 90.0f}, srow_y[4] = {0.03f, 2.0f, 0.04f, -126.0f},
              srow_z[4] = {0.05f, 0.06f, 2.0f, -72.0f};
  memcpy(h.srow_x, srow_x, sizeof srow_x);
  memcpy(h.srow_y, srow_y, sizeof srow_y);
  memcpy(h.srow_z, srow_z, sizeof srow_z);
  h.extents = 0x01020304;
  h.session_error = 0x0506;
  h.glmax = 77;
  h.glmin = -5;
  memcpy(h.descrip, "carried as it is", 17);

  vt::TempDir dir;
  std::vector<double> stored = ramp(24, -10, 1);
  // Only the big-endian form is read, so every multi-byte field has to be reversed to reach its
  // expected native value.
  Loaded l = load(vt::write_image(dir.file("be"), vt::Form::Nii, h, stored, true));
  ASSERT_EQ(l.volumes, 1);
  ASSERT_EQ(l.length, 24);
  // Scaled with the swapped slope and intercept, in single precision.
  for (int i = 0; i < 24; i++) {
    // Worked: the stored -10 gives -25 + -3 = -28.
    float product = static_cast<float>(stored[i]) * 2.5f;
    EXPECT_EQ(l.data[0][i], product + -3.0f) << i;
  }

  // The expected header, in native order, built field by field at the
  // standard's offsets: the loaded data type and scaling replace the stored
  // ones, and the fields kept in file order read reversed.
  std::string want(348, '\0');
  auto put16 = [&want](size_t at, int16_t v) { memcpy(&want[at], &v, 2); };
  auto put32 = [&want](size_t at, int32_t v) { memcpy(&want[at], &v, 4); };
  auto putf = [&want](size_t at, float v) { memcpy(&want[at], &v, 4); };
  // The loaded header as raw bytes, so fields are compared at the standard's offsets rather than
  // through member names.
  const std::string loaded(reinterpret_cast<const char *>(&l.hdr), sizeof l.hdr);
  struct Field {
    const char *name;
    size_t offset, bytes;
  };
  // Each field's name, offset and width, so a mismatch is reported under the field's name.
  std::vector<Field> fields;
  auto field16 = [&](const char *name, size_t at, int16_t v) { put16(at, v); fields.push_back({name, at, 2}); };
  auto fieldf = [&](const char *name, size_t at, float v) { putf(at, v); fields.push_back({name, at, 4}); };
  const char *dim_names[8] = {"dim[0]", "dim[1]", "dim[2]", "dim[3]", "dim[4]", "dim[5]", "dim[6]", "dim[7]"};
  const char *pixdim_names[8] = {"pixdim[0]", "pixdim[1]", "pixdim[2]", "pixdim[3]",
                                 "pixdim[4]", "pixdim[5]", "pixdim[6]", "pixdim[7]"};
  // dim takes bytes 40 to 55 as eight 16-bit values. All eight are expected in native order even
  // though the rank is 3, so the loader must swap them all.
  for (int d = 0; d < 8; d++) field16(dim_names[d], 40 + 2 * d, dim[d]);
  fieldf("intent_p1", 56, 0.5f);
  fieldf("intent_p2", 60, -1.25f);
  fieldf("intent_p3", 64, 3.0e5f);
  field16("intent_code", 68, 3);
  field16("datatype (loaded)", 70, 16);
  field16("bitpix (loaded)", 72, 32);
  field16("slice_start", 74, 11);
  // pixdim takes bytes 76 to 107 as eight floats.
  for (int d = 0; d < 8; d++) fieldf(pixdim_names[d], 76 + 4 * d, pixdim[d]);
  fieldf("vox_offset", 108, 368.0f);
  fieldf("scl_slope (loaded)", 112, 1.0f);
  fieldf("scl_inter (loaded)", 116, 0.0f);
  field16("slice_end", 120, 13);
  fieldf("cal_max", 124, 99.5f);
  fieldf("cal_min", 128, -7.75f);
  fieldf("slice_duration", 132, 0.0625f);
  fieldf("toffset", 136, 1.5f);
  // qform_code and sform_code are at 252 and 254. Six quaternion and offset floats follow from
  // 256, and the three sform rows of four floats start at 280.
  field16("qform_code", 252, 2);
  field16("sform_code", 254, 4);
  const char *quat_names[6] = {"quatern_b", "quatern_c", "quatern_d", "qoffset_x", "qoffset_y", "qoffset_z"};
  const float quat[6] = {0.125f, -0.25f, 0.375f, 10.5f, -12.5f, 14.75f};
  for (int i = 0; i < 6; i++) fieldf(quat_names[i], 256 + 4 * i, quat[i]);
  const char *row_names[3][4] = {{"srow_x[0]", "srow_x[1]", "srow_x[2]", "srow_x[3]"},
                                 {"srow_y[0]", "srow_y[1]", "srow_y[2]", "srow_y[3]"},
                                 {"srow_z[0]", "srow_z[1]", "srow_z[2]", "srow_z[3]"}};
  const float *rows[3] = {srow_x, srow_y, srow_z};
  for (int r = 0; r < 3; r++)
    for (int i = 0; i < 4; i++) fieldf(row_names[r][i], 280 + 16 * r + 4 * i, rows[r][i]);
  // The loaded struct keeps the file-order fields in big-endian bytes, so read natively each one
  // comes out byte-reversed. The expected bytes are that reversed value stored natively; for
  // glmin, -5 is 0xFFFFFFFB and its reversal is 0xFBFFFFFF.
  put32(32, static_cast<int32_t>(__builtin_bswap32(0x01020304u)));
  fields.push_back({"extents (file order)", 32, 4});
  put16(36, static_cast<int16_t>(__builtin_bswap16(0x0506)));
  fields.push_back({"session_error (file order)", 36, 2});
  put32(140, static_cast<int32_t>(__builtin_bswap32(77u)));
  fields.push_back({"glmax (file order)", 140, 4});
  put32(144, static_cast<int32_t>(__builtin_bswap32(static_cast<uint32_t>(-5))));
  fields.push_back({"glmin (file order)", 144, 4});
  // descrip is compared over all 80 bytes, so everything after the text must be zero in the loaded
  // header, as it is in want.
  memcpy(&want[148], "carried as it is", 17);
  fields.push_back({"descrip", 148, 80});
  // magic is the four bytes n+1 with its terminator, the single-file marker.
  memcpy(&want[344], "n+1", 4);
  fields.push_back({"magic", 344, 4});

  // The size check guards the substr calls below, which assume the standard's 348 bytes.
  ASSERT_EQ(loaded.size(), 348u);
  for (const Field &f : fields)
    EXPECT_EQ(loaded.substr(f.offset, f.bytes), want.substr(f.offset, f.bytes)) << f.name;
  // Every stored value differs from its byte-reversed reading, so the checks
  // above tell a missing swap. (The loaded data type and scaling are checked
  // through the values.)
  for (const Field &f : fields) {
    // Only the 2- and 4-byte values the test wrote are checked here; descrip and the loaded
    // replacements are left out.
    if ((f.bytes != 2 && f.bytes != 4) || strstr(f.name, "(loaded)") != nullptr) continue;
    // Reverse iterators read the field backwards, since rbegin() + k is want[347 - k]. For dim[0]
    // at offset 40, two bytes wide, the range runs from want[41] down to want[40].
    std::string reversed(want.rbegin() + static_cast<long>(348 - f.offset - f.bytes),
                         want.rbegin() + static_cast<long>(348 - f.offset));
    EXPECT_NE(reversed, want.substr(f.offset, f.bytes)) << f.name << " is a byte palindrome";
  }
}

// Stored uint8 values 0 and 255 in two volumes, under five slope and intercept pairs. Every volume
// must be scaled, and the header must then report slope 1 and intercept 0, since the floats
// already carry the scaling.
TEST(LoadNifti, ScalingIsAppliedInSinglePrecisionToEveryVolume) {
  struct Case {
    const char *name;
    float slope, inter;
    std::vector<float> expected;  // for stored 0, 255 (both volumes)
  } cases[] = {
      {"slope 2 intercept 1", 2.0f, 1.0f, {1.0f, 511.0f}},
      {"slope 0 leaves values", 0.0f, 7.0f, {0.0f, 255.0f}},
      {"identity", 1.0f, 0.0f, {0.0f, 255.0f}},
      {"intercept only", 1.0f, -0.5f, {-0.5f, 254.5f}},
      {"tenth slope rounds each step", 0.1f, 0.2f, {0.2f, 255.0f * 0.1f + 0.2f}},
  };
  vt::TempDir dir;
  for (const Case &k : cases) {
    nifti_1_header h = vt::make_header(2, 1, 1, 2, 2);
    h.scl_slope = k.slope;
    h.scl_inter = k.inter;
    Loaded l = load(vt::write_image(dir.file("s"), vt::Form::Gz, h, {0, 255, 0, 255}));
    SCOPED_TRACE(k.name);
    for (int v = 0; v < 2; v++) {
      EXPECT_EQ(l.data[v][0], k.expected[0]);
      float product = 255.0f * k.slope;  // the product rounded, then the sum
      // A slope of 0 means no scaling at all, intercept included: 255 stays 255 even with an
      // intercept of 7.
      EXPECT_EQ(l.data[v][1], k.slope == 0.0f ? 255.0f : product + k.inter);
    }
    EXPECT_EQ(l.hdr.scl_slope, 1.0f);
    EXPECT_EQ(l.hdr.scl_inter, 0.0f);
  }
}

TEST(LoadNifti, NonFiniteScalingIsReadAsTheNiftiCLibraryReadsIt) {
  // A slope that is not finite means no scaling (nibabel and the C library
  // agree), the intercept then unused; an intercept that is not finite with a
  // finite slope counts as 0 (the C library's reading).
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char *name;
    float slope, inter;
    std::vector<float> expected;  // for stored 0, 3, 255
  } cases[] = {
      {"NaN slope", nan, 0, {0, 3, 255}},
      {"NaN slope with an intercept", nan, 5, {0, 3, 255}},
      {"infinite slope", inf, 1, {0, 3, 255}},
      {"minus infinite slope", -inf, 0, {0, 3, 255}},
      {"NaN intercept", 2, nan, {0, 6, 510}},
      {"infinite intercept", 2, inf, {0, 6, 510}},
      {"minus infinite intercept", 0.5f, -inf, {0, 1.5f, 127.5f}},
      {"both NaN", nan, nan, {0, 3, 255}},
      {"slope 0 and an infinite intercept", 0, inf, {0, 3, 255}},
  };
  vt::TempDir dir;
  // Each case runs in a single file and in a pair, in both byte orders, so it holds wherever slope
  // and intercept have to be swapped.
  for (const Case &k : cases) {
    for (vt::Form form : {vt::Form::Nii, vt::Form::Pair}) {
      for (bool big : {false, true}) {
        nifti_1_header h = vt::make_header(3, 1, 1, 1, 2);
        h.scl_slope = k.slope;
        h.scl_inter = k.inter;
        Loaded l = load(vt::write_image(dir.file("s"), form, h, {0, 3, 255}, big));
        // Worked: slope 0.5 with a -inf intercept counts the intercept as 0, so 255 loads as
        // 127.5.
        EXPECT_EQ(l.data.at(0), k.expected) << k.name << ", " << form_name(form) << (big ? ", big-endian" : "");
        EXPECT_EQ(l.hdr.scl_slope, 1.0f) << k.name;
        EXPECT_EQ(l.hdr.scl_inter, 0.0f) << k.name;
      }
    }
  }
}

TEST(LoadNifti, VolumeCountMultipliesDimensionsAboveOneWithinRank) {
  // Volumes are the product of dim[4] up to dim[dim[0]], with factors of 0 or below skipped and
  // entries past the rank ignored. {7,2,2,1,0,-3,3,1} gives 3 × 1 = 3, the 5-D case gives 5 × 2 =
  // 10, and the 3-D case leaves out its dim[4] of 5.
  struct Case {
    const char *name;
    short dim[8];
    int volumes;
  } cases[] = {
      {"3-D ignores dim 4", {3, 2, 2, 1, 5, 1, 1, 1}, 1},
      {"4-D", {4, 2, 2, 1, 5, 2, 1, 1}, 5},
      {"5-D", {5, 2, 2, 1, 5, 2, 1, 1}, 10},
      {"zero and negative factors are skipped", {7, 2, 2, 1, 0, -3, 3, 1}, 3},
      {"7-D", {7, 1, 1, 1, 2, 2, 2, 2}, 16},
  };
  vt::TempDir dir;
  for (const Case &k : cases) {
    nifti_1_header h = vt::make_header(1, 1, 1, 1, 16);
    memcpy(h.dim, k.dim, sizeof h.dim);
    // Voxels per volume come from the first three dimensions only.
    int length = k.dim[1] * k.dim[2] * k.dim[3];
    std::vector<double> values = ramp(static_cast<size_t>(length * k.volumes), 0, 1);
    Loaded l = load(vt::write_image(dir.file("v"), vt::Form::Nii, h, values));
    SCOPED_TRACE(k.name);
    ASSERT_EQ(l.volumes, k.volumes);
    ASSERT_EQ(l.length, length);
    // Volumes come in file order.
    for (int v = 0; v < k.volumes; v++) EXPECT_EQ(l.data[v][0], static_cast<float>(v * length));
  }
}

// A pair, then a .nii, then a .gz are written under one base name, and each load of the bare path
// must take the preferred form present: gz before .nii before pair. The value 1 read at the end
// shows the data also came from the gz file.
TEST(LoadNifti, PathWithoutExtensionIsCompletedByProbingInOrder) {
  vt::TempDir dir;
  nifti_1_header h = vt::make_header(1, 1, 1, 1, 16);
  vt::write_image(dir.file("brain"), vt::Form::Pair, h, {3});
  EXPECT_EQ(load(dir.file("brain")).kind, 3);
  vt::write_image(dir.file("brain"), vt::Form::Nii, h, {2});
  EXPECT_EQ(load(dir.file("brain")).kind, 2);
  vt::write_image(dir.file("brain"), vt::Form::Gz, h, {1});
  Loaded l = load(dir.file("brain"));
  EXPECT_EQ(l.kind, 1);
  EXPECT_EQ(l.data[0][0], 1.0f);
}

// A single file and its gzip copy with fractional offsets: 400.9 starts the data at byte 400 and
// -0.5 at byte 0. Bytes after the data are ignored.
TEST(LoadNifti, DataStartAtTheTruncatedVoxOffsetAndTrailingBytesAreIgnored) {
  struct Case {
    const char *name;
    float vox_offset;
    size_t start;  // the offset truncated toward zero
  } cases[] = {
      {"fraction above 400", 400.9f, 400},
      // -0.5 truncates to 0: the data are read from the first byte, the
      // header's own bytes.
      {"negative fraction", -0.5f, 0},
  };
  vt::TempDir dir;
  for (const Case &k : cases) {
    nifti_1_header h = vt::make_header(2, 1, 1, 1, 16);
    h.vox_offset = k.vox_offset;
    // 348 header bytes and 52 filler bytes put the data at byte 400, and four bytes follow that
    // the loader must ignore.
    std::string bytes = vt::header_bytes(h, false) + std::string(52, '\x7f') + vt::data_bytes(h, {5, 6}, false) + "junk";
    std::vector<float> want(2);
    // The expected floats are whatever bytes sit at the truncated offset. The negative case
    // therefore checks reading from the header's own bytes without fixing their values.
    memcpy(want.data(), bytes.data() + k.start, 8);
    if (k.start == 400) EXPECT_EQ(want, (std::vector<float>{5, 6})) << k.name;
    vt::write_file(dir.file("o.nii"), bytes);
    vt::write_gz(dir.file("o.nii.gz"), bytes);
    for (const char *name : {"o.nii", "o.nii.gz"}) {
      Loaded l = load(dir.file(name));
      ASSERT_EQ(l.data.size(), 1u) << k.name << ", " << name;
      // Compared as bytes rather than floats, because header bytes read as floats may form a NaN,
      // which never equals itself.
      EXPECT_EQ(memcmp(l.data[0].data(), want.data(), 8), 0) << k.name << ", " << name;
    }
  }
}

TEST(LoadNifti, PairImageIsReadFromVoxOffsetAsTheStandardSays) {
  // The image file of a pair holds its data from byte vox_offset (truncated
  // toward zero), as in a single file; what lies before is skipped.
  struct Case {
    const char *name;
    float vox_offset;
    std::string before;  // image bytes before the data
    const char *out;     // what the child prints
  } cases[] = {
      {"offset 0: the data from the first byte, as before", 0.0f, "", "kind 3: 1 2 3 4\n"},
      {"offset 352 after other values", 352.0f, std::string(352, '\x55'), "kind 3: 1 2 3 4\n"},
      {"offset 16.9 truncates to 16", 16.9f, std::string(16, '\x7f'), "kind 3: 1 2 3 4\n"},
      {"offset -0.5 truncates to 0", -0.5f, "", "kind 3: 1 2 3 4\n"},
  };
  vt::TempDir dir;
  for (const Case &k : cases) {
    nifti_1_header h = vt::make_header(2, 2, 1, 1, 16);
    // ni1 marks a header whose data are in a separate .img file.
    memcpy(h.magic, "ni1", 4);
    h.vox_offset = k.vox_offset;
    vt::write_file(dir.file("p.hdr"), vt::header_bytes(h, false));
    // The data follow k.before, and after them come bytes the loader must ignore.
    vt::write_file(dir.file("p.img"), k.before + vt::data_bytes(h, {1, 2, 3, 4}, false) + "after");
    std::string path = dir.file("p.hdr");
    // Runs in a child so a refusal shows as output and status instead of ending the test; %g
    // prints the four floats as 1 2 3 4.
    vt::Child c = vt::run_in_child([&path] {
      Loaded l = load(path);
      printf("kind %d:", l.kind);
      for (float v : l.data.at(0)) printf(" %g", v);
      printf("\n");
    });
    EXPECT_EQ(c.status, 0) << k.name;
    EXPECT_EQ(c.out, k.out) << k.name;
  }
  // An offset that leaves too few bytes for the data, and one that is no
  // offset at all, are refused as in a single file.
  struct Refused {
    const char *name;
    float vox_offset;
    const char *message;  // %s: the header path
  } refused[] = {
      {"the data cut by the offset", 8.0f, "Unexpected end of NIfTI file '%s/.img' when reading volume 0"},
      {"the offset past the image file", 4096.0f, "Unexpected end of NIfTI file '%s/.img' when reading volume 0"},
      {"a negative offset", -4.0f, "NIfTI file '%s/.img' has a wrong size"},
      {"a NaN offset", std::numeric_limits<float>::quiet_NaN(), "NIfTI file '%s/.img' has a wrong size"},
  };
  // An offset of 8 leaves 8 of the 16 data bytes and 4096 lies past the file, so both are an
  // unexpected end. Negative and NaN offsets are a wrong size instead.
  for (const Refused &k : refused) {
    nifti_1_header h = vt::make_header(2, 2, 1, 1, 16);
    memcpy(h.magic, "ni1", 4);
    h.vox_offset = k.vox_offset;
    vt::write_file(dir.file("r.hdr"), vt::header_bytes(h, false));
    vt::write_file(dir.file("r.img"), vt::data_bytes(h, {1, 2, 3, 4}, false));
    const std::string path = dir.file("r.hdr");
    vt::Child c = vt::run_in_child([&path] { load(path); });
    std::string text = k.message;
    // The header path replaces %s, because messages about the image name it as the header path
    // followed by /.img.
    text.replace(text.find("%s"), 2, path);
    EXPECT_EQ(c.status, 1) << k.name;
    EXPECT_EQ(c.out, warning(text)) << k.name;
  }
}

TEST(LoadNifti, ThePairsImageFileStandsForThePair) {
  vt::TempDir dir;
  nifti_1_header h = vt::make_header(2, 1, 1, 1, 4);
  vt::write_image(dir.file("brain"), vt::Form::Pair, h, {7, -8});
  Loaded l = load(dir.file("brain.img"));
  EXPECT_EQ(l.kind, 3);
  EXPECT_EQ(l.data.at(0), (std::vector<float>{7, -8}));
  // A message about the data names the pair as one given by its header.
  vt::write_file(dir.file("cut.hdr"), vt::read_file(dir.file("brain.hdr")));
  // The cut image has 3 of the 4 bytes that two int16 voxels need, so its data message names
  // cut.hdr followed by /.img.
  vt::write_file(dir.file("cut.img"), std::string(3, '\0'));
  vt::Child c = vt::run_in_child([&] { load(dir.file("cut.img")); });
  EXPECT_EQ(c.out, warning("Unexpected end of NIfTI file '" + dir.file("cut.hdr") + "/.img' when reading volume 0"));
  // An image file without its header says which header is missing.
  vt::write_file(dir.file("lonely.img"), std::string(4, '\0'));
  // lonely.img exists but has no lonely.hdr, so the message names the header it looked for.
  c = vt::run_in_child([&] { load(dir.file("lonely.img")); });
  EXPECT_EQ(c.status, 1);
  EXPECT_EQ(c.out, warning("File '" + dir.file("lonely.img") + "' is the image file of a pair whose header '" +
                           dir.file("lonely.hdr") + "' was not found"));
}

// A .nii.gz name over uncompressed content is still read; the plain-bytes layout below checks the
// same thing through the gz test.
TEST(LoadNifti, GzEndingWithPlainContentStillLoads) {
  vt::TempDir dir;
  nifti_1_header h = vt::make_header(2, 1, 1, 1, 16);
  vt::write_image(dir.file("plain"), vt::Form::Nii, h, {1, 2});
  rename(dir.file("plain.nii").c_str(), dir.file("plain.nii.gz").c_str());
  EXPECT_EQ(load(dir.file("plain.nii.gz")).data[0], (std::vector<float>{1, 2}));
}

TEST(LoadNifti, EveryGzipLayoutOfAnImageGivesTheSameFloats) {
  // Members as any writer may cut them, bytes after the last member, zlib's
  // own levels and the library's writer: one image, the same floats.
  nifti_1_header h = vt::make_header(91, 109, 91, 2, 16);
  // Two volumes on a 91 × 109 × 91 grid, 1,805,258 floats or about 7.2 million bytes, mixing long
  // runs of zeros with changing values.
  std::vector<double> values(91 * 109 * 91 * 2);
  for (size_t i = 0; i < values.size(); i++) values[i] = (i % 7919) < 3000 ? 0.0 : std::sin(0.001 * i) * 100.0 + i % 13;
  // Header, four zero bytes, then the data, so the data begin at byte 352 of the image.
  const std::string image = vt::header_bytes(h, false) + std::string(4, '\0') + vt::data_bytes(h, values, false);
  std::string per_megabyte;
  // Each 1,000,000-byte slice of the 7,221,384-byte image becomes its own level-1 gzip member,
  // eight members in all, concatenated.
  for (size_t at = 0; at < image.size(); at += 1000000) per_megabyte += vt::gzip_with_zlib(image.substr(at, 1000000), 1);
  vt::TempDir dir;
  Loaded plain = load(vt::write_image(dir.file("plain"), vt::Form::Nii, h, values));
  ASSERT_EQ(plain.volumes, 2);
  struct Layout {
    const char *name;
    std::string bytes;
  } layouts[] = {
      {"zlib level 6", vt::gzip_with_zlib(image)},
      {"zlib level 9 run-length", vt::gzip_with_zlib(image, 9, Z_RLE)},
      {"a member per million bytes", per_megabyte},
      {"garbage after the last member", vt::gzip_with_zlib(image) + "trailing"},
      {"plain bytes", image},
  };
  for (const Layout &l : layouts) {
    vt::write_file(dir.file("l.nii.gz"), l.bytes);
    Loaded got = load(dir.file("l.nii.gz"));
    EXPECT_EQ(got.kind, 1) << l.name;
    // EXPECT_TRUE on == avoids printing millions of floats when the volumes differ.
    EXPECT_TRUE(got.data == plain.data) << l.name;
  }
  float *data[2] = {plain.data[0].data(), plain.data[1].data()};
  // The library's own writer saves plain's header and volumes, and the result is read back with
  // .nii.gz appended to the name given.
  Zv_save_nifti(plain.hdr, 0, 0.0f, 2, plain.length, data, "%s", dir.file("saved").c_str());
  EXPECT_TRUE(load(dir.file("saved.nii.gz")).data == plain.data) << "the library's writer";
}

// The one-volume loader returns the form's kind, 2 for a .nii, along with a single volume that is
// released with free. An image of two volumes ends the process with its message.
TEST(LoadNiftiOne, RefusesImagesWithOtherVolumeCounts) {
  vt::TempDir dir;
  vt::write_image(dir.file("one"), vt::Form::Nii, vt::make_header(2, 1, 1, 1), {4, 5});
  vt::write_image(dir.file("two"), vt::Form::Nii, vt::make_header(2, 1, 1, 2), {1, 2, 3, 4});
  nifti_1_header h;
  int length = 0;
  float *data = nullptr;
  EXPECT_EQ(Zv_load_nifti_one_or_die(&h, &length, &data, "%s", dir.file("one.nii").c_str()), 2);
  ASSERT_EQ(length, 2);
  EXPECT_EQ(data[1], 5.0f);
  free(data);
  std::string two = dir.file("two.nii");
  vt::Child c = vt::run_in_child([&] { Zv_load_nifti_one_or_die(&h, &length, &data, "%s", two.c_str()); });
  EXPECT_EQ(c.status, 1);
  EXPECT_EQ(c.out, warning("'" + two + "' does not contain one volume"));
}

TEST(LoadAtlas, CountsVolumesAndVoxels) {
  vt::TempDir dir;
  std::string path = vt::write_image(dir.file("atlas"), vt::Form::Gz, vt::make_header(3, 2, 1, 2), ramp(12, 0, 1));
  float *data[2];
  // The counts start at 9 so the test can see them written: counts[0] must become the volume count
  // 2 and counts[1] the 6 voxels per volume, and the second volume's last float is ramp value 11.
  unsigned counts[2] = {9, 9};
  Zv_load_atlas_nifti(&path[0], data, counts);
  EXPECT_EQ(counts[0], 2u);
  EXPECT_EQ(counts[1], 6u);
  EXPECT_EQ(data[1][5], 11.0f);
  free(data[0]);
  free(data[1]);
}

// Compares a 91 × 109 × 91 grid with 2 mm steps against altered copies. A changed volume count or
// a float-rounding shift of -126 to -126.00001 counts as agreeing. When the grids differ, why
// describes the dimensions or the sform row of both headers; when they agree it is left untouched.
TEST(NiftiGrid, DifferentSizesOrSformRowsAreNamedAndRoundingIsTolerated) {
  const float mni_step[3] = {-2, 2, 2}, mni_origin[3] = {90, -126, -72};
  nifti_1_header mni = vt::make_header(91, 109, 91, 1, 16, mni_step, mni_origin);
  struct Case {
    const char *name;
    void (*change)(nifti_1_header *);
    const char *why;  // null when the grids agree
  };
  const Case cases[] = {
      {"same header", [](nifti_1_header *) {}, nullptr},
      {"other volume count", [](nifti_1_header *h) { h->dim[4] = 7; }, nullptr},
      {"single-precision rounding of the origin", [](nifti_1_header *h) { h->srow_y[3] = -126.00001f; }, nullptr},
      {"x and y sizes exchanged", [](nifti_1_header *h) { std::swap(h->dim[1], h->dim[2]); },
       "dimensions 109 x 91 x 91 against 91 x 109 x 91"},
      {"one more slice", [](nifti_1_header *h) { h->dim[3] = 92; }, "dimensions 91 x 109 x 92 against 91 x 109 x 91"},
      {"origin moved by a millimetre", [](nifti_1_header *h) { h->srow_z[3] = -71; },
       "sform row z (0 0 2 -71) against (0 0 2 -72)"},
      {"x axis flipped", [](nifti_1_header *h) { h->srow_x[0] = 2; }, "sform row x (2 0 0 90) against (-2 0 0 90)"},
      {"a shear", [](nifti_1_header *h) { h->srow_y[2] = 0.01f; },
       "sform row y (0 2 0.01 -126) against (0 2 0 -126)"},
  };
  for (const Case &c : cases) {
    nifti_1_header other = mni;
    c.change(&other);
    char why[256] = "untouched";
    int differs = Zv_nifti_grid_differs(&other, &mni, why, sizeof why);
    EXPECT_EQ(differs, c.why != nullptr) << c.name;
    EXPECT_STREQ(why, c.why ? c.why : "untouched") << c.name;
    // A null buffer with room 0 must give the same answer, so the description is optional.
    EXPECT_EQ(Zv_nifti_grid_differs(&other, &mni, nullptr, 0), differs) << c.name;
  }
}

// Writes a file whose first 348 bytes are the header h (little-endian unless
// asked otherwise) with `data` bytes after byte 352, in the given form.
std::string write_raw(const vt::TempDir &dir, const std::string &name, const nifti_1_header &h,
                      const std::string &data, bool gz = false, bool big_endian = false) {
  std::string bytes = vt::header_bytes(h, big_endian) + std::string(4, '\0') + data;
  std::string path = dir.file(name);
  if (gz)
    vt::write_gz(path, bytes);
  else
    vt::write_file(path, bytes);
  return path;
}

// A file the loader refuses, and the message it ends with.
struct Malformed {
  std::string name;
  std::string path;     // what the caller passes
  std::string message;  // the fatal message
};

// Writes into dir every kind of file the loader refuses.
std::vector<Malformed> malformed_files(const vt::TempDir &dir) {
  const std::string d = dir.path();
  nifti_1_header good = vt::make_header(2, 2, 1, 1, 16);
  using Case = Malformed;
  std::vector<Case> cases;
  // Copies the good 2 × 2 × 1 float header, applies the change, writes name.nii or name.nii.gz and
  // puts the path in place of the first %s. The default 16 zero bytes make exactly one volume, so
  // each case fails only through its change or its data.
  auto with = [&](const std::string &name, void (*change)(nifti_1_header &), const std::string &message,
                  const std::string &data = std::string(16, '\0'), bool gz = false, bool big_endian = false) {
    nifti_1_header h = good;
    change(h);
    std::string file = name + (gz ? ".nii.gz" : ".nii");
    std::string path = write_raw(dir, file, h, data, gz, big_endian);
    std::string text = message;
    size_t at = text.find("%s");
    if (at != std::string::npos) text.replace(at, 2, path);
    cases.push_back({name, path, text});
  };
  // A missing file with no known ending, and a missing .img, get the unknown-extension message. A
  // missing .nii or .nii.gz is named by its own form.
  cases.push_back({"no such file", d + "/none", "File '" + d + "/none' was not found or is not a NIfTI file (unknown extension)"});
  cases.push_back({".img is not a known ending", d + "/x.img", "File '" + d + "/x.img' was not found or is not a NIfTI file (unknown extension)"});
  cases.push_back({"missing .nii", d + "/none.nii", "File '" + d + "/none.nii' not found"});
  cases.push_back({"missing .nii.gz", d + "/none.nii.gz", "Compressed file '" + d + "/none.nii.gz' not found"});
  // 100 plain bytes, and a gzip member of 347, both fall short of the 348-byte header.
  vt::write_file(d + "/short.nii", std::string(100, 'x'));
  cases.push_back({"short header", d + "/short.nii", "NIfTI file '" + d + "/short.nii' has a wrong header size"});
  vt::write_gz(d + "/shortgz.nii.gz", std::string(347, 'x'));
  cases.push_back({"short gz header", d + "/shortgz.nii.gz", "NIfTI file '" + d + "/shortgz.nii.gz' has a wrong header size"});
  // Directories with NIfTI endings exist but yield no header bytes, so they fail as a short
  // header.
  for (const char *ending : {".nii", ".nii.gz", ".hdr"}) {
    const std::string folder = d + "/folder" + ending;
    mkdir(folder.c_str(), 0755);
    cases.push_back({std::string("a directory named ") + ending, folder, "NIfTI file '" + folder + "' has a wrong header size"});
  }
  // n+0, and ni1x with no terminator, are not among the accepted magic strings.
  with("badmagic", [](nifti_1_header &h) { memcpy(h.magic, "n+0", 4); }, "File '%s' is not a NIfTI file (unknown header type definition)");
  with("badmagic2", [](nifti_1_header &h) { memcpy(h.magic, "ni1x", 4); }, "File '%s' is not a NIfTI file (unknown header type definition)");
  {
    // A completed path is loaded as given, but messages name what the caller passed.
    nifti_1_header h = good;
    memcpy(h.magic, "n+0", 4);
    write_raw(dir, "probed.nii", h, std::string(16, '\0'));
    // The bare path probes its way to probed.nii, but the message names /probed as it was passed.
    cases.push_back({"bad magic found by probing", d + "/probed", "File '" + d + "/probed' is not a NIfTI file (unknown header type definition)"});
  }
  // 0x0300 is rank 3 in the other byte order. Like ranks 8 and -1 below, it makes the loader read
  // the header as swapped, after which the header size no longer reads 348.
  with("otherorder", [](nifti_1_header &h) { h.dim[0] = 0x0300; }, "File '%s' is not a NIfTI file (wrong header size definition)");
  with("rank0", [](nifti_1_header &h) { h.dim[0] = 0; }, "NIfTI file '%s' has a wrong size");
  // A rank above 7 (or negative) read in the file's order means the other
  // byte order, where the header size no longer reads 348.
  with("rank8", [](nifti_1_header &h) { h.dim[0] = 8; }, "File '%s' is not a NIfTI file (wrong header size definition)");
  with("rankminus1", [](nifti_1_header &h) { h.dim[0] = -1; }, "File '%s' is not a NIfTI file (wrong header size definition)");
  // Big-endian files: a rank of 0 reads as 0 in either order; a rank of 8
  // reads as 2048 and so selects the swap, after which it is 8 again.
  with("bigrank0", [](nifti_1_header &h) { h.dim[0] = 0; }, "NIfTI file '%s' has a wrong size", std::string(16, '\0'), false, true);
  with("bigrank8", [](nifti_1_header &h) { h.dim[0] = 8; }, "NIfTI file '%s' has a wrong size", std::string(16, '\0'), false, true);
  // Zero and negative sizes in big-endian files, checked after the swap.
  with("bigzerosize", [](nifti_1_header &h) { h.dim[1] = 0; }, "NIfTI file '%s' has a wrong size", std::string(16, '\0'), false, true);
  with("bignegativesize", [](nifti_1_header &h) { h.dim[2] = -2; }, "NIfTI file '%s' has a wrong size", std::string(16, '\0'), false, true);
  with("bigshortdata", [](nifti_1_header &) {}, "Unexpected end of NIfTI file '%s' when reading volume 0", std::string(15, '\0'), false, true);
  // 10^9 floats fit the counts but not the 16-byte file.
  with("hugesize", [](nifti_1_header &h) { h.dim[1] = h.dim[2] = h.dim[3] = 1000; }, "Unexpected end of NIfTI file '%s' when reading volume 0");
  // The same sizes, with data starting at byte 4096, past the end of the file.
  with("hugesizefarover", [](nifti_1_header &h) { h.dim[1] = h.dim[2] = h.dim[3] = 1000; h.vox_offset = 4096; }, "Unexpected end of NIfTI file '%s' when reading volume 0");
  with("zerosize", [](nifti_1_header &h) { h.dim[2] = 0; }, "NIfTI file '%s' has a wrong size");
  with("negativesize", [](nifti_1_header &h) { h.dim[3] = -4; }, "NIfTI file '%s' has a wrong size");
  // 32767 cubed is about 3.5 × 10^13 voxels, which is refused as a wrong size rather than reported
  // as an unexpected end.
  with("overflow", [](nifti_1_header &h) { h.dim[1] = h.dim[2] = h.dim[3] = 32767; }, "NIfTI file '%s' has a wrong size");
  // Rank 7 with three volume factors of 32767 is refused in the same way.
  with("volumeoverflow", [](nifti_1_header &h) { h.dim[0] = 7; h.dim[4] = h.dim[5] = h.dim[6] = 32767; }, "NIfTI file '%s' has a wrong size");
  // Offsets that are NaN, infinite, negative or 1e30 are a wrong size. The 1e9 below is accepted
  // as an offset and fails only because no data are there.
  with("nanoffset", [](nifti_1_header &h) { h.vox_offset = std::numeric_limits<float>::quiet_NaN(); }, "NIfTI file '%s' has a wrong size");
  with("infoffset", [](nifti_1_header &h) { h.vox_offset = std::numeric_limits<float>::infinity(); }, "NIfTI file '%s' has a wrong size");
  with("negoffset", [](nifti_1_header &h) { h.vox_offset = -4; }, "NIfTI file '%s' has a wrong size");
  with("hugeoffset", [](nifti_1_header &h) { h.vox_offset = 1e30f; }, "NIfTI file '%s' has a wrong size");
  with("farover", [](nifti_1_header &h) { h.vox_offset = 1e9f; }, "Unexpected end of NIfTI file '%s' when reading volume 0");
  // A code the standard does not define gets the message without a name in parentheses.
  with("datatype", [](nifti_1_header &h) { h.datatype = 99; h.bitpix = 32; }, "Header of NIfTI file '%s' defines an unsupported data type");
  // Types the standard defines but the reader refuses are named.
  with("complex64", [](nifti_1_header &h) { h.datatype = 32; h.bitpix = 64; }, "Header of NIfTI file '%s' defines an unsupported data type (complex64)");
  with("complex128", [](nifti_1_header &h) { h.datatype = 1792; h.bitpix = 128; }, "Header of NIfTI file '%s' defines an unsupported data type (complex128)");
  with("rgb24", [](nifti_1_header &h) { h.datatype = 128; h.bitpix = 24; }, "Header of NIfTI file '%s' defines an unsupported data type (RGB24)");
  with("rgba32", [](nifti_1_header &h) { h.datatype = 2304; h.bitpix = 32; }, "Header of NIfTI file '%s' defines an unsupported data type (RGBA32)");
  with("float128", [](nifti_1_header &h) { h.datatype = 1536; h.bitpix = 128; }, "Header of NIfTI file '%s' defines an unsupported data type (float128)");
  with("binary", [](nifti_1_header &h) { h.datatype = 1; h.bitpix = 1; }, "Header of NIfTI file '%s' defines an unsupported data type (binary)");
  // bitpix must match the code: float64 with 32 bits, or float32 with 16 bits below, is a wrong
  // data type.
  with("float64bitpix32", [](nifti_1_header &h) { h.datatype = 64; h.bitpix = 32; }, "Header of NIfTI file '%s' defines a wrong data type");
  // 31 bytes, one short of four float64 voxels, first as a plain file and then as gzip.
  with("float64short", [](nifti_1_header &h) { h.datatype = 64; h.bitpix = 64; }, "Unexpected end of NIfTI file '%s' when reading volume 0", std::string(31, '\0'));
  with("int64shortgz", [](nifti_1_header &h) { h.datatype = 1024; h.bitpix = 64; }, "Unexpected end of NIfTI file '%s' when reading volume 0", std::string(31, '\0'), true);
  // The data type is checked once the data are reached, after the sizes.
  with("datatypebadoffset", [](nifti_1_header &h) { h.datatype = 99; h.bitpix = 32; h.vox_offset = -4; }, "NIfTI file '%s' has a wrong size");
  with("datatypezerosize", [](nifti_1_header &h) { h.datatype = 99; h.bitpix = 32; h.dim[1] = 0; }, "NIfTI file '%s' has a wrong size");
  with("bitpix", [](nifti_1_header &h) { h.bitpix = 16; }, "Header of NIfTI file '%s' defines a wrong data type");
  with("shortdata", [](nifti_1_header &) {}, "Unexpected end of NIfTI file '%s' when reading volume 0", std::string(15, '\0'));
  with("shortgzdata", [](nifti_1_header &) {}, "Unexpected end of NIfTI file '%s' when reading volume 0", std::string(15, '\0'), true);
  // Four volumes of 16 bytes over 40 bytes of data: volumes 0 and 1 are whole, and volume 2,
  // counting from 0, is cut after 8 bytes.
  with("thirdvolume", [](nifti_1_header &h) { h.dim[0] = 4; h.dim[4] = 4; }, "Unexpected end of NIfTI file '%s' when reading volume 2", std::string(40, '\0'));
  with("thirdgzvolume", [](nifti_1_header &h) { h.dim[0] = 4; h.dim[4] = 4; }, "Unexpected end of NIfTI file '%s' when reading volume 2", std::string(40, '\0'), true);
  // All 17 volumes are present, so the refusal comes from the count alone, one more than the 16
  // pointers load offers.
  with("toomany", [](nifti_1_header &h) { h.dim[0] = 4; h.dim[4] = 17; }, "NIfTI file '%s' holds 17 volumes, more than the 16 expected", std::string(16 * 17, '\0'));
  {
    // A gzip stream cut in the middle of its data.
    nifti_1_header h = vt::make_header(64, 64, 4, 1, 16);
    std::vector<double> values = ramp(64 * 64 * 4, 0.5, 1.37);
    vt::write_image(d + "/cut", vt::Form::Gz, h, values);
    std::string bytes = vt::read_file(d + "/cut.nii.gz");
    // Keeps half of the compressed bytes; the header still inflates, but volume 0 cannot complete.
    vt::write_file(d + "/cut.nii.gz", bytes.substr(0, bytes.size() / 2));
    cases.push_back({"cut gzip", d + "/cut.nii.gz", "Unexpected end of NIfTI file '" + d + "/cut.nii.gz' when reading volume 0"});
    // And one whose compressed data are corrupted.
    vt::write_image(d + "/bad", vt::Form::Gz, h, values);
    bytes = vt::read_file(d + "/bad.nii.gz");
    // XOR with 0x5a over 64 bytes in the middle of the compressed data.
    for (size_t i = bytes.size() / 2; i < bytes.size() / 2 + 64; i++) bytes[i] = static_cast<char>(bytes[i] ^ 0x5a);
    vt::write_file(d + "/bad.nii.gz", bytes);
    cases.push_back({"corrupt gzip", d + "/bad.nii.gz", "Unexpected end of NIfTI file '" + d + "/bad.nii.gz' when reading volume 0"});
  }
  {
    // gzip streams of three volumes of 64 × 64 × 4 floats, from the reader's
    // point of view: members, cuts, and checks that do not match.
    const size_t volume = 64 * 64 * 4 * 4;
    nifti_1_header h = vt::make_header(64, 64, 4, 3, 16);
    const std::string image = vt::header_bytes(h, false) + std::string(4, '\0') +
                              vt::data_bytes(h, ramp(64 * 64 * 4 * 3, 0.5, 1.37), false);
    // Volume 1 begins at 352 + 65536, so the split falls 1000 bytes into it; first and second are
    // separate members cut at that point.
    const size_t split = 352 + volume + 1000;  // inside volume 1
    const std::string whole = vt::gzip_with_zlib(image), first = vt::gzip_with_zlib(image.substr(0, split)),
                      second = vt::gzip_with_zlib(image.substr(split));
    // Flips the lowest bit of one byte in a copy.
    auto flipped = [](std::string s, size_t at) {
      s[at] = static_cast<char>(s[at] ^ 1);
      return s;
    };
    // header_member holds only the 348 header bytes, and rest holds the padding and all the data
    // as a second member. with_tail carries 5000 extra bytes after the image inside its one
    // member.
    const std::string header_member = vt::gzip_with_zlib(image.substr(0, 348)), rest = vt::gzip_with_zlib(image.substr(348));
    const std::string with_tail = vt::gzip_with_zlib(image + std::string(5000, 'x'));
    // A member's last 8 bytes are its CRC-32 followed by its length, so size - 8 hits the CRC and
    // size - 1 the length's top byte. Damage found after the last volume's bytes is reported
    // against volume 2, the last one read. Damage in a member that holds only the header is named
    // as damage of the gzip stream.
    struct Stream {
      const char *name;
      std::string bytes;
      const char *message;  // %s: the path
    } streams[] = {
        {"members cut between them", first, "Unexpected end of NIfTI file '%s' when reading volume 1"},
        {"members cut inside the second", first + second.substr(0, second.size() / 4),
         "Unexpected end of NIfTI file '%s' when reading volume 1"},
        {"a wrong CRC", flipped(whole, whole.size() - 8), "Unexpected end of NIfTI file '%s' when reading volume 2"},
        {"a wrong length", flipped(whole, whole.size() - 1), "Unexpected end of NIfTI file '%s' when reading volume 2"},
        {"a wrong CRC in the first of two members", flipped(first, first.size() - 8) + second,
         "Unexpected end of NIfTI file '%s' when reading volume 1"},
        // The member goes on past the last volume: it is read to its end and checked.
        {"a wrong CRC after bytes past the last volume", flipped(with_tail, with_tail.size() - 8),
         "Unexpected end of NIfTI file '%s' when reading volume 2"},
        // A member cut before its trailer, or inside it, has no CRC to vouch
        // for the last volume; nor has one cut after the last volume's bytes.
        {"the last member cut before its trailer", whole.substr(0, whole.size() - 8),
         "Unexpected end of NIfTI file '%s' when reading volume 2"},
        {"the last member cut inside its trailer", whole.substr(0, whole.size() - 3),
         "Unexpected end of NIfTI file '%s' when reading volume 2"},
        {"cut after bytes past the last volume", with_tail.substr(0, with_tail.size() - 8),
         "Unexpected end of NIfTI file '%s' when reading volume 2"},
        {"a flipped bit in the last member, its trailer cut",
         flipped(whole, whole.size() - 40).substr(0, whole.size() - 8),
         "Unexpected end of NIfTI file '%s' when reading volume 2"},
        // Damage of the gzip stream itself, found while reading the header.
        {"a wrong CRC in a member holding only the header", flipped(header_member, header_member.size() - 8) + rest,
         "The compressed stream of NIfTI file '%s' is damaged: a member's CRC or length does not match its data"},
        {"header flags no gzip version defines", [&] {
           std::string s = whole;
           // Byte 3 of a gzip member is its flag byte, and 0x80 is one of the bits gzip reserves.
           s[3] = static_cast<char>(0x80);
           return s;
         }(), "The compressed stream of NIfTI file '%s' is damaged: its gzip header sets flags that gzip does not define"},
        {"a wrong gzip header CRC", vt::with_header_crc(whole, true),
         "The compressed stream of NIfTI file '%s' is damaged: its gzip header's CRC does not match"},
        {"a compression method other than deflate", [&] {
           std::string s = whole;
           // Byte 2 is the compression method, where 8 means deflate.
           s[2] = 7;
           return s;
         }(), "The compressed stream of NIfTI file '%s' is damaged: it is compressed by a method other than deflate"},
        {"cut inside the member holding the header", header_member.substr(0, header_member.size() / 2),
         "The compressed stream of NIfTI file '%s' is damaged: it is cut short inside a gzip member"},
        {"a zero-byte file", "", "The compressed stream of NIfTI file '%s' is damaged: the file is empty"},
        // A sound stream of fewer bytes than a header is not damaged.
        {"a whole member shorter than a header", vt::gzip_with_zlib(image.substr(0, 300)),
         "NIfTI file '%s' has a wrong header size"},
        {"plain bytes cut in volume 2", image.substr(0, image.size() - 10),
         "Unexpected end of NIfTI file '%s' when reading volume 2"},
    };
    // Each stream gets its own numbered file, so no case overwrites another.
    int n = 0;
    for (const Stream &st : streams) {
      const std::string path = d + "/stream" + std::to_string(n++) + ".nii.gz";
      vt::write_file(path, st.bytes);
      std::string text = st.message;
      text.replace(text.find("%s"), 2, path);
      cases.push_back({st.name, path, text});
    }
  }
  {
    // Pairs: messages about the data name the header path followed by /.img.
    nifti_1_header h = vt::make_header(2, 2, 1, 1, 16);
    // Three floats where a 2 × 2 × 1 volume needs four.
    vt::write_image(d + "/pair", vt::Form::Pair, h, {1, 2, 3});
    cases.push_back({"short pair image", d + "/pair", "Unexpected end of NIfTI file '" + d + "/pair.hdr/.img' when reading volume 0"});
    vt::write_image(d + "/lonely", vt::Form::Pair, h, {1, 2, 3, 4});
    // Leaves the header without its image file.
    remove((d + "/lonely.img").c_str());
    cases.push_back({"header without image", d + "/lonely.hdr", "File '" + d + "/lonely.img' not found"});
    // The third of four volumes cut short.
    nifti_1_header four_volumes = vt::make_header(2, 2, 1, 4, 16);
    // Four volumes of four floats need 16; the 10 written leave volume 2 with only two.
    vt::write_image(d + "/pair3", vt::Form::Pair, four_volumes, std::vector<double>(10, 1.0));
    cases.push_back({"pair cut in its third volume", d + "/pair3.hdr", "Unexpected end of NIfTI file '" + d + "/pair3.hdr/.img' when reading volume 2"});
    // A directory where the image file should be: it has no size to check,
    // and reading it gives nothing.
    vt::write_image(d + "/dirpair", vt::Form::Pair, h, {1, 2, 3, 4});
    remove((d + "/dirpair.img").c_str());
    // A directory now sits at the image's path.
    mkdir((d + "/dirpair.img").c_str(), 0755);
    cases.push_back({"a directory as the image file", d + "/dirpair.hdr", "Unexpected end of NIfTI file '" + d + "/dirpair.hdr/.img' when reading volume 0"});
    // The image file is opened before the sizes and the data type are
    // checked: their messages name it, and a missing one is reported first.
    struct PairHeader {
      const char *name, *base;
      void (*change)(nifti_1_header &);
      bool image;
      const char *message;  // %s: the header path
    } headers[] = {
        {"pair with an unsupported data type", "dtpair", [](nifti_1_header &p) { p.datatype = 99; p.bitpix = 32; }, true,
         "Header of NIfTI file '%s/.img' defines an unsupported data type"},
        {"pair with a wrong bitpix", "bppair", [](nifti_1_header &p) { p.bitpix = 16; }, true,
         "Header of NIfTI file '%s/.img' defines a wrong data type"},
        {"pair with a negative size", "negpair", [](nifti_1_header &p) { p.dim[1] = -2; }, true,
         "NIfTI file '%s/.img' has a wrong size"},
        {"unsupported data type without its image file", "dtlonely", [](nifti_1_header &p) { p.datatype = 99; p.bitpix = 32; }, false,
         "File '%s' not found"},
        {"negative size without its image file", "neglonely", [](nifti_1_header &p) { p.dim[1] = -2; }, false,
         "File '%s' not found"},
    };
    for (const PairHeader &p : headers) {
      nifti_1_header ph = h;
      // Each header points to a separate image file whose data start at its first byte.
      memcpy(ph.magic, "ni1", 4);
      ph.vox_offset = 0;
      p.change(ph);
      const std::string base = d + "/" + p.base;
      vt::write_file(base + ".hdr", vt::header_bytes(ph, false));
      // 64 zero bytes, enough for the 2 × 2 × 1 floats, so only the header's change can fail.
      if (p.image) vt::write_file(base + ".img", std::string(64, '\0'));
      std::string text = p.message;
      // With the image present, the message names the header path plus /.img. Without it, the
      // missing .img is named before anything in the header is checked.
      text.replace(text.find("%s"), 2, p.image ? base + ".hdr" : base + ".img");
      cases.push_back({p.name, base + ".hdr", text});
    }
  }
  return cases;
}

// Each refused file loads in a child, which must exit by itself with status 1 and print exactly
// the warning.
TEST(LoadNifti, MalformedFilesEndWithTheirMessage) {
  vt::TempDir dir;
  for (const Malformed &k : malformed_files(dir)) {
    vt::Child c = vt::run_in_child([&k] { load(k.path); });
    // exited is false when a signal ended the child; the signal number is shown.
    EXPECT_TRUE(c.exited) << k.name << " signal " << c.signal;
    EXPECT_EQ(c.status, 1) << k.name;
    EXPECT_EQ(c.out, warning(k.message)) << k.name;
    // Standard error holds the back-trace and nothing a sanitizer reports.
    EXPECT_EQ(c.err.find("Sanitizer"), std::string::npos) << k.name << ": " << c.err;
    EXPECT_EQ(c.err.find("runtime error"), std::string::npos) << k.name << ": " << c.err;
  }
}

TEST(LoadNifti, UncompressedFileTooShortAllocatesNothing) {
  if (vt::kAddressSanitizer)
    GTEST_SKIP() << "an address-space limit cannot be set under AddressSanitizer, whose shadow memory alone exceeds it";
  // Headers claiming 32767 × 32767 × 2 floats over a tiny file must be
  // refused before allocating: under a small address-space limit an
  // allocation would end with "Insufficient memory" instead.
  vt::TempDir dir;
  struct Case {
    const char *name;
    float vox_offset;
  } cases[] = {
      {"data start inside the file", 352.0f},
      {"data start past the end of the file", 4096.0f},
  };
  for (const Case &k : cases) {
    // 32767 × 32767 × 2 is 2,147,352,578 floats, just under 2^31 - 1, so the count itself is
    // accepted. That is about 8.6 GB, over a file holding 64 bytes of data.
    nifti_1_header h = vt::make_header(32767, 32767, 2, 1, 16);
    h.vox_offset = k.vox_offset;
    std::string path = write_raw(dir, "big.nii", h, std::string(64, '\0'));
    vt::Child c = vt::run_in_child([&path] {
      // A 256 MiB address-space limit, far below that allocation. It is set in the child only, so
      // the test process keeps its own limit.
      struct rlimit limit = {256 << 20, 256 << 20};
      setrlimit(RLIMIT_AS, &limit);
      load(path);
    });
    EXPECT_EQ(c.out, warning("Unexpected end of NIfTI file '" + path + "' when reading volume 0")) << k.name;
  }
}

// ---------------------------------------------------------------------------
// The error-returning loader
// ---------------------------------------------------------------------------

// Descriptors this process holds open.
size_t open_descriptors() { return vt::folder_entries("/proc/self/fd").size(); }

// What Zv_load_nifti_one_e returned, with room for `capacity` floats of which
// those past the image must stay untouched.
struct LoadedOne {
  // Stays -1 until the call returns; the tests compare it with the ZV_LOAD_ codes.
  int status = -1;
  nifti_1_header hdr;
  std::vector<float> data;
  std::string why;
};

// A value no image here holds, written into every slot first; a slot that still holds it after a
// load was never written.
constexpr float kUntouched = -12345.5f;

// The default room of 65536 floats fits every image here, the 64 × 64 × 4 one included. why starts
// as "untouched" so a test can see whether a message was written.
LoadedOne load_one(const std::string &path, int capacity = 1 << 16) {
  LoadedOne l;
  l.data.assign(static_cast<size_t>(capacity), kUntouched);
  char why[ZV_TEXT_SIZE] = "untouched";
  l.status = Zv_load_nifti_one_e(path.c_str(), &l.hdr, l.data.data(), capacity, why, sizeof why);
  l.why = why;
  return l;
}

// The error-returning loader over the same forms, orders and types, plus float64 and uint64, now
// with scaling: 6 voxels into room for 10. Worked: int16 -32768 with slope 0.5 and intercept -3
// gives -16384 - 3 = -16387.
TEST(LoadNiftiOneE, EveryFormByteOrderAndDataTypeGivesTheStoredValuesInTheCallersMemory) {
  struct Type {
    short datatype;
    float slope, inter;
    std::vector<double> values;
  } types[] = {
      {2, 1, 0, {0, 1, 127, 128, 254, 255}},
      {4, 0.5f, -3, {-32768, -1, 0, 1, 300, 32767}},
      {8, 1, 0, {-2147483648.0, -16777217, 16777217, 0, 5, 2147483647.0}},
      {16, 2, 1, {-1.5, 0.1, 3.25e-38, 1e30, -0.0, 42}},
      {64, 1, 0, {-1.5, 0.25, 3.25e-38, 1e30, -0.0, 42}},
      {1280, 0.5f, 2, {0, 1, 2, 3, 65536, 4294967296.0}},
  };
  vt::TempDir dir;
  for (vt::Form form : {vt::Form::Gz, vt::Form::Nii, vt::Form::Pair}) {
    for (bool big : {false, true}) {
      for (const Type &t : types) {
        nifti_1_header h = vt::make_header(3, 2, 1, 1, t.datatype);
        h.scl_slope = t.slope;
        h.scl_inter = t.inter;
        std::string name = std::string(form_name(form)) + (big ? "_be_" : "_le_") + std::to_string(t.datatype);
        std::string path = vt::write_image(dir.file(name), form, h, t.values, big);
        SCOPED_TRACE(name);
        // Room for 10 floats, 4 more than the image holds, to catch writes past its 6 voxels.
        LoadedOne l = load_one(path, 10);
        ASSERT_EQ(l.status, ZV_LOAD_OK) << l.why;
        // Success leaves the message buffer as it was.
        EXPECT_EQ(l.why, "untouched");
        for (int i = 0; i < 6; i++) {
          float product = static_cast<float>(t.values[i]) * t.slope;
          // Slope 1 with intercept 0 expects the plain converted value.
          float expected = t.slope == 1 && t.inter == 0 ? static_cast<float>(t.values[i]) : product + t.inter;
          EXPECT_EQ(l.data[i], expected) << i;
        }
        for (int i = 6; i < 10; i++) EXPECT_EQ(l.data[i], kUntouched) << "past the image, " << i;
        // The header the fatal loader gives, bit for bit.
        Loaded fatal = load(path);
        EXPECT_EQ(memcmp(&l.hdr, &fatal.hdr, sizeof l.hdr), 0);
        // Like the fatal loader's, the returned header reports the scaling as applied and the data
        // as float32.
        EXPECT_EQ(l.hdr.scl_slope, 1.0f);
        EXPECT_EQ(l.hdr.datatype, 16);
      }
    }
  }
}

TEST(LoadNiftiOneE, MalformedFilesReturnTheMessageTheFatalLoaderEndsWith) {
  vt::TempDir dir;
  // Counted once before any load; every failed load below must give back the descriptors it
  // opened.
  const size_t descriptors = open_descriptors();
  for (const Malformed &k : malformed_files(dir)) {
    // The fatal one-volume loader in a child gives the reference output. The error-returning
    // loader then runs in this process, and its message wrapped by warning must match that output
    // byte for byte.
    vt::Child fatal = vt::run_in_child([&k] {
      nifti_1_header h;
      int length = 0;
      float *data = nullptr;
      Zv_load_nifti_one_or_die(&h, &length, &data, "%s", k.path.c_str());
    });
    ASSERT_EQ(fatal.status, 1) << k.name;
    LoadedOne l = load_one(k.path);
    EXPECT_NE(l.status, ZV_LOAD_OK) << k.name;
    EXPECT_EQ(warning(l.why), fatal.out) << k.name;
  }
  EXPECT_EQ(open_descriptors(), descriptors) << "descriptors left open by failed loads";
}

TEST(LoadNiftiOneE, EachKindOfFailureHasItsStatus) {
  vt::TempDir dir;
  const std::string d = dir.path();
  nifti_1_header h = vt::make_header(2, 2, 1, 1, 16);
  const std::vector<double> four = {1, 2, 3, 4};
  vt::write_image(d + "/good", vt::Form::Nii, h, four);
  nifti_1_header two = vt::make_header(2, 2, 1, 2, 16);
  vt::write_image(d + "/two", vt::Form::Gz, two, {1, 2, 3, 4, 5, 6, 7, 8});
  nifti_1_header magic = h;
  memcpy(magic.magic, "n+0", 4);
  vt::write_image(d + "/magic", vt::Form::Nii, magic, four);
  nifti_1_header complex = h;
  complex.datatype = 32;
  complex.bitpix = 64;
  // Header, four padding bytes and 32 bytes, enough for four complex64 voxels of 8 bytes each, so
  // only the type is refused.
  vt::write_file(d + "/complex.nii", vt::header_bytes(complex, false) + std::string(4 + 32, '\0'));
  // Half of a gzip image of 16384 floats, cut as in malformed_files.
  vt::write_image(d + "/cut", vt::Form::Gz, vt::make_header(64, 64, 4, 1, 16), ramp(64 * 64 * 4, 0.5, 1.37));
  std::string bytes = vt::read_file(d + "/cut.nii.gz");
  vt::write_file(d + "/cut.nii.gz", bytes.substr(0, bytes.size() / 2));
  vt::write_file(d + "/short.nii", std::string(100, 'x'));
  struct Case {
    const char *name;
    std::string path;
    int capacity;
    int status;
    std::string message;
  } cases[] = {
      {"missing", d + "/none.nii", 4, ZV_LOAD_NOT_FOUND, "File '" + d + "/none.nii' not found"},
      {"nothing to complete", d + "/none", 4, ZV_LOAD_NOT_FOUND,
       "File '" + d + "/none' was not found or is not a NIfTI file (unknown extension)"},
      {"short header", d + "/short.nii", 4, ZV_LOAD_NOT_NIFTI, "NIfTI file '" + d + "/short.nii' has a wrong header size"},
      {"bad magic", d + "/magic.nii", 4, ZV_LOAD_NOT_NIFTI,
       "File '" + d + "/magic.nii' is not a NIfTI file (unknown header type definition)"},
      {"complex data", d + "/complex.nii", 4, ZV_LOAD_UNREADABLE,
       "Header of NIfTI file '" + d + "/complex.nii' defines an unsupported data type (complex64)"},
      {"cut stream", d + "/cut.nii.gz", 1 << 16, ZV_LOAD_DAMAGED,
       "Unexpected end of NIfTI file '" + d + "/cut.nii.gz' when reading volume 0"},
      {"two volumes", d + "/two.nii.gz", 8, ZV_LOAD_NOT_ONE, "'" + d + "/two.nii.gz' does not contain one volume"},
      {"room for three voxels of four", d + "/good.nii", 3, ZV_LOAD_TOO_LARGE,
       "NIfTI file '" + d + "/good.nii' has 4 voxels, more than the 3 there is room for"},
      {"room for exactly four", d + "/good.nii", 4, ZV_LOAD_OK, "untouched"},
  };
  for (const Case &c : cases) {
    LoadedOne l = load_one(c.path, c.capacity);
    EXPECT_EQ(l.status, c.status) << c.name;
    EXPECT_EQ(l.why, c.message) << c.name;
    // Only a too-large image promises untouched memory, so only then is every slot checked; other
    // failures are not checked here.
    if (c.status != ZV_LOAD_OK) {
      // Nothing is written into memory the image would not fit.
      for (int i = 0; i < c.capacity && c.status == ZV_LOAD_TOO_LARGE; i++) EXPECT_EQ(l.data[i], kUntouched) << c.name;
    } else {
      // Room for exactly the four voxels suffices, so the limit is inclusive.
      EXPECT_EQ(std::vector<float>(l.data.begin(), l.data.begin() + 4), (std::vector<float>{1, 2, 3, 4})) << c.name;
    }
  }
}

TEST(LoadNiftiOneE, TheMessageIsCutToItsRoomOrLeftOut) {
  vt::TempDir dir;
  const std::string path = dir.file("none.nii");
  float data[4];
  // Filled with x so that any write past the room given shows.
  char why[12];
  memset(why, 'x', sizeof why);
  // A null header pointer is accepted. With room 8, the message is cut to 7 characters and a
  // terminating zero: "File '" and the first character of the path.
  EXPECT_EQ(Zv_load_nifti_one_e(path.c_str(), nullptr, data, 4, why, 8), ZV_LOAD_NOT_FOUND);
  EXPECT_EQ(std::string(why, 8), std::string("File '/", 7) + '\0');
  EXPECT_EQ(why[8], 'x') << "a byte past the room given was written";
  // A null message buffer, even with room 100, only gives the status.
  EXPECT_EQ(Zv_load_nifti_one_e(path.c_str(), nullptr, data, 4, nullptr, 100), ZV_LOAD_NOT_FOUND);
  // Room 0 writes nothing, so why still begins with the F left by the first call.
  EXPECT_EQ(Zv_load_nifti_one_e(path.c_str(), nullptr, data, 4, why, 0), ZV_LOAD_NOT_FOUND);
  EXPECT_EQ(why[0], 'F') << "room 0 leaves the message out";
}

TEST(LoadNiftiOneE, ThreadsLoadingDifferentImagesAtOnceGetEachTheirOwn) {
  // Each thread loads images of its own, in every form, again and again, and
  // one file that fails; the values come from how each image was written.
  struct Image {
    std::string path;
    std::vector<float> expected;  // empty: the load must fail
  };
  vt::TempDir dir;
  std::vector<Image> images;
  const vt::Form forms[] = {vt::Form::Gz, vt::Form::Nii, vt::Form::Pair};
  // Nine images, where k % 3 picks both the form and the type: gz with float32, .nii with int16,
  // pair with uint8. Odd k are big-endian.
  for (int k = 0; k < 9; k++) {
    // Large enough for the gzip stream to span several members and reads.
    const int nx = 40 + k, ny = 48, nz = 30;
    const short datatype = k % 3 == 0 ? 16 : k % 3 == 1 ? 4 : 2;
    nifti_1_header h = vt::make_header(nx, ny, nz, 1, datatype);
    std::vector<double> values(static_cast<size_t>(nx) * ny * nz);
    // uint8 images cycle through 0 to 255. The others lie in [-100, 100) and are truncated to
    // whole numbers for int16, so every value is exact in its stored type.
    for (size_t i = 0; i < values.size(); i++)
      values[i] = datatype == 2 ? static_cast<double>((i * (k + 3)) % 256) : std::fmod(i * 0.37 + k, 200.0) - 100.0;
    if (datatype == 4)
      for (double &v : values) v = std::trunc(v);
    Image img;
    img.path = vt::write_image(dir.file("image" + std::to_string(k)), forms[k % 3], h, values, k % 2 == 1);
    for (double v : values) img.expected.push_back(static_cast<float>(v));
    images.push_back(img);
  }
  // The first 5000 bytes of image 0, a gzip file, which must fail as damaged.
  vt::write_file(dir.file("broken.nii.gz"), vt::read_file(images[0].path).substr(0, 5000));
  images.push_back({dir.file("broken.nii.gz"), {}});

  // Thread t in round r loads image (t + 3r) mod 10, so thread 2 takes 2, 5, 8, 1, 4, 7. Within
  // one round the eight threads take eight different images, and over six rounds each image is
  // loaded by several threads.
  constexpr int kThreads = 8, kRounds = 6;
  std::vector<std::string> problems(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      // Room for 64 × 48 × 30 floats, above the largest image of 48 × 48 × 30.
      std::vector<float> data(64 * 48 * 30);
      char why[512];
      for (int round = 0; round < kRounds; round++) {
        const Image &img = images[(t + round * 3) % images.size()];
        int status = Zv_load_nifti_one_e(img.path.c_str(), nullptr, data.data(), static_cast<int>(data.size()), why,
                                         sizeof why);
        // An image with no expected values must fail as damaged; the others must load and match
        // element by element.
        bool right = img.expected.empty()
                         ? status == ZV_LOAD_DAMAGED
                         : status == ZV_LOAD_OK && std::equal(img.expected.begin(), img.expected.end(), data.begin());
        // Each thread writes only its own string, so no lock is needed; the strings are read after
        // join.
        if (!right) problems[t] += img.path + " (status " + std::to_string(status) + ") ";
      }
    });
  }
  for (std::thread &th : threads) th.join();
  // An empty string means every round of that thread was right.
  for (int t = 0; t < kThreads; t++) EXPECT_EQ(problems[t], "") << "thread " << t;
}

}  // namespace
