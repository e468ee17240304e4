// The gzip stream layer of .nii.gz images: reading what zlib's gzread reads,
// with every fault a stream can hold, moving within a stream, and the members
// the parallel writer produces.
#include <gtest/gtest.h>

#include <cerrno>
#include <cpuid.h>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sys/resource.h>
#include <zlib.h>

#include "../vovId/vovId_private.h"
#include "support.h"

namespace {

std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char &c : s) c = static_cast<char>(gen() & 0xFF);
  return s;
}

// An image as a statistic map looks: a header, then volumes holding a smooth
// pattern with noise inside an ellipsoid "brain" and zeros outside.
std::string realistic_image(int nx, int ny, int nz, int volumes, unsigned seed) {
  nifti_1_header h = vt::make_header(nx, ny, nz, volumes);
  std::string bytes = vt::header_bytes(h, false) + std::string(4, '\0');
  std::mt19937 gen(seed);
  std::normal_distribution<float> noise(0.0f, 1.0f);
  std::vector<float> volume(static_cast<size_t>(nx) * ny * nz);
  for (int v = 0; v < volumes; v++) {
    size_t i = 0;
    for (int z = 0; z < nz; z++)
      for (int y = 0; y < ny; y++)
        for (int x = 0; x < nx; x++, i++) {
          double dx = (x - nx / 2.0) / (0.4 * nx), dy = (y - ny / 2.0) / (0.45 * ny), dz = (z - nz / 2.0) / (0.4 * nz);
          bool inside = dx * dx + dy * dy + dz * dz < 1.0;
          float signal = 3.0f * std::sin(0.001f * static_cast<float>(i) + static_cast<float>(v));
          volume[i] = inside ? signal + noise(gen) : 0.0f;
        }
    bytes.append(reinterpret_cast<const char *>(volume.data()), volume.size() * sizeof(float));
  }
  return bytes;
}

// Everything the layer delivers, read in pieces until one comes short.
std::string layer_read(const std::string &path, int64_t piece) {
  innerZv_gzip_reader *in = innerZv_gzip_open(path.c_str());
  if (in == nullptr) return "(not opened)";
  std::string out, buffer(static_cast<size_t>(piece), '\0');
  int64_t got;
  do {
    got = innerZv_gzip_read(in, &buffer[0], piece);
    out.append(buffer, 0, static_cast<size_t>(got));
  } while (got == piece);
  innerZv_gzip_close(in);
  return out;
}

// Everything zlib's gzread delivers, in pieces, until it reports the end or a
// fault.
std::string zlib_read(const std::string &path, unsigned piece) {
  gzFile f = gzopen(path.c_str(), "rb");
  std::string out, buffer(piece, '\0');
  int got;
  while ((got = gzread(f, &buffer[0], piece)) > 0) out.append(buffer, 0, static_cast<size_t>(got));
  gzclose(f);
  return out;
}

std::string with_byte_flipped(std::string s, size_t at) {
  s[at] = static_cast<char>(s[at] ^ 0x01);
  return s;
}

// Realistic and random payloads, each larger than ISA-L's own output buffer,
// so that reads straight into the caller's memory and through ISA-L's buffer
// both happen.
const std::string &realistic() {
  static const std::string bytes = realistic_image(40, 48, 40, 3, 7);
  return bytes;
}
const std::string &noise() {
  static const std::string bytes = random_bytes(300000, 11);
  return bytes;
}

// The register states the processor holds as in use (XGETBV with ECX = 1),
// or -1 where it cannot tell.
long long register_states_in_use() {
  unsigned a, b, c, d;
  if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & bit_OSXSAVE)) return -1;
  if (!__get_cpuid_count(0xD, 1, &a, &b, &c, &d) || !(a & (1u << 2))) return -1;
  unsigned low, high;
  asm volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(1));
  return (static_cast<long long>(high) << 32) | low;
}

// The upper halves of the vector registers 0 to 15 (their YMM half and ZMM
// half): while they are in use, SSE code pays a penalty.
constexpr long long kUpperHalves = (1 << 2) | (1 << 6);

TEST(GzipLayer, LeavesTheUpperHalvesOfTheVectorRegistersClear) {
  if (register_states_in_use() < 0) GTEST_SKIP() << "the processor does not say which register states are in use";
  const innerZv_gzip_span spans[] = {{realistic().data(), static_cast<int64_t>(realistic().size())}};
  vt::TempDir dir;
  const std::string path = dir.file("image.gz");
  // One thread: the compression runs on this one.
  const int saved = innerZv_gzip_save(path.c_str(), spans, 1, 1);
  const long long after_save = register_states_in_use();
  ASSERT_EQ(saved, 0);
  EXPECT_EQ(after_save & kUpperHalves, 0) << std::hex << after_save;

  innerZv_gzip_reader *in = innerZv_gzip_open(path.c_str());
  ASSERT_NE(in, nullptr);
  std::string back(realistic().size(), '\0');
  const int64_t got = innerZv_gzip_read(in, &back[0], static_cast<int64_t>(back.size()));
  const long long after_read = register_states_in_use();
  innerZv_gzip_close(in);
  ASSERT_EQ(got, static_cast<int64_t>(back.size()));
  EXPECT_TRUE(back == realistic());
  EXPECT_EQ(after_read & kUpperHalves, 0) << std::hex << after_read;
}

TEST(GzipReader, DeliversWhatGzreadDeliversAndStopsAtEveryFault) {
  const std::string &p = realistic();
  const size_t split = 352 + 40 * 48 * 40 * 4 + 1001;  // inside the second volume
  const std::string first = vt::gzip_with_zlib(p.substr(0, split)), second = vt::gzip_with_zlib(p.substr(split));
  std::string many;
  for (size_t at = 0; at < p.size(); at += 100000) many += vt::gzip_with_zlib(p.substr(at, 100000), 1);
  const std::string whole = vt::gzip_with_zlib(p);
  // Bytes the layer delivers: all of the payload; fewer (its beginning); not
  // the payload (a corrupt stream may decode to other bytes before the fault
  // is found: at the latest by the member's CRC); or an exact count.
  constexpr int64_t kAll = -1, kFewer = -2, kNotThePayload = -3;
  struct Case {
    const char *name;
    std::string file;
    std::string payload;  // what a clean read delivers
    int64_t delivered;
  };
  const Case cases[] = {
      {"one member", whole, p, kAll},
      {"two members split inside a volume", first + second, p, kAll},
      {"a member per 100,000 bytes", many, p, kAll},
      {"an empty member between two", first + vt::gzip_with_zlib("") + second, p, kAll},
      {"zlib at level 9 with run-length encoding", vt::gzip_with_zlib(p, 9, Z_RLE), p, kAll},
      {"stored blocks of random bytes", vt::gzip_with_zlib(noise(), 0), noise(), kAll},
      {"Huffman-coded random bytes", vt::gzip_with_zlib(noise(), 1, Z_HUFFMAN_ONLY), noise(), kAll},
      {"garbage after the last member is ignored", whole + "garbage", p, kAll},
      {"zeros after the last member are ignored", whole + std::string(64, '\0'), p, kAll},
      {"a lone magic byte after the last member is ignored", whole + "\x1f", p, kAll},
      {"a member cut inside its trailer still delivers its data", whole.substr(0, whole.size() - 4), p, kAll},
      {"plain bytes are read as they are", p, p, kAll},
      {"a file of one byte is read as it is", "\x1f", "\x1f", kAll},
      {"a zero-byte file delivers nothing", "", "", kAll},
      {"cut inside the only member", whole.substr(0, whole.size() / 2), p, kFewer},
      {"cut between two members", first, p, static_cast<int64_t>(split)},
      {"cut inside the second member", first + second.substr(0, second.size() / 2), p, kFewer},
      {"wrong CRC: the last byte is withheld", with_byte_flipped(whole, whole.size() - 8), p,
       static_cast<int64_t>(p.size()) - 1},
      {"wrong length: the last byte is withheld", with_byte_flipped(whole, whole.size() - 1), p,
       static_cast<int64_t>(p.size()) - 1},
      {"wrong CRC in the first of two members", with_byte_flipped(first, first.size() - 8) + second, p,
       static_cast<int64_t>(split) - 1},
      {"garbage between two members ends the stream", first + "junk" + second, p, static_cast<int64_t>(split)},
      {"header flags no format defines", [&] {
         std::string s = whole;
         s[3] = static_cast<char>(0x20);
         return s;
       }(), p, 0},
      {"corrupt compressed data", [&] {
         std::string s = whole;
         for (size_t i = s.size() / 2; i < s.size() / 2 + 64; i++) s[i] = static_cast<char>(s[i] ^ 0x5a);
         return s;
       }(), p, kNotThePayload},
  };
  vt::TempDir dir;
  const std::string path = dir.file("s.nii.gz");
  for (const Case &c : cases) {
    vt::write_file(path, c.file);
    for (int64_t piece : {int64_t{348}, int64_t{65536}, static_cast<int64_t>(p.size())}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      const std::string ours = layer_read(path, piece), zlib = zlib_read(path, static_cast<unsigned>(piece));
      // Where both deliver, they deliver the same bytes.
      size_t common = std::min(ours.size(), zlib.size());
      EXPECT_TRUE(ours.substr(0, common) == zlib.substr(0, common)) << "the layer and gzread differ";
      if (c.delivered == kNotThePayload) {
        EXPECT_FALSE(ours == c.payload);
        EXPECT_FALSE(zlib == c.payload) << "gzread does not deliver the payload either";
        continue;
      }
      // Otherwise what arrives is the payload's beginning.
      ASSERT_LE(ours.size(), c.payload.size());
      EXPECT_TRUE(ours == c.payload.substr(0, ours.size())) << "the delivered bytes differ from the payload";
      if (c.delivered == kAll) {
        EXPECT_EQ(ours.size(), c.payload.size());
        EXPECT_EQ(zlib.size(), c.payload.size()) << "gzread reads the whole payload too";
      } else if (c.delivered == kFewer) {
        EXPECT_LT(ours.size(), c.payload.size());
        EXPECT_LT(zlib.size(), c.payload.size()) << "gzread stops short too";
      } else {
        EXPECT_EQ(static_cast<int64_t>(ours.size()), c.delivered);
        EXPECT_LT(zlib.size(), c.payload.size()) << "gzread stops short too";
      }
    }
  }
}

TEST(GzipReader, SaysWhatIsDamagedOnceTheStreamEnds) {
  const std::string &p = realistic();
  const std::string whole = vt::gzip_with_zlib(p), first = vt::gzip_with_zlib(p.substr(0, 1000));
  auto changed = [&whole](size_t at, char to) {
    std::string s = whole;
    s[at] = to;
    return s;
  };
  const char *const kCrc = "a member's CRC or length does not match its data";
  const char *const kCut = "it is cut short inside a gzip member";
  struct Case {
    const char *name;
    std::string file;
    const char *damage;  // null: none
  } cases[] = {
      {"a sound member", whole, nullptr},
      {"a sound member with its header CRC", vt::with_header_crc(whole, false), nullptr},
      {"garbage after the last member", whole + "garbage", nullptr},
      {"a complete member, then nothing", first, nullptr},
      {"plain bytes", p, nullptr},
      {"a zero-byte file", "", "the file is empty"},
      {"a wrong CRC", with_byte_flipped(whole, whole.size() - 8), kCrc},
      {"a wrong length", with_byte_flipped(whole, whole.size() - 1), kCrc},
      {"cut before the trailer", whole.substr(0, whole.size() - 8), kCut},
      {"cut inside the trailer", whole.substr(0, whole.size() - 5), kCut},
      {"cut in the middle", whole.substr(0, whole.size() / 2), kCut},
      {"cut inside the gzip header", whole.substr(0, 6), kCut},
      {"cut inside a second member's header", whole + whole.substr(0, 5), kCut},
      {"a wrong header CRC", vt::with_header_crc(whole, true), "its gzip header's CRC does not match"},
      {"reserved header flags", changed(3, static_cast<char>(0x40)),
       "its gzip header sets flags that gzip does not define"},
      {"compression method 7", changed(2, 7), "it is compressed by a method other than deflate"},
      {"an invalid block type", changed(10, static_cast<char>(0x07)), "its compressed data are invalid"},
  };
  vt::TempDir dir;
  for (const Case &c : cases) {
    vt::write_file(dir.file("d.gz"), c.file);
    innerZv_gzip_reader *in = innerZv_gzip_open(dir.file("d.gz").c_str());
    ASSERT_NE(in, nullptr) << c.name;
    std::string buffer(p.size() + 100, '\0');
    innerZv_gzip_read(in, &buffer[0], static_cast<int64_t>(buffer.size()));
    const char *damage = innerZv_gzip_damage(in);
    EXPECT_STREQ(damage, c.damage) << c.name;
    // A stream found damaged is not finished soundly (an empty file has no
    // member to finish).
    EXPECT_EQ(innerZv_gzip_finish(in), damage == nullptr || c.file.empty()) << c.name;
    innerZv_gzip_close(in);
  }
}

TEST(GzipReader, WrongCrcIsFoundWhenTheMembersLastByteIsAskedFor) {
  // A read that ends just before a member's last byte is whole; the byte
  // itself never arrives, nor anything after it.
  const std::string &p = realistic();
  std::string bad = with_byte_flipped(vt::gzip_with_zlib(p), vt::gzip_with_zlib(p).size() - 8);
  vt::TempDir dir;
  vt::write_file(dir.file("bad.gz"), bad + vt::gzip_with_zlib("more"));
  innerZv_gzip_reader *in = innerZv_gzip_open(dir.file("bad.gz").c_str());
  ASSERT_NE(in, nullptr);
  std::string buffer(p.size(), '\0');
  EXPECT_EQ(innerZv_gzip_read(in, &buffer[0], static_cast<int64_t>(p.size()) - 1), static_cast<int64_t>(p.size()) - 1);
  EXPECT_EQ(buffer.substr(0, p.size() - 1), p.substr(0, p.size() - 1));
  EXPECT_EQ(innerZv_gzip_read(in, &buffer[0], 1), 0);
  EXPECT_EQ(innerZv_gzip_read(in, &buffer[0], 4), 0);
  innerZv_gzip_close(in);
}

TEST(GzipReader, FinishingReadsOnToTheEndOfTheMemberAndChecksIt) {
  // Data follow the bytes read inside the member, as bytes after a NIfTI
  // file's last volume do; gzread never reaches the member's end there.
  const std::string &p = realistic();
  const std::string tail = random_bytes(50000, 4), member = vt::gzip_with_zlib(p + tail);
  struct Case {
    const char *name;
    std::string file;
    bool sound;
  } cases[] = {
      {"a sound member", member, true},
      {"a sound member followed by a faulty one", member + with_byte_flipped(vt::gzip_with_zlib("x"), 10), true},
      {"a wrong CRC", with_byte_flipped(member, member.size() - 8), false},
      {"a wrong length", with_byte_flipped(member, member.size() - 2), false},
      // A cut member's CRC never vouches for what it delivered, though gzread
      // hands the bytes over.
      {"a member cut after the bytes read", member.substr(0, member.size() - 1000), false},
      {"a member cut before its trailer", member.substr(0, member.size() - 8), false},
      {"a member cut inside its trailer", member.substr(0, member.size() - 2), false},
      {"a plain file", p + tail, true},
  };
  vt::TempDir dir;
  for (const Case &c : cases) {
    vt::write_file(dir.file("f.gz"), c.file);
    innerZv_gzip_reader *in = innerZv_gzip_open(dir.file("f.gz").c_str());
    ASSERT_NE(in, nullptr);
    std::string buffer(p.size(), '\0');
    const int64_t size = static_cast<int64_t>(p.size());
    ASSERT_EQ(innerZv_gzip_read(in, &buffer[0], size), size) << c.name;
    EXPECT_TRUE(buffer == p) << c.name;
    EXPECT_EQ(innerZv_gzip_finish(in), c.sound) << c.name;
    innerZv_gzip_close(in);
  }
}

TEST(GzipReader, MovesForwardBackAndPastTheEnd) {
  const std::string &p = realistic();
  std::string members;
  for (size_t at = 0; at < p.size(); at += 70000) members += vt::gzip_with_zlib(p.substr(at, 70000));
  vt::TempDir dir;
  vt::write_file(dir.file("members.gz"), members);
  vt::write_file(dir.file("plain.gz"), p);
  struct Step {
    int64_t offset, size;
  };
  const Step steps[] = {{352, 100}, {140000, 5000}, {0, 348}, {69990, 20}, {static_cast<int64_t>(p.size()) - 3, 3}};
  for (const char *name : {"members.gz", "plain.gz"}) {
    SCOPED_TRACE(name);
    innerZv_gzip_reader *in = innerZv_gzip_open(dir.file(name).c_str());
    ASSERT_NE(in, nullptr);
    std::string buffer(5000, '\0');
    for (const Step &s : steps) {
      ASSERT_TRUE(innerZv_gzip_seek(in, s.offset)) << s.offset;
      ASSERT_EQ(innerZv_gzip_read(in, &buffer[0], s.size), s.size) << s.offset;
      EXPECT_EQ(buffer.substr(0, static_cast<size_t>(s.size)), p.substr(static_cast<size_t>(s.offset), s.size))
          << s.offset;
    }
    // Past the end, as with gzseek: the move succeeds, reads deliver nothing.
    EXPECT_TRUE(innerZv_gzip_seek(in, static_cast<int64_t>(p.size()) + 1000));
    EXPECT_EQ(innerZv_gzip_read(in, &buffer[0], 1), 0);
    // And back again.
    ASSERT_TRUE(innerZv_gzip_seek(in, 10));
    ASSERT_EQ(innerZv_gzip_read(in, &buffer[0], 10), 10);
    EXPECT_EQ(buffer.substr(0, 10), p.substr(10, 10));
    innerZv_gzip_close(in);
  }
}

TEST(GzipReader, MissingFileIsNotOpened) {
  errno = 0;
  EXPECT_EQ(innerZv_gzip_open("/nonexistent/folder/x.nii.gz"), nullptr);
  EXPECT_EQ(errno, ENOENT);
}

// The writer's files through zlib, member by member.
std::string members_joined(const std::vector<std::string> &members) {
  std::string s;
  for (const std::string &m : members) s += m;
  return s;
}

TEST(GzipWriter, EverySpanIsCutIntoMembersOfTheMemberSize) {
  const int64_t member = innerZv_gzip_member_bytes;
  const std::string head = random_bytes(352, 1), big = random_bytes(static_cast<size_t>(2 * member + member / 2), 2),
                    exact = random_bytes(static_cast<size_t>(member), 3);
  const innerZv_gzip_span spans[] = {{head.data(), 352}, {big.data(), 2 * member + member / 2}, {nullptr, 0},
                                     {exact.data(), member}};
  vt::TempDir dir;
  const std::string path = dir.file("spans.gz");
  ASSERT_EQ(innerZv_gzip_save(path.c_str(), spans, 4, 0), 0);
  const std::string file = vt::read_file(path);
  ASSERT_GE(file.size(), 10u);
  // ISA-L's plain gzip header: deflate, no flags, no time, system unknown.
  EXPECT_EQ(file.substr(0, 10), std::string("\x1f\x8b\x08\0\0\0\0\0\0\xff", 10));
  std::vector<std::string> members = vt::gzip_members(file);
  const std::vector<std::string> expected = {head, big.substr(0, member), big.substr(member, member),
                                             big.substr(2 * member), exact};
  ASSERT_EQ(members.size(), expected.size());
  for (size_t m = 0; m < members.size(); m++) EXPECT_TRUE(members[m] == expected[m]) << "member " << m;
}

TEST(GzipWriter, MembersHoldTheSameDataForAnyThreadCount) {
  // The members and what each holds do not depend on the thread count. (Their
  // encoding may: ISA-L's depends on where its stream lies in memory.)
  const std::string image = realistic_image(91, 109, 91, 3, 5);
  const innerZv_gzip_span spans[] = {{image.data(), 352},
                                     {image.data() + 352, static_cast<int64_t>(image.size()) - 352}};
  vt::TempDir dir;
  std::vector<std::string> reference;
  for (int threads : {1, 2, 3, 8}) {
    const std::string path = dir.file("t" + std::to_string(threads) + ".gz");
    ASSERT_EQ(innerZv_gzip_save(path.c_str(), spans, 2, threads), 0) << threads;
    const std::vector<std::string> members = vt::gzip_members(vt::read_file(path));
    if (reference.empty()) {
      reference = members;
      EXPECT_TRUE(members_joined(members) == image) << "the members hold the image";
      EXPECT_TRUE(layer_read(path, static_cast<int64_t>(image.size())) == image);
    } else {
      EXPECT_TRUE(members == reference) << threads << " threads";
    }
  }
}

// Virtual size of this process in kB.
long virtual_kb() {
  std::string status = vt::read_file("/proc/self/status");
  size_t at = status.find("VmSize:");
  return at == std::string::npos ? -1 : strtol(status.c_str() + at + 7, nullptr, 10);
}

TEST(GzipWriter, ThreadsLeaveNoMemoryArenaBehind) {
  // A thread that touches the heap gets a memory arena of its own from the C
  // library (64 MiB of address space each), kept after the thread ends: a
  // later address-space limit would then fail a program that saved an image.
  const std::string image = realistic_image(91, 109, 91, 2, 6);
  const innerZv_gzip_span spans[] = {{image.data(), static_cast<int64_t>(image.size())}};
  vt::TempDir dir;
  const long before = virtual_kb();
  ASSERT_GT(before, 0);
  for (int round = 0; round < 3; round++) ASSERT_EQ(innerZv_gzip_save(dir.file("a.gz").c_str(), spans, 1, 8), 0);
  EXPECT_LT(virtual_kb() - before, 32 * 1024) << "kB of address space kept after three saves on 8 threads";
}

TEST(GzipWriter, FilesStayWithinTenPercentOfZlibs) {
  // The image is big enough to be cut into members; zlib compresses it whole.
  const std::string image = realistic_image(91, 109, 91, 2, 9);
  const innerZv_gzip_span spans[] = {{image.data(), static_cast<int64_t>(image.size())}};
  vt::TempDir dir;
  ASSERT_EQ(innerZv_gzip_save(dir.file("ours.gz").c_str(), spans, 1, 0), 0);
  const double ours = static_cast<double>(vt::read_file(dir.file("ours.gz")).size());
  struct Peer {
    const char *name;
    int level, strategy;
  } peers[] = {{"zlib level 9, run-length (the writer before ISA-L)", 9, Z_RLE},
               {"zlib level 6 (gzip's default)", 6, Z_DEFAULT_STRATEGY}};
  for (const Peer &peer : peers) {
    const double theirs = static_cast<double>(vt::gzip_with_zlib(image, peer.level, peer.strategy).size());
    EXPECT_LE(ours, 1.10 * theirs) << peer.name << ": " << ours << " against " << theirs;
  }
  EXPECT_LT(ours, 0.5 * static_cast<double>(image.size())) << "zeros outside the brain compress";
}

TEST(GzipWriter, FailuresSayWhyAndLeaveNoThreadRunning) {
  // Each case runs in a child that prints the result and errno.
  const std::string image = realistic_image(91, 109, 91, 4, 3);
  vt::TempDir dir;
  struct Case {
    const char *name;
    std::string path;
    long size_limit;  // largest file the child may write, 0 for none
    int threads;
    std::string expected;
  };
  const Case cases[] = {
      {"a full device refuses the first write", "/dev/full", 0, 8, "-2 " + std::to_string(ENOSPC)},
      {"a size limit hit while eight threads compress", dir.file("limited.gz"), 200000, 8,
       "-2 " + std::to_string(EFBIG)},
      {"a size limit hit by one thread", dir.file("limited1.gz"), 200000, 1, "-2 " + std::to_string(EFBIG)},
      {"a missing folder", dir.file("no/such.gz"), 0, 8, "-1 " + std::to_string(ENOENT)},
  };
  for (const Case &c : cases) {
    vt::Child child = vt::run_in_child([&] {
      if (c.size_limit > 0) {
        signal(SIGXFSZ, SIG_IGN);
        rlimit limit = {static_cast<rlim_t>(c.size_limit), static_cast<rlim_t>(c.size_limit)};
        setrlimit(RLIMIT_FSIZE, &limit);
      }
      const innerZv_gzip_span spans[] = {{image.data(), static_cast<int64_t>(image.size())}};
      int result = innerZv_gzip_save(c.path.c_str(), spans, 1, c.threads);
      printf("%d %d", result, errno);
    });
    EXPECT_TRUE(child.exited) << c.name;
    EXPECT_EQ(child.status, 0) << c.name;
    EXPECT_EQ(child.out, c.expected) << c.name;
  }
}

}  // namespace
