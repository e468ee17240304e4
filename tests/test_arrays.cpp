// Float-array files (raw and zlib-compressed) and packing of volumes under a mask.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support.h"

namespace {

// The written procedure, kept literally as the reference: the in-mask values
// of data in voxel order.
std::vector<float> reference_pack(const std::vector<float> &data, const std::vector<float> &mask) {
  // A voxel is inside when its mask value compares unequal to 0.0f. NaN, infinities and subnormals
  // therefore count as inside, while -0.0f == 0.0f keeps negative zero outside.
  std::vector<float> packed;
  for (size_t i = 0; i < data.size(); i++)
    if (mask[i] != 0.0f) packed.push_back(data[i]);
  return packed;
}

// Packed values are taken in order, one for each inside voxel, so packed must hold at least as
// many values as the mask has inside voxels. Outside voxels stay positive 0.0f.
std::vector<float> reference_unpack(const std::vector<float> &packed, const std::vector<float> &mask) {
  std::vector<float> volume(mask.size(), 0.0f);
  size_t c = 0;
  for (size_t j = 0; j < mask.size(); j++)
    if (mask[j] != 0.0f) volume[j] = packed[c++];
  return volume;
}

// Comparing raw bytes catches what float == would miss: NaN never equals itself, and -0.0f equals
// 0.0f.
std::string bytes_of(const float *values, size_t n) {
  return std::string(reinterpret_cast<const char *>(values), 4 * n);
}

// lstat does not follow links, so the symlink to /dev/full counts as present even though it is not
// a regular file.
bool exists(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// A mask mixing every kind of value: ordinary, 0.0, -0.0, NaN, infinities.
std::vector<float> random_mask(size_t n, unsigned seed, double inside) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> u(0, 1);
  std::vector<float> mask(n);
  // 1e-42f is below the smallest normal float, so it is subnormal; it is still nonzero and must
  // count as inside.
  const float in_values[] = {1.0f, -2.5f, NAN, INFINITY, 1e-42f};
  const float out_values[] = {0.0f, -0.0f};
  for (auto &m : mask) {
    if (u(gen) < inside)
      m = in_values[gen() % 5];
    else
      m = out_values[gen() % 2];
  }
  return mask;
}

// A fixed seed makes the values reproducible. -0.0f and NaN are planted only when n > 3, so the
// smallest cases hold neither.
std::vector<float> random_values(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<float> normal(0, 10);
  std::vector<float> v(n);
  for (auto &x : v) x = normal(gen);
  if (n > 3) {
    v[1] = -0.0f;
    v[2] = NAN;
  }
  return v;
}

// compress2 writes a zlib-wrapped stream whose level-9 header starts with the bytes 0x78 0xda,
// which the compressed-save test checks. The return code is not looked at.
std::string zlib_level9(const std::string &bytes) {
  uLongf size = compressBound(bytes.size());
  std::string out(size, '\0');
  compress2(reinterpret_cast<Bytef *>(&out[0]), &size, reinterpret_cast<const Bytef *>(bytes.data()), bytes.size(),
            9);
  out.resize(size);
  return out;
}

TEST(SaveBinary, MaskedSaveWritesTheInMaskValuesInVoxelOrder) {
  struct Case {
    const char *name;
    size_t n;
    double inside;
  };
  // 40,000 voxels cross the block in which values are gathered before writing.
  const Case cases[] = {{"empty", 0, 0.5},         {"all outside (0.0 and -0.0)", 50, 0},
                        {"all inside", 50, 1},     {"mixed small", 37, 0.4},
                        {"mixed large", 40000, 0.6}, {"sparse large", 70001, 0.01}};
  // Each case gets its own seed, so the data and mask differ from case to case.
  unsigned seed = 1;
  for (const Case &c : cases) {
    vt::TempDir dir;
    std::vector<float> data = random_values(c.n, seed), mask = random_mask(c.n, seed + 100, c.inside);
    seed++;
    std::vector<float> expected = reference_pack(data, mask);
    // The path is a printf-style format followed by its arguments.
    int written = Zv_save_binary(data.data(), mask.data(), static_cast<int>(c.n), "%s/m.bin", dir.path().c_str());
    EXPECT_EQ(written, static_cast<int>(expected.size())) << c.name;
    EXPECT_EQ(vt::read_file(dir.file("m.bin")), bytes_of(expected.data(), expected.size())) << c.name;
  }
}

TEST(SaveBinary, PlainSaveWritesEveryValue) {
  struct Case {
    const char *name;
    int n;
  };
  // A negative count saves nothing and returns 0, yet the file is still expected to exist and to
  // be empty.
  const Case cases[] = {{"negative count", -3}, {"no value", 0}, {"one value", 1}, {"many values", 5000}};
  for (const Case &c : cases) {
    vt::TempDir dir;
    std::vector<float> data = random_values(c.n > 0 ? static_cast<size_t>(c.n) : 0, 7);
    EXPECT_EQ(Zv_save_binary(data.data(), c.n, "%s", dir.file("p.bin").c_str()), c.n > 0 ? c.n : 0) << c.name;
    EXPECT_EQ(vt::read_file(dir.file("p.bin")), bytes_of(data.data(), data.size())) << c.name;
  }
}

TEST(SaveBinaryZ, StreamIsZlibsLevelNineCompressionOfTheRawBytes) {
  vt::TempDir dir;
  struct Case {
    const char *name;
    std::vector<float> data;
  };
  std::vector<float> ramp(5000);
  for (size_t i = 0; i < ramp.size(); i++) ramp[i] = static_cast<float>(i % 17);
  const Case cases[] = {{"three hundred zeros", std::vector<float>(300, 0.0f)}, {"repeating ramp", ramp}};
  for (const Case &c : cases) {
    // The expected bytes come from compress2 at level 9, so the saved file must match that stream
    // exactly, not merely decompress to the same values.
    const std::string expected = zlib_level9(bytes_of(c.data.data(), c.data.size()));
    std::vector<float> data = c.data;
    int length = Zv_save_binary_Z(data.data(), static_cast<int>(data.size()), "%s", dir.file("z.bin").c_str());
    std::string stored = vt::read_file(dir.file("z.bin"));
    EXPECT_EQ(length, static_cast<int>(stored.size())) << c.name;
    EXPECT_EQ(stored.substr(0, 2), "\x78\xda") << c.name;
    EXPECT_EQ(stored, expected) << c.name;
  }
}

TEST(SaveBinaryZ, DataThatWouldNotShrinkIsNotWrittenAtAll) {
  struct Case {
    const char *name;
    std::vector<float> data;
  };
  // Here a zlib stream's 2-byte header and 4-byte Adler-32 alone take 6 bytes. Raw data of 0, 4 or
  // 8 bytes, and normally distributed noise, leave no room to come out shorter.
  const Case cases[] = {{"no value", {}},
                        {"one value", {1.0f}},
                        {"two values", {0.0f, 0.0f}},
                        {"noise", random_values(100, 3)}};
  for (const Case &c : cases) {
    vt::TempDir dir;
    std::vector<float> data = c.data;
    EXPECT_EQ(Zv_save_binary_Z(data.data(), static_cast<int>(data.size()), "%s", dir.file("a").c_str()), -2)
        << c.name;
    EXPECT_FALSE(exists(dir.file("a"))) << c.name;
    // An existing file stays as it was.
    vt::write_file(dir.file("b"), "kept");
    EXPECT_EQ(Zv_save_binary_Z(data.data(), static_cast<int>(data.size()), "%s", dir.file("b").c_str()), -2)
        << c.name;
    EXPECT_EQ(vt::read_file(dir.file("b")), "kept") << c.name;
  }
}

// Every save on a path that cannot be created, on a full device, and on a
// regular file that may not grow beyond 4 KiB: -1, and no partial file left.
TEST(SaveBinary, SavesThatCannotWriteEverythingReturnMinusOneAndLeaveNoPartialFile) {
  vt::TempDir dir;
  // Writing through this link reaches /dev/full, where every write fails with ENOSPC even though
  // the open succeeds.
  ASSERT_EQ(symlink("/dev/full", dir.file("full").c_str()), 0);
  const size_t n = 20000;
  std::vector<float> data(n), mask(n, 1.0f);
  // Random low halves: the stream shrinks to about half, far above 4 KiB.
  std::mt19937 gen(5);
  for (size_t i = 0; i < n; i++) {
    // 0x3f800000 is the bit pattern of 1.0f, so each value lies in [1, 2) and only its low 16
    // mantissa bits vary.
    uint32_t bits = 0x3f800000u | (gen() & 0xffffu);
    memcpy(&data[i], &bits, 4);
  }
  struct Save {
    const char *name;
    std::function<int(const std::string &)> save;
  };
  const Save saves[] = {
      {"masked", [&](const std::string &p) { return Zv_save_binary(data.data(), mask.data(), n, "%s", p.c_str()); }},
      {"plain", [&](const std::string &p) { return Zv_save_binary(data.data(), n, "%s", p.c_str()); }},
      {"compressed", [&](const std::string &p) { return Zv_save_binary_Z(data.data(), n, "%s", p.c_str()); }},
  };
  for (const Save &s : saves) {
    // Opening a file in a folder that does not exist fails before anything is written.
    EXPECT_EQ(s.save(dir.file("no/such/folder")), -1) << s.name;
    EXPECT_EQ(s.save(dir.file("full")), -1) << s.name << " on a full device";
    const std::string limited = dir.file(std::string("limited_") + s.name);
    // The file-size limit is set in a child so that it does not affect later tests in this
    // process; SIGXFSZ is ignored so that the write returns an error instead of killing the child.
    vt::Child child = vt::run_in_child([&] {
      signal(SIGXFSZ, SIG_IGN);
      rlimit limit = {4096, 4096};
      setrlimit(RLIMIT_FSIZE, &limit);
      // The result goes to the child's captured standard output, which the parent compares as
      // text.
      printf("%d", s.save(limited));
    });
    EXPECT_EQ(child.out, "-1") << s.name << " beyond the size limit";
    EXPECT_FALSE(exists(limited)) << s.name;
  }
  EXPECT_TRUE(exists(dir.file("full"))) << "the link to the device is left alone";
}

TEST(LoadBinary, ReadsWholeValuesUpToTheCountAndZeroesTheRest) {
  struct Case {
    const char *name;
    size_t file_bytes;
    int n;
    int expected;
  };
  // For example, a 40-byte file holds 10 floats, so asking for 12 returns 10 and zeroes the last
  // 2. A 9-byte file holds 2 whole floats and one loose byte, which is dropped.
  const Case cases[] = {{"longer file", 40, 4, 4},    {"shorter file", 40, 12, 10},
                        {"piece of a value", 9, 4, 2}, {"empty file", 0, 3, 0},
                        {"no value asked", 40, 0, 0}};
  const std::vector<float> values = {1.5f, -2, NAN, -0.0f, 5, 6, 7, 8, 9, 10};
  for (const Case &c : cases) {
    vt::TempDir dir;
    // A piece of a value uses bytes that are not zero, so a leftover would show.
    std::string bytes = bytes_of(values.data(), values.size()) + "\x11\x22\x33";
    vt::write_file(dir.file("r.bin"), bytes.substr(0, c.file_bytes));
    float *out = nullptr;
    EXPECT_EQ(Zv_load_binary(&out, c.n, "%s", dir.file("r.bin").c_str()), c.expected) << c.name;
    ASSERT_NE(out, nullptr) << c.name;
    EXPECT_EQ(bytes_of(out, static_cast<size_t>(c.expected)), bytes.substr(0, 4u * c.expected)) << c.name;
    // Each value past the count must be exactly +0.0f, since a -0.0f would pass a plain == test.
    for (int i = c.expected; i < c.n; i++) EXPECT_TRUE(out[i] == 0.0f && !std::signbit(out[i])) << c.name << i;
    free(out);
  }
}

TEST(LoadBinary, MissingFileReturnsMinusOneAndLeavesThePointer) {
  vt::TempDir dir;
  float sentinel = 0, *out = &sentinel;
  // A missing file returns -1 before anything is allocated, so out keeps pointing at sentinel.
  EXPECT_EQ(Zv_load_binary(&out, 4, "%s", dir.file("missing").c_str()), -1);
  EXPECT_EQ(out, &sentinel);
}

TEST(LoadBinary, NoMemoryForTheArraysGivesMinusTwo) {
  if (vt::kAddressSanitizer)
    GTEST_SKIP() << "an address-space limit cannot be set under AddressSanitizer, whose shadow memory alone exceeds it";
  // Both loaders asked for 400 million floats (1.6 GB) under an address-space
  // limit of 64 MB above what the child maps: the raw load cannot allocate its
  // array and stores a null pointer; the compressed load cannot allocate its
  // scratch buffer, prints nothing and leaves the caller's array alone. Small
  // loads still work under the same limit.
  vt::TempDir dir;
  const std::vector<float> values = {1, 2, 3, 4};
  const std::string raw = dir.file("r.bin"), compressed = dir.file("r.z");
  vt::write_file(raw, bytes_of(values.data(), values.size()));
  std::vector<float> zeros(300, 0.0f);
  vt::write_file(compressed, zlib_level9(bytes_of(zeros.data(), zeros.size())));
  vt::Child c = vt::run_in_child([&] {
    vt::limit_address_space_to_current_plus(64L << 20);
    const int huge = 400000000;
    float sentinel = 7.0f, *out = &sentinel;
    int r = Zv_load_binary(&out, huge, "%s", raw.c_str());
    printf("raw %d, %s\n", r, out == nullptr ? "null" : out == &sentinel ? "untouched" : "an array");
    out = &sentinel;
    r = Zv_load_binary_Z(&out, huge, "%s", compressed.c_str());
    printf("compressed %d, %s\n", r, out == &sentinel && sentinel == 7.0f ? "untouched" : "changed");
    out = nullptr;
    // Loads after the failed ones show that the child can still allocate and read under the same
    // limit.
    r = Zv_load_binary(&out, 4, "%s", raw.c_str());
    printf("small raw %d\n", r);
    free(out);
    std::vector<float> room(300);
    out = room.data();
    r = Zv_load_binary_Z(&out, 300, "%s", compressed.c_str());
    printf("small compressed %d\n", r);
  });
  EXPECT_TRUE(c.exited) << "signal " << c.signal;
  const std::string length = std::to_string(zlib_level9(bytes_of(zeros.data(), zeros.size())).size());
  // The length line belongs only to the small compressed load, because the huge one fails before
  // printing anything.
  EXPECT_EQ(c.out, "raw -2, null\ncompressed -2, untouched\nsmall raw 4\nloadLength " + length +
                       "\nsmall compressed 300\n");
}

// A file that opens but cannot be read (a folder) is a failure, not an empty
// file: nothing is handed over.
TEST(LoadBinary, ReadErrorReturnsMinusOneAndLeavesThePointer) {
  vt::TempDir dir;
  // fopen of a folder for reading succeeds on Linux, while reading from it fails with EISDIR.
  mkdir(dir.file("folder").c_str(), 0755);
  float sentinel = 0, *out = &sentinel;
  EXPECT_EQ(Zv_load_binary(&out, 4, "%s", dir.file("folder").c_str()), -1);
  EXPECT_EQ(out, &sentinel);
}

// Runs a compressed load in a child; its result goes to standard error so that
// standard output holds exactly what the load printed.
struct LoadZ {
  // result stays INT_MIN when the child printed no separator, for example when it was killed.
  int result;
  std::string out;
  std::vector<float> values;
};
LoadZ load_z(const std::string &path, int n, bool with_array = true) {
  vt::Child c = vt::run_in_child([&] {
    // One extra element keeps the buffer non-null even for n = 0. Its fill value of 42 makes any
    // value the load did not write easy to spot.
    std::vector<float> room(static_cast<size_t>(n > 0 ? n : 0) + 1, 42.0f);
    float *array = room.data();
    // With with_array false, the out argument itself is null, which is the case that returns -3.
    int r = Zv_load_binary_Z(with_array ? &array : nullptr, n, "%s", path.c_str());
    fflush(stdout);
    std::string bytes = bytes_of(room.data(), r > 0 ? static_cast<size_t>(r) : 0);
    // The decimal result contains no '|', so the first bar separates it from the raw float bytes,
    // even if those bytes contain a bar themselves.
    fprintf(stderr, "%d|", r);
    fwrite(bytes.data(), 1, bytes.size(), stderr);
  });
  LoadZ l{INT_MIN, c.out, {}};
  EXPECT_TRUE(c.exited) << "signal " << c.signal;
  size_t bar = c.err.find('|');
  if (bar == std::string::npos) return l;
  l.result = atoi(c.err.substr(0, bar).c_str());
  std::string bytes = c.err.substr(bar + 1);
  l.values.resize(bytes.size() / 4);
  if (!bytes.empty()) memcpy(l.values.data(), bytes.data(), bytes.size());
  return l;
}

TEST(LoadBinaryZ, ReportsLengthThenDecompressesOrNamesTheFailure) {
  vt::TempDir dir;
  std::vector<float> zeros(1000, 0.0f);
  const std::string stream = zlib_level9(bytes_of(zeros.data(), zeros.size()));
  vt::write_file(dir.file("zeros.z"), stream);
  std::string flipped = stream;
  // XOR with 0x5a changes one byte in the middle of the deflate data, so inflate meets invalid
  // data or a wrong Adler-32.
  flipped[flipped.size() / 2] ^= 0x5a;
  vt::write_file(dir.file("flipped.z"), flipped);
  vt::write_file(dir.file("half.z"), stream.substr(0, stream.size() / 2));
  // Dropping the last 3 bytes cuts into the 4-byte Adler-32 at the end of the stream.
  vt::write_file(dir.file("trailer.z"), stream.substr(0, stream.size() - 3));
  vt::write_file(dir.file("garbage.z"), std::string("\x01\x02garbage bytes that are no zlib stream", 40));
  vt::write_file(dir.file("empty.z"), "");
  // A header announcing a preset dictionary that the file does not provide.
  vt::write_file(dir.file("dictionary.z"), std::string("\x78\xbb\x00\x00\x00\x01\x03\x00", 8));
  // Trailing bytes after the stream are cut off when the file exceeds 4·n bytes.
  const std::string len = std::to_string(stream.size());
  struct Case {
    const char *name, *file;
    int n;
    int result;
    std::string out;
  };
  const Case cases[] = {
      {"exact count", "zeros.z", 1000, 1000, "loadLength " + len + "\n"},
      {"room for more", "zeros.z", 1200, 1000, "loadLength " + len + "\n"},
      {"too little room", "zeros.z", 500, -4, "loadLength " + len + "\nZ_BUF_ERROR\n"},
      {"flipped byte", "flipped.z", 1000, -4, "loadLength " + len + "\nZ_DATA_ERROR\n"},
      {"stream cut in half", "half.z", 1000, -4,
       "loadLength " + std::to_string(stream.size() / 2) + "\nZ_DATA_ERROR\n"},
      // Every value arrived, the check sum did not: zlib names it a full buffer.
      {"check sum cut", "trailer.z", 1000, -4,
       "loadLength " + std::to_string(stream.size() - 3) + "\nZ_BUF_ERROR\n"},
      {"not a stream", "garbage.z", 100, -4, "loadLength 40\nZ_DATA_ERROR\n"},
      {"garbage cut at the capacity", "garbage.z", 2, -4, "loadLength 8\nZ_DATA_ERROR\n"},
      {"empty file", "empty.z", 10, -4, "loadLength 0\nZ_DATA_ERROR\n"},
      {"preset dictionary", "dictionary.z", 10, -4, "loadLength 8\nZ_DATA_ERROR\n"},
      {"no value asked", "zeros.z", 0, -4, "loadLength 0\nZ_DATA_ERROR\n"},
      {"missing file", "missing.z", 10, -1, ""},
  };
  for (const Case &c : cases) {
    LoadZ l = load_z(dir.file(c.file), c.n);
    EXPECT_EQ(l.result, c.result) << c.name;
    EXPECT_EQ(l.out, c.out) << c.name;
    // Values are checked only for successful loads; on failure the array's content is not
    // compared.
    if (c.result > 0) EXPECT_EQ(l.values, std::vector<float>(static_cast<size_t>(c.result), 0.0f)) << c.name;
  }
}

TEST(LoadBinaryZ, NoDestinationGivesMinusThreeAfterTheLengthLine) {
  vt::TempDir dir;
  std::vector<float> zeros(300, 0.0f);
  // The file comes from the library's own compressed save, so its size gives the expected length
  // line.
  ASSERT_GT(Zv_save_binary_Z(zeros.data(), 300, "%s", dir.file("z").c_str()), 0);
  const std::string line = "loadLength " + std::to_string(vt::read_file(dir.file("z")).size()) + "\n";
  LoadZ l = load_z(dir.file("z"), 300, false);
  EXPECT_EQ(l.result, -3);
  EXPECT_EQ(l.out, line);
  // Only a missing out is no destination: a null array goes to zlib, which
  // refuses it as a stream error (no line), or, with no room asked for, never
  // writes to it and finds the empty input incomplete.
  struct Case {
    const char *name;
    int n;
    std::string out;
  };
  const Case cases[] = {
      {"null array", 300, line + "-4\n"},
      {"null array without room", 0, "loadLength 0\nZ_DATA_ERROR\n-4\n"},
  };
  for (const Case &k : cases) {
    vt::Child c = vt::run_in_child([&] {
      float *array = nullptr;
      printf("%d\n", Zv_load_binary_Z(&array, k.n, "%s", dir.file("z").c_str()));
    });
    EXPECT_TRUE(c.exited) << k.name;
    EXPECT_EQ(c.out, k.out) << k.name;
  }
}

TEST(LoadBinaryZ, SavedArrayComesBackBitForBit) {
  vt::TempDir dir;
  std::vector<float> data(4000);
  // Every 50th value is NaN, and the others cycle through -3 to 3, so the data compresses and
  // still holds NaN and -0.0f.
  for (size_t i = 0; i < data.size(); i++) data[i] = i % 50 == 0 ? NAN : static_cast<float>(i % 7) - 3.0f;
  data[7] = -0.0f;
  ASSERT_GT(Zv_save_binary_Z(data.data(), 4000, "%s", dir.file("d").c_str()), 0);
  LoadZ l = load_z(dir.file("d"), 4000);
  ASSERT_EQ(l.result, 4000);
  // The comparison is bytewise, so NaN payloads and the sign of zero must survive the round trip.
  EXPECT_EQ(bytes_of(l.values.data(), 4000), bytes_of(data.data(), 4000));
}

TEST(Packing, PackAndUnpackMatchTheWrittenProcedure) {
  struct Case {
    const char *name;
    size_t n;
    double inside;
  };
  const Case cases[] = {{"empty", 0, 0.5},    {"all outside", 64, 0},  {"all inside", 64, 1},
                        {"half", 1001, 0.5},  {"sparse", 5000, 0.02}, {"dense", 5000, 0.97}};
  unsigned seed = 20;
  for (const Case &c : cases) {
    std::vector<float> data = random_values(c.n, seed), mask = random_mask(c.n, seed + 1, c.inside);
    seed += 2;
    std::vector<float> expected = reference_pack(data, mask);

    // The packing call takes an array of volume pointers; here it holds one volume.
    float *volumes[1] = {data.data()}, *packed = nullptr;
    int k = Zv_nifti_to_binary(volumes, static_cast<int>(c.n), mask.data(), &packed);
    ASSERT_EQ(k, static_cast<int>(expected.size())) << c.name;
    ASSERT_NE(packed, nullptr) << c.name;
    EXPECT_EQ(bytes_of(packed, k), bytes_of(expected.data(), expected.size())) << c.name;

    float *volume = nullptr;
    // Unpacking must return the same count k as packing did, for the same mask.
    EXPECT_EQ(Zv_binary_to_nifti(packed, &volume, mask.data(), static_cast<int>(c.n)), k) << c.name;
    ASSERT_NE(volume, nullptr) << c.name;
    std::vector<float> unpacked = reference_unpack(expected, mask);
    // The unpacked volume is compared bytewise with the reference, so outside voxels must be +0.0f
    // and NaN values inside must keep their bits.
    EXPECT_EQ(bytes_of(volume, c.n), bytes_of(unpacked.data(), c.n)) << c.name;
    free(packed);
    free(volume);
  }
}

TEST(Packing, MaskedSaveLoadAndUnpackRestoreTheVolumeInsideTheMask) {
  vt::TempDir dir;
  const int n = 3000;
  std::vector<float> data = random_values(n, 99), mask = random_mask(n, 98, 0.3);
  int k = Zv_save_binary(data.data(), mask.data(), n, "%s", dir.file("v").c_str());
  ASSERT_GT(k, 0);
  float *packed = nullptr, *volume = nullptr;
  // The masked save returned the number of values written, so exactly k values can be loaded back.
  ASSERT_EQ(Zv_load_binary(&packed, k, "%s", dir.file("v").c_str()), k);
  ASSERT_EQ(Zv_binary_to_nifti(packed, &volume, mask.data(), n), k);
  for (int i = 0; i < n; i++) {
    // Outside the mask the volume must be +0.0f; memcmp compares bits, so NaN and -0.0f inside are
    // checked exactly.
    float expected = mask[i] != 0.0f ? data[i] : 0.0f;
    EXPECT_EQ(memcmp(&volume[i], &expected, 4), 0) << "voxel " << i;
  }
  free(packed);
  free(volume);
}

}  // namespace
