// NIfTI-1 writing: the saved stream, the header fields the writer sets, failed
// saves, and volumes built from voxel lists.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <random>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support.h"

namespace {

const char kClosing[] = ".\nThe program will close as this problem could cause fatal errors.\n";
const float kStep2mm[3] = {-2, 2, 2};
const float kOrigin2mm[3] = {90, -126, -72};

// Values whose bit patterns a float-to-float path must keep: signed zeros,
// NaN, infinities and denormals among ordinary numbers.
std::vector<float> awkward_values(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> uniform(-1000.0f, 1000.0f);
  std::vector<float> v(n);
  for (auto &x : v) x = uniform(gen);
  const float unusual[] = {0.0f, -0.0f, NAN, INFINITY, -INFINITY, 1e-40f, -1e-45f, 3.4e38f};
  for (size_t i = 0; i < sizeof unusual / sizeof *unusual && i < n; i++) v[(i * 7919) % n] = unusual[i];
  return v;
}

bool same_bits(const void *a, const void *b, size_t bytes) { return memcmp(a, b, bytes) == 0; }

bool file_exists(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// The header as it sits in the uncompressed stream of a saved file.
nifti_1_header stored_header(const std::string &stream) {
  nifti_1_header h;
  memcpy(&h, stream.data(), sizeof h);
  return h;
}

TEST(SaveNifti, OneStandardVolumeHasHeaderGapAndDataInPlace) {
  vt::TempDir dir;
  nifti_1_header h = vt::make_header(91, 109, 91, 1, 16, kStep2mm, kOrigin2mm);
  const int n = 91 * 109 * 91;
  std::vector<float> volume = awkward_values(n, 1);
  float *data[1] = {volume.data()};
  Zv_save_nifti(h, 0, 0.0f, 1, n, data, "%s", dir.file("out").c_str());

  std::string stream = vt::read_gz(dir.file("out.nii.gz"));
  ASSERT_EQ(stream.size(), 3610868u);
  nifti_1_header saved = stored_header(stream);
  EXPECT_EQ(saved.dim[0], 3);
  EXPECT_EQ(saved.dim[4], 1);
  EXPECT_EQ(saved.vox_offset, 352.0f);
  EXPECT_EQ(std::string(saved.magic, 4), std::string("n+1\0", 4));
  EXPECT_EQ(stream.substr(348, 4), std::string(4, '\0'));
  EXPECT_TRUE(same_bits(stream.data() + 352, volume.data(), 4u * n));
}

TEST(SaveNifti, WriterSetsOnlyItsOwnFieldsInACopyOfTheHeader) {
  struct Case {
    const char *name;
    int volumes;
    short dim0, dim4;
  };
  const Case cases[] = {{"one volume", 1, 3, 1}, {"three volumes", 3, 4, 3}};
  for (const Case &c : cases) {
    vt::TempDir dir;
    nifti_1_header h = vt::make_header(4, 5, 6, 2, 16, kStep2mm, kOrigin2mm);
    // Fields the writer must carry over untouched.
    strcpy(h.descrip, "carried description");
    strcpy(h.intent_name, "carried");
    h.dim[5] = 7;
    h.pixdim[4] = 2.5f;
    h.cal_max = 9.0f;
    h.glmax = 12345;
    h.quatern_b = 0.25f;
    h.srow_x[1] = 0.125f;
    h.xyzt_units = 10;
    const nifti_1_header before = h;
    const int n = 4 * 5 * 6;
    std::vector<std::vector<float>> volumes;
    std::vector<float *> data;
    for (int v = 0; v < c.volumes; v++) volumes.push_back(awkward_values(n, 10u + static_cast<unsigned>(v)));
    for (auto &v : volumes) data.push_back(v.data());
    Zv_save_nifti(h, 22, 1.5f, c.volumes, n, data.data(), "%s/img", dir.path().c_str());

    EXPECT_TRUE(same_bits(&h, &before, sizeof h)) << c.name;
    std::string stream = vt::read_gz(dir.file("img.nii.gz"));
    ASSERT_EQ(stream.size(), 352u + 4u * n * static_cast<size_t>(c.volumes)) << c.name;
    nifti_1_header expected = before;
    expected.dim[0] = c.dim0;
    expected.dim[4] = c.dim4;
    expected.dim[5] = expected.dim[6] = expected.dim[7] = 1;
    expected.intent_code = 22;
    expected.intent_p1 = 1.5f;
    expected.vox_offset = 352;
    memcpy(expected.magic, "n+1", 4);
    nifti_1_header saved = stored_header(stream);
    EXPECT_TRUE(same_bits(&saved, &expected, sizeof saved)) << c.name;
    for (int v = 0; v < c.volumes; v++)
      EXPECT_TRUE(same_bits(stream.data() + 352 + 4 * n * v, volumes[v].data(), 4u * n)) << c.name << " volume " << v;
  }
}

TEST(SaveNifti, HeaderAlwaysDescribesFloatDataOfTheStandardSize) {
  // A header taken from a 16-bit image still describes the floats written.
  vt::TempDir dir;
  nifti_1_header h = vt::make_header(2, 2, 2, 1, 4);
  h.sizeof_hdr = 0;
  std::vector<float> volume(8, 1.5f);
  float *data[1] = {volume.data()};
  Zv_save_nifti(h, 0, 0.0f, 1, 8, data, "%s", dir.file("f.nii.gz").c_str());
  nifti_1_header saved = stored_header(vt::read_gz(dir.file("f.nii.gz")));
  EXPECT_EQ(saved.sizeof_hdr, 348);
  EXPECT_EQ(saved.datatype, 16);
  EXPECT_EQ(saved.bitpix, 32);
}

TEST(SaveNifti, PathGetsTheCompressedEndingUnlessItHasIt) {
  struct Case {
    const char *given, *written;
  };
  const Case cases[] = {
      {"plain", "plain.nii.gz"},         {"single.nii", "single.nii.nii.gz"},
      {"done.nii.gz", "done.nii.gz"},    {"upper.NII.GZ", "upper.NII.GZ.nii.gz"},
      {"per%scent", "per%scent.nii.gz"}, {"half.gz", "half.gz.nii.gz"},
  };
  for (const Case &c : cases) {
    vt::TempDir dir;
    nifti_1_header h = vt::make_header(1, 1, 1);
    float one = 1.0f, *data[1] = {&one};
    Zv_save_nifti(h, 0, 0.0f, 1, 1, data, "%s/%s", dir.path().c_str(), c.given);
    EXPECT_TRUE(file_exists(dir.file(c.written))) << c.given;
    EXPECT_EQ(vt::read_gz(dir.file(c.written)).size(), 356u) << c.given;
  }
}

TEST(SaveNifti, StreamIsIndependentGzipMembersOf128KiB) {
  // The header with its four zero bytes is a member of its own; each volume of
  // 3,610,516 bytes is cut into 27 members of 131,072 bytes and one of 71,572.
  // A volume of zeros shrinks to almost nothing, noise hardly at all.
  vt::TempDir dir;
  nifti_1_header h = vt::make_header(91, 109, 91, 2, 16, kStep2mm, kOrigin2mm);
  const int n = 91 * 109 * 91;
  std::vector<float> zeros(n, 0.0f), noise = awkward_values(n, 4);
  float *data[2] = {zeros.data(), noise.data()};
  Zv_save_nifti(h, 0, 0.0f, 2, n, data, "%s", dir.file("z").c_str());
  const std::string file = vt::read_file(dir.file("z.nii.gz"));
  ASSERT_GE(file.size(), 10u);
  EXPECT_EQ(file.substr(0, 4), std::string("\x1f\x8b\x08\0", 4)) << "gzip, deflate, no name or other field";

  const std::vector<std::string> members = vt::gzip_members(file);
  std::vector<size_t> sizes = {352};
  for (int v = 0; v < 2; v++) {
    sizes.insert(sizes.end(), 27, 131072);
    sizes.push_back(71572);
  }
  ASSERT_EQ(members.size(), sizes.size());
  std::string stream;
  for (size_t m = 0; m < members.size(); m++) {
    EXPECT_EQ(members[m].size(), sizes[m]) << "member " << m;
    stream += members[m];
  }
  ASSERT_EQ(stream.size(), 352u + 8u * n);
  EXPECT_TRUE(same_bits(stream.data() + 352, zeros.data(), 4u * n));
  EXPECT_TRUE(same_bits(stream.data() + 352 + 4 * n, noise.data(), 4u * n));
  // The zeros take less than 2% of a volume; the noise more than half of one.
  EXPECT_LT(file.size(), 4u * n + 4u * n / 50);
  EXPECT_GT(file.size(), 4u * n / 2);
}

// The threaded writer gives Zv_save_nifti's bytes for any number of threads.
TEST(SaveNifti, ThreadedWriterGivesTheSameMembersForAnyThreadCount) {
  vt::TempDir dir;
  nifti_1_header h = vt::make_header(91, 109, 91, 2, 16, kStep2mm, kOrigin2mm);
  const int n = 91 * 109 * 91;
  std::vector<float> zeros(n, 0.0f), noise = awkward_values(n, 5);
  for (int i = n / 3; i < n / 2; i++) zeros[i] = static_cast<float>(i % 97);
  float *data[2] = {zeros.data(), noise.data()};
  Zv_save_nifti(h, 22, 0.5f, 2, n, data, "%s", dir.file("single").c_str());
  // The same members holding the same bytes (their encoding may vary with
  // where ISA-L's stream lies in memory).
  const std::vector<std::string> reference = vt::gzip_members(vt::read_file(dir.file("single.nii.gz")));
  ASSERT_EQ(reference.size(), 1u + 2 * ((n * 4u + (128u << 10) - 1) / (128u << 10)));
  for (int threads : {0, 1, 2, 3, 8, 64}) {
    const std::string name = "t" + std::to_string(threads);
    Zv_save_nifti_threads(threads, h, 22, 0.5f, 2, n, data, "%s", dir.file(name).c_str());
    EXPECT_TRUE(vt::gzip_members(vt::read_file(dir.file(name + ".nii.gz"))) == reference) << threads << " threads";
  }
}

TEST(SaveNifti, LoadSaveLoadKeepsFloatsAndGrid) {
  struct Case {
    const char *name;
    vt::Form form;
    short datatype;
    float slope, inter;
    bool big_endian;
    int volumes;
  };
  const Case cases[] = {
      {"float gz", vt::Form::Gz, 16, 1, 0, false, 1},
      {"int16 scaled big-endian pair", vt::Form::Pair, 4, 0.5f, -3, true, 2},
      {"uint8 nii four volumes", vt::Form::Nii, 2, 1, 0, false, 4},
  };
  for (const Case &c : cases) {
    vt::TempDir dir;
    const float step[3] = {-1.5f, 2.5f, 3}, origin[3] = {40.25f, -60, -20};
    nifti_1_header h = vt::make_header(6, 5, 4, c.volumes, c.datatype, step, origin);
    h.scl_slope = c.slope;
    h.scl_inter = c.inter;
    std::vector<double> values(6 * 5 * 4 * static_cast<size_t>(c.volumes));
    for (size_t i = 0; i < values.size(); i++) values[i] = c.datatype == 16 ? (i * 0.37) - 20 : (i * 7) % 200;
    std::string first = vt::write_image(dir.file("first"), c.form, h, values, c.big_endian);

    nifti_1_header h1, h2;
    int vols1 = 0, len1 = 0, vols2 = 0, len2 = 0;
    float *d1[8], *d2[8];
    Zv_load_nifti(&h1, &vols1, &len1, d1, "%s", first.c_str());
    Zv_save_nifti(h1, 0, 0.0f, vols1, len1, d1, "%s", dir.file("second").c_str());
    EXPECT_EQ(Zv_load_nifti(&h2, &vols2, &len2, d2, "%s", dir.file("second").c_str()), 1) << c.name;
    ASSERT_EQ(vols2, c.volumes) << c.name;
    ASSERT_EQ(len2, len1) << c.name;
    for (int v = 0; v < vols2; v++) {
      EXPECT_TRUE(same_bits(d1[v], d2[v], 4u * len1)) << c.name << " volume " << v;
      free(d1[v]);
      free(d2[v]);
    }
    EXPECT_TRUE(same_bits(h1.dim + 1, h2.dim + 1, 3 * sizeof(short))) << c.name;
    EXPECT_TRUE(same_bits(h1.srow_x, h2.srow_x, 4 * sizeof(float))) << c.name;
    EXPECT_TRUE(same_bits(h1.srow_y, h2.srow_y, 4 * sizeof(float))) << c.name;
    EXPECT_TRUE(same_bits(h1.srow_z, h2.srow_z, 4 * sizeof(float))) << c.name;
    EXPECT_TRUE(same_bits(h1.pixdim, h2.pixdim, sizeof h1.pixdim)) << c.name;
  }
}

// Fatal paths run in a child; each case names the file to save and what the
// child must leave on standard output and in the folder. A failed save leaves
// the image that was there before byte for byte, and where there was none, no
// partial image and no temporary file.
TEST(SaveNifti, FailedSavesEndWithTheirMessageAndKeepTheFormerImage) {
  vt::TempDir dir;
  ASSERT_EQ(symlink("/dev/full", dir.file("full.nii.gz").c_str()), 0);
  const std::string full = dir.file("full.nii.gz"), limited_small = dir.file("small.nii.gz"),
                    limited_large = dir.file("large.nii.gz"), former = dir.file("former.nii.gz"),
                    missing = dir.file("no/such/folder.nii.gz");
  const std::string former_bytes = vt::gzip_with_zlib("an image saved earlier");
  struct Case {
    const char *name;
    std::string path;
    bool former_image;  // an image is there before the save
    int side;           // the image is side³ voxels of noise
    long size_limit;    // largest file the child may write, 0 for none
    std::string message;
  };
  const std::string no_space = strerror(ENOSPC), too_large = strerror(EFBIG), no_folder = strerror(ENOENT);
  const Case cases[] = {
      {"full device", full, false, 8, 0, "Compressed file '" + full + "' could not be written (" + no_space + ")"},
      {"limit hit while closing", limited_small, false, 10, 1024,
       "Compressed file '" + limited_small + "' could not be written (" + too_large + ")"},
      {"limit hit while writing", limited_large, false, 80, 4096,
       "Compressed file '" + limited_large + "' could not be written (" + too_large + ")"},
      {"limit hit while writing over a former image", former, true, 80, 4096,
       "Compressed file '" + former + "' could not be written (" + too_large + ")"},
      {"missing folder", missing, false, 2, 0, "Compressed file '" + missing + "' not writable (" + no_folder + ")"},
  };
  for (const Case &c : cases) {
    if (c.former_image) vt::write_file(c.path, former_bytes);
    nifti_1_header h = vt::make_header(c.side, c.side, c.side);
    std::vector<float> volume = awkward_values(static_cast<size_t>(c.side) * c.side * c.side, 3);
    vt::Child child = vt::run_in_child([&] {
      if (c.size_limit > 0) {
        signal(SIGXFSZ, SIG_IGN);
        rlimit limit = {static_cast<rlim_t>(c.size_limit), static_cast<rlim_t>(c.size_limit)};
        setrlimit(RLIMIT_FSIZE, &limit);
      }
      float *data[1] = {volume.data()};
      Zv_save_nifti(h, 0, 0.0f, 1, static_cast<int>(volume.size()), data, "%s", c.path.c_str());
    });
    EXPECT_TRUE(child.exited) << c.name;
    EXPECT_EQ(child.status, 1) << c.name;
    EXPECT_EQ(child.out, "\n\nWARNING: " + c.message + kClosing) << c.name;
    if (c.former_image) EXPECT_EQ(vt::read_file(c.path), former_bytes) << c.name;
  }
  // The link to the device stays, the former image is kept, and nothing
  // else is left: no partial image, no temporary file.
  EXPECT_EQ(vt::folder_entries(dir.path()), (std::vector<std::string>{"former.nii.gz", "full.nii.gz"}));
}

TEST(SaveNifti, VolumesThatDoNotMatchTheHeaderAreRefusedBeforeAnythingIsCreated) {
  vt::TempDir dir;
  struct Case {
    const char *name;
    int volumes, length;
    std::string message;
  };
  const std::string path = dir.file("bad.nii.gz");
  const Case cases[] = {
      {"short volume", 1, 23, "Cannot save '" + path + "': 23 voxels per volume for a grid of 24"},
      {"too many volumes", 40000, 24, "Cannot save '" + path + "': 40000 volumes, at most 32767 fit in the header"},
      // A header always promises at least one volume: there would be none to read.
      {"no volume", 0, 24, "Cannot save '" + path + "': 0 volumes, at least one is needed"},
      {"a negative count", -2, 24, "Cannot save '" + path + "': -2 volumes, at least one is needed"},
  };
  for (const Case &c : cases) {
    vt::Child child = vt::run_in_child([&] {
      nifti_1_header h = vt::make_header(2, 3, 4);
      std::vector<float> volume(24, 0.0f);
      std::vector<float *> data(static_cast<size_t>(c.volumes > 0 ? c.volumes : 1), volume.data());
      Zv_save_nifti(h, 0, 0.0f, c.volumes, c.length, data.data(), "%s", path.c_str());
    });
    EXPECT_EQ(child.status, 1) << c.name;
    EXPECT_EQ(child.out, "\n\nWARNING: " + c.message + kClosing) << c.name;
    EXPECT_FALSE(file_exists(path)) << c.name;
  }
}

TEST(NiftiFromVoxels, PointsLandOnTheirGridPositionsLaterOnesWinning) {
  short imgdim[3] = {91, 109, 91};
  float pixdim[3] = {-2, 2, 2}, nifti0[3] = {90, -126, -72};
  const int n = 91 * 109 * 91;
  // Indexes derived by hand: (0, 0, 0) is position (45, 63, 36), index
  // 45 + 91 × (63 + 109 × 36) = 362,862; the origin corner is index 0; the
  // opposite corner (-90, 90, 108) is the last index.
  // The last three lie off the grid along one axis only, at positions x 95,
  // x -1 and y 109, whose linear indexes 362,912, 362,816 and 367,048 fall
  // inside the volume, on other voxels.
  voxel points[] = {{0, 0, 0},    {90, -126, -72}, {-90, 90, 108}, {0, 0, 0},  {1, 1, 1},   {-100, 90, 108},
                    {0, 0, 200}, {0, 0, -80},     {-100, 0, 0},   {92, 0, 0}, {0, 92, 0}};
  float values[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  float *volume = nullptr;
  Zv_nifti_from_voxels(&volume, 11, points, values, imgdim, pixdim, nifti0);
  ASSERT_NE(volume, nullptr);
  // (1, 1, 1) gives (89 / 2, 127 / 2, 73 / 2) = (44.5, 63.5, 36.5), truncated
  // to position (44, 63, 36), next to the centre's.
  const int at_centre = 362862, at_one = 44 + 91 * (63 + 109 * 36);
  EXPECT_EQ(volume[at_centre], 4.0f) << "the later of two points on one position wins";
  EXPECT_EQ(volume[0], 2.0f);
  EXPECT_EQ(volume[n - 1], 3.0f);
  EXPECT_EQ(volume[at_one], 5.0f);
  for (int wrapped : {362912, 362816, 367048}) EXPECT_EQ(volume[wrapped], 0.0f) << wrapped;
  int non_zero = 0;
  for (int i = 0; i < n; i++) non_zero += volume[i] != 0.0f;
  EXPECT_EQ(non_zero, 4) << "points off the grid are skipped";
  free(volume);
}

TEST(NiftiFromVoxels, GridsBeyondOneVolumeAreFatalNotWrapped) {
  // 2048 × 2048 × 1024 voxels are 2^32: in 32 bits the count would wrap to 0
  // and hand back an empty volume for the whole grid.
  struct Case {
    const char *name;
    short imgdim[3];
    const char *message;
  };
  const Case cases[] = {
      {"count wrapping to zero", {2048, 2048, 1024}, "A grid of 4294967296 voxels does not fit in one volume"},
      {"count wrapping negative", {1300, 1300, 1300}, "A grid of 2197000000 voxels does not fit in one volume"},
  };
  for (const Case &c : cases) {
    vt::Child child = vt::run_in_child([&] {
      short imgdim[3] = {c.imgdim[0], c.imgdim[1], c.imgdim[2]};
      float pixdim[3] = {1, 1, 1}, nifti0[3] = {0, 0, 0};
      float *volume = nullptr;
      Zv_nifti_from_voxels(&volume, 0, nullptr, nullptr, imgdim, pixdim, nifti0);
    });
    EXPECT_EQ(child.status, 1) << c.name;
    EXPECT_EQ(child.out, std::string("\n\nWARNING: ") + c.message + kClosing) << c.name;
  }
}

TEST(NiftiFromVoxels, NoPointsGiveAnAllZeroVolume) {
  short imgdim[3] = {4, 5, 6};
  float pixdim[3] = {1, 1, 1}, nifti0[3] = {0, 0, 0};
  float *volume = nullptr;
  Zv_nifti_from_voxels(&volume, 0, nullptr, nullptr, imgdim, pixdim, nifti0);
  ASSERT_NE(volume, nullptr);
  for (int i = 0; i < 120; i++) EXPECT_EQ(volume[i], 0.0f) << i;
  free(volume);
}

}  // namespace
