// Failure reporting, settings strings, the GSL hook, allocation, byte order
// and file opening.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <execinfo.h>
#include <functional>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support.h"

// Prints its own back-trace (from backtrace_symbols, one frame a line, from
// its own frame outward: a sanitizer's wrapper of backtrace may come first)
// on standard output, then calls print_backtrace. Exported and never inlined,
// so that its frame and name are on the stack; the empty statement after the
// call keeps the call from becoming a jump.
extern "C" __attribute__((noinline)) void vovid_test_backtrace_here() {
  void *frames[1024];
  int count = backtrace(frames, 1024);
  char **names = backtrace_symbols(frames, count);
  int own = 0;
  while (names != nullptr && own < count && strstr(names[own], "vovid_test_backtrace_here") == nullptr) own++;
  for (int i = own; names != nullptr && i < count; i++) printf("%s\n", names[i]);
  free(names);
  fflush(stdout);
  print_backtrace();
  asm volatile("" ::: "memory");
}

namespace {

const char kClosing[] = ".\nThe program will close as this problem could cause fatal errors.\n";
const char kBegin[] = "BACKTRACE ------------\n";
const char kEnd[] = "----------------------\n";

std::string warning(const std::string &message) { return "\n\nWARNING: " + message + kClosing; }

void expect_backtrace(const std::string &err) {
  ASSERT_EQ(err.rfind(kBegin, 0), 0u) << err;
  ASSERT_GE(err.size(), 2 * strlen(kBegin));
  EXPECT_EQ(err.substr(err.size() - strlen(kEnd)), kEnd);
}

std::vector<std::string> split_lines(const std::string &text) {
  std::vector<std::string> lines;
  size_t from = 0;
  for (size_t at; (at = text.find('\n', from)) != std::string::npos; from = at + 1)
    lines.push_back(text.substr(from, at - from));
  if (from < text.size()) lines.push_back(text.substr(from));
  return lines;
}

// The lines between the back-trace's two banners.
std::vector<std::string> frame_lines(const std::string &err) {
  if (err.rfind(kBegin, 0) != 0 || err.size() < strlen(kBegin) + strlen(kEnd)) return {};
  return split_lines(err.substr(strlen(kBegin), err.size() - strlen(kBegin) - strlen(kEnd)));
}

TEST(ZvError, PrintsWarningAndBacktraceThenExitsWithOne) {
  vt::Child c = vt::run_in_child([] { Zv_error("File '%s' not found", "a.nii"); });
  EXPECT_TRUE(c.exited);
  EXPECT_EQ(c.status, 1);
  EXPECT_EQ(c.out, warning("File 'a.nii' not found"));
  expect_backtrace(c.err);
  // One line per frame, innermost caller first: Zv_error, then the frames
  // that called it; the back-trace routine leaves out its own frame.
  std::vector<std::string> frames = frame_lines(c.err);
  ASSERT_GE(frames.size(), 3u) << c.err;
  EXPECT_NE(frames[0].find("Zv_error"), std::string::npos) << c.err;
  for (const std::string &frame : frames) {
    EXPECT_FALSE(frame.empty()) << c.err;
    EXPECT_EQ(frame.find("print_backtrace"), std::string::npos) << c.err;
  }
}

TEST(PrintBacktrace, WritesOneLinePerCallerFrameAndLeavesOutItsOwn) {
  // The child takes its own back-trace just before calling print_backtrace
  // and prints those frames on standard output. The routine must write the
  // same frames, one per line, without the one of its own: the caller's first
  // line differs only by its return address within the caller.
  vt::Child c = vt::run_in_child([] { vovid_test_backtrace_here(); });
  ASSERT_EQ(c.status, 0) << c.err;
  expect_backtrace(c.err);
  std::vector<std::string> expected = split_lines(c.out);
  std::vector<std::string> frames = frame_lines(c.err);
  ASSERT_GE(expected.size(), 3u) << c.out;
  ASSERT_EQ(frames.size(), expected.size()) << "printed:\n" << c.err << "caller's own:\n" << c.out;
  EXPECT_NE(frames[0].find("vovid_test_backtrace_here"), std::string::npos) << frames[0];
  for (size_t i = 1; i < frames.size(); i++) EXPECT_EQ(frames[i], expected[i]) << "frame " << i;
}

TEST(ZvError, AllocationFailureLeavesTheFullStopOnItsOwnLine) {
  vt::Child c = vt::run_in_child([] { innerZv_malloc(-1, 4); });
  EXPECT_EQ(c.status, 1);
  EXPECT_EQ(c.out, "\n\nWARNING: Insufficient memory\n" + std::string(kClosing));
}

TEST(ZvError, MessageTooLongForItsBufferIsCutNotRecursive) {
  vt::Child c = vt::run_in_child([] {
    std::string huge(60000, 'x');
    Zv_error("%s", huge.c_str());
  });
  EXPECT_EQ(c.status, 1);
  // The message keeps 49,933 characters, so the warning fits its buffer.
  EXPECT_EQ(c.out, warning(std::string(49933, 'x')));
}

// A tool that chose its form reports a fatal error as one line on standard
// error, "tool: message", with status 1; the back-trace follows only when the
// environment asks for it, and what the tool printed before stays on standard
// output. Null gives back the library's own form.
TEST(ZvErrorAsTool, OneLineOnStandardErrorAndTheBacktraceOnRequest) {
  struct Case {
    const char *name;
    const char *tool;
    const char *backtrace;  // VOVID_BACKTRACE, null for unset
    std::function<void()> fail;
    std::string out, line;
    bool trace;
  };
  const Case cases[] = {
      {"plain message", "demo", nullptr, [] { Zv_error("File '%s' not found", "a.nii"); }, "",
       "demo: File 'a.nii' not found\n", false},
      {"output printed before", "demo", nullptr,
       [] {
         printf("Studies: 3\n");
         Zv_error("Stopped");
       },
       "Studies: 3\n", "demo: Stopped\n", false},
      {"allocation failure", "tool_x", nullptr, [] { innerZv_malloc(-1, 4); }, "", "tool_x: Insufficient memory\n",
       false},
      {"back-trace asked for", "demo", "1", [] { Zv_error("Stopped"); }, "", "demo: Stopped\n", true},
      {"back-trace turned off", "demo", "0", [] { Zv_error("Stopped"); }, "", "demo: Stopped\n", false},
      {"empty setting", "demo", "", [] { Zv_error("Stopped"); }, "", "demo: Stopped\n", false},
      {"percent sign in the message", "demo", nullptr, [] { Zv_error("%s", "100%d done"); }, "",
       "demo: 100%d done\n", false},
  };
  for (const Case &c : cases) {
    vt::Child child = vt::run_in_child([&] {
      if (c.backtrace != nullptr)
        setenv("VOVID_BACKTRACE", c.backtrace, 1);
      else
        unsetenv("VOVID_BACKTRACE");
      Zv_error_as_tool(c.tool);
      c.fail();
    });
    EXPECT_TRUE(child.exited) << c.name;
    EXPECT_EQ(child.status, 1) << c.name;
    EXPECT_EQ(child.out, c.out) << c.name;
    if (c.trace) {
      ASSERT_EQ(child.err.rfind(c.line, 0), 0u) << c.name << ": " << child.err;
      expect_backtrace(child.err.substr(c.line.size()));
    } else {
      EXPECT_EQ(child.err, c.line) << c.name;
    }
  }
  vt::Child restored = vt::run_in_child([] {
    Zv_error_as_tool("demo");
    Zv_error_as_tool(nullptr);
    Zv_error("File '%s' not found", "a.nii");
  });
  EXPECT_EQ(restored.status, 1);
  EXPECT_EQ(restored.out, warning("File 'a.nii' not found"));
  expect_backtrace(restored.err);
}

TEST(ZvInputWarning, PrintsAndReturns) {
  vt::Child c = vt::run_in_child([] { Zv_input_warning("value %d%%", 7); });
  EXPECT_EQ(c.status, 0);
  EXPECT_EQ(c.out, "\n\nWARNING: value 7%\n");
}

TEST(BoundedFormatting, TextThatDoesNotFitIsFatal) {
  vt::Child c = vt::run_in_child([] {
    std::string path(ZV_TEXT_SIZE, 'p');  // one byte too many with its NUL
    Zv_file_exists("%s", path.c_str());
  });
  EXPECT_EQ(c.status, 1);
  EXPECT_EQ(c.out, warning("A formatted text of 50000 characters does not fit in its buffer of 50000 bytes"));
  expect_backtrace(c.err);
}

TEST(BoundedFormatting, LongestTextThatFitsIsAccepted) {
  std::string path(ZV_TEXT_SIZE - 1, 'p');
  EXPECT_FALSE(Zv_file_exists("%s", path.c_str()));
}

TEST(Version, IsTheProjectVersionInThreeNumbers) {
  unsigned major = 0, minor = 0, patch = 0;
  char rest = 0;
  EXPECT_EQ(sscanf(Zv_version(), "%u.%u.%u%c", &major, &minor, &patch, &rest), 3) << Zv_version();
  EXPECT_STREQ(Zv_version(), VOVID_PROJECT_VERSION);
}

TEST(SettingsStrings, GettersReturnTheWritableArrays) {
  char *arrays[] = {get_zvs_programdir(), get_zvs_helptopic(), get_zvs_helpurl(), get_zvs_atlaspath()};
  for (char *a : arrays) {
    ASSERT_NE(a, nullptr);
    strcpy(a, "written");
  }
  EXPECT_STREQ(get_zvs_helptopic(), "written");
  EXPECT_NE(get_zvs_programdir(), get_zvs_helpurl());
  char path[] = "/opt/atlas/";
  set_zvs_atlaspath(path);
  EXPECT_STREQ(get_zvs_atlaspath(), "/opt/atlas/");
}

TEST(SettingsStrings, AtlasPathLongerThanItsArrayIsRefused) {
  vt::Child c = vt::run_in_child([] {
    std::string path(ZV_TEXT_SIZE, 'a');
    set_zvs_atlaspath(&path[0]);
  });
  EXPECT_EQ(c.status, 1);
  EXPECT_EQ(c.out, warning("Atlas path of 50000 characters is longer than 49999 characters"));
}

TEST(GslHook, ReportsSetsTheFlagAndReturns) {
  vt::Child c = vt::run_in_child([] {
    gsl_zvlmba_error_found = 0;
    gsl_error_handler_t *previous = gsl_set_error_handler(&gsl_Zvlmba_handler);
    gsl_matrix *m = gsl_matrix_alloc(2, 2);
    gsl_matrix_get(m, 5, 5);  // out of range: GSL reports through the handler
    printf("flag %d\n", gsl_zvlmba_error_found);
    gsl_set_error_handler(previous);
    gsl_matrix_free(m);
  });
  EXPECT_EQ(c.status, 0);
  EXPECT_EQ(c.out.rfind("GSL ERROR:\n Reason: ", 0), 0u) << c.out;
  EXPECT_NE(c.out.find("\n File: "), std::string::npos);
  EXPECT_NE(c.out.find("\n Gsl_errno: 4\nflag 1\n"), std::string::npos) << c.out;
}

TEST(Allocators, ZeroFilledAndTypedSizes) {
  float *f = Zv_calloc_float(1000);
  int *i = Zv_calloc_int(1000);
  for (int k = 0; k < 1000; k++) {
    ASSERT_EQ(f[k], 0.0f);
    ASSERT_FALSE(std::signbit(f[k]));
    ASSERT_EQ(i[k], 0);
  }
  // Every typed allocator gives a block of its full size: writing the last
  // element is checked by the sanitizer builds.
  voxel *v = Zv_malloc_voxel(3);
  v[2] = voxel{1, 2, 3};
  char **p = Zv_malloc_pchar(2);
  p[1] = nullptr;
  free(f);
  free(i);
  free(v);
  free(p);
}

TEST(Allocators, ZeroCountIsNotAFailure) {
  vt::Child c = vt::run_in_child([] {
    free(Zv_malloc_float(0));
    free(Zv_calloc_int(0));
  });
  EXPECT_EQ(c.status, 0);
  EXPECT_EQ(c.out, "");
}

TEST(Allocators, NegativeOrImpossibleRequestsAreFatal) {
  struct Case {
    const char *name;
    void (*call)();
  } cases[] = {
      {"negative malloc count", [] { Zv_malloc_float(-5); }},
      {"negative calloc count", [] { Zv_calloc_float(-5); }},
      {"negative element size", [] { innerZv_calloc(4, -1); }},
      {"more than the machine has", [] { Zv_calloc_float(INT_MAX); }},
  };
  for (const Case &k : cases) {
    vt::Child c = vt::run_in_child([&k] {
      // Keep the huge request from succeeding lazily on a machine with overcommit.
      struct rlimit limit = {1 << 30, 1 << 30};
      setrlimit(RLIMIT_AS, &limit);
      k.call();
    });
    EXPECT_EQ(c.status, 1) << k.name;
    EXPECT_EQ(c.out, "\n\nWARNING: Insufficient memory\n" + std::string(kClosing)) << k.name;
  }
}

TEST(Allocators, ProductBeyondThirtyTwoBitsIsNeverASmallerBlock) {
  // 2^16 × 2^16 bytes wraps to 0 in 32-bit arithmetic; it must be asked for
  // in full. With a 1 GiB address-space limit that request fails, fatally.
  vt::Child c = vt::run_in_child([] {
    struct rlimit limit = {1 << 30, 1 << 30};
    setrlimit(RLIMIT_AS, &limit);
    innerZv_malloc(1 << 16, 1 << 16);
  });
  EXPECT_EQ(c.status, 1);
  EXPECT_EQ(c.out, "\n\nWARNING: Insufficient memory\n" + std::string(kClosing)) << c.err;
}

TEST(ByteOrder, SwapsReverseBytesAndTwiceIsIdentity) {
  short s = 0x1234;
  Zv_swap_endian_short(&s);
  EXPECT_EQ(static_cast<uint16_t>(s), 0x3412);
  int i = 0x01020304;
  Zv_swap_endian_int(&i);
  EXPECT_EQ(i, 0x04030201);
  // Every bit pattern class, NaNs with payloads and denormals included.
  const uint32_t patterns[] = {0x00000000, 0x80000000, 0x00000001, 0x007fffff, 0x7f800000,
                               0xff800000, 0x7fc00001, 0x7fa00000, 0xffffffff, 0x3f800000};
  for (uint32_t bits : patterns) {
    float f;
    memcpy(&f, &bits, 4);
    Zv_swap_endian_float(&f);
    uint32_t once;
    memcpy(&once, &f, 4);
    EXPECT_EQ(once, __builtin_bswap32(bits)) << std::hex << bits;
    Zv_swap_endian_float(&f);
    uint32_t twice;
    memcpy(&twice, &f, 4);
    EXPECT_EQ(twice, bits) << std::hex << bits;
  }
}

TEST(FileExists, DirectoriesCountAndDanglingLinksDoNot) {
  vt::TempDir dir;
  EXPECT_TRUE(Zv_file_exists("%s", dir.path().c_str()));
  vt::write_file(dir.file("a"), "x");
  EXPECT_TRUE(Zv_file_exists("%s/%s", dir.path().c_str(), "a"));
  ASSERT_EQ(symlink(dir.file("missing").c_str(), dir.file("link").c_str()), 0);
  EXPECT_FALSE(Zv_file_exists("%s", dir.file("link").c_str()));
  EXPECT_FALSE(Zv_file_exists("%s", dir.file("missing").c_str()));
}

TEST(Openers, PathWithPercentSignIsUsedExactlyAsFormatted) {
  vt::TempDir dir;
  std::string path = dir.file("100%s%d.txt");
  FILE *w = Zv_openw_or_die("%s", path.c_str());
  fputs("hello", w);
  fclose(w);
  FILE *a = Zv_opena_or_die("%s", path.c_str());
  fputs(" world", a);
  fclose(a);
  FILE *r = Zv_openr_or_die("%s", path.c_str());
  char text[32] = {0};
  ASSERT_NE(fgets(text, sizeof text, r), nullptr);
  fclose(r);
  EXPECT_STREQ(text, "hello world");
}

TEST(Openers, PlainFormsReturnNull) {
  EXPECT_EQ(Zv_openr("/nonexistent/%s", "x"), nullptr);
  EXPECT_EQ(Zv_openw("/nonexistent/%s", "x"), nullptr);
  EXPECT_EQ(Zv_opena("/nonexistent/%s", "x"), nullptr);
}

TEST(Openers, FatalFormsNameThePath) {
  struct Case {
    const char *name;
    void (*call)();
    const char *message;
  } cases[] = {
      {"read", [] { Zv_openr_or_die("/nonexistent/%s", "r"); }, "File '/nonexistent/r' not found"},
      {"read gzip", [] { Zv_openr_gz_or_die("/nonexistent/%s", "g"); }, "Compressed file '/nonexistent/g' not found"},
      {"write", [] { Zv_openw_or_die("/nonexistent/%s", "w"); }, "File '/nonexistent/w' not writable"},
      {"write gzip", [] { Zv_openw_gz_or_die('R', "/nonexistent/%s", "z"); },
       "Compressed file '/nonexistent/z' not writable"},
      {"append", [] { Zv_opena_or_die("/nonexistent/%s", "a"); }, "File '/nonexistent/a' not writable"},
  };
  for (const Case &k : cases) {
    vt::Child c = vt::run_in_child(k.call);
    EXPECT_EQ(c.status, 1) << k.name;
    EXPECT_EQ(c.out, warning(k.message)) << k.name;
    expect_backtrace(c.err);
  }
}

// Bytes on which the deflate strategies and levels part ways: runs of one
// byte (matches at distance 1), repeated phrases (matches further back),
// float ramps and pseudo-random noise, over several deflate blocks.
std::string mixed_bytes() {
  std::string bytes;
  uint32_t state = 12345;
  for (int round = 0; round < 24; round++) {
    bytes += std::string(static_cast<size_t>(300 + 37 * round), static_cast<char>('a' + round));
    for (int k = 0; k < 40; k++) bytes += "the quick brown fox " + std::to_string(k % 7) + " ";
    for (int k = 0; k < 500; k++) {
      float f = 0.25f * static_cast<float>(k + round);
      bytes.append(reinterpret_cast<const char *>(&f), 4);
    }
    for (int k = 0; k < 2000; k++) {
      state = state * 1103515245u + 12345u;
      bytes += static_cast<char>((state >> 16) % (round % 3 == 0 ? 256 : 11));
    }
  }
  return bytes;
}

TEST(Openers, GzipWriterCompressesExactlyAsZlibAtLevel9WithTheStrategyOfItsLetter) {
  // The file must be what zlib's own deflate makes at level 9 with the
  // strategy the mode letter names; a different level changes at least the
  // gzip header's extra-flags byte (2 only at level 9), a different strategy
  // the compressed data.
  const std::string bytes = mixed_bytes();
  struct Case {
    const char *name;
    char letter;
    int strategy;
  } cases[] = {
      {"R: run-length encoding", 'R', Z_RLE},
      {"NUL: mode wb9, the default strategy", '\0', Z_DEFAULT_STRATEGY},
      {"f: filtered", 'f', Z_FILTERED},
      {"h: Huffman codes only", 'h', Z_HUFFMAN_ONLY},
  };
  // The data tell the strategies and the levels apart.
  for (const Case &a : cases) {
    std::string nine = vt::gzip_with_zlib(bytes, 9, a.strategy);
    ASSERT_GE(nine.size(), 10u);
    EXPECT_EQ(nine[8], 2) << a.name;
    for (int level = 1; level <= 8; level++)
      EXPECT_NE(vt::gzip_with_zlib(bytes, level, a.strategy), nine) << a.name << " at level " << level;
    for (const Case &b : cases)
      if (a.strategy != b.strategy)
        EXPECT_NE(vt::gzip_with_zlib(bytes, 9, b.strategy), nine) << a.name << " / " << b.name;
  }
  vt::TempDir dir;
  for (const Case &k : cases) {
    gzFile w = Zv_openw_gz_or_die(k.letter, "%s", dir.file("z.gz").c_str());
    ASSERT_NE(w, nullptr);
    // Written in pieces of several sizes, as callers do.
    size_t at = 0, piece = 1;
    while (at < bytes.size()) {
      size_t n = std::min(piece, bytes.size() - at);
      ASSERT_EQ(gzwrite(w, bytes.data() + at, static_cast<unsigned>(n)), static_cast<int>(n));
      at += n;
      piece = piece * 7 % 100003 + 1;
    }
    ASSERT_EQ(gzclose(w), Z_OK);
    std::string written = vt::read_file(dir.file("z.gz"));
    EXPECT_TRUE(written == vt::gzip_with_zlib(bytes, 9, k.strategy))
        << k.name << ": " << written.size() << " bytes, extra flags " << (written.size() > 8 ? int(written[8]) : -1);
    EXPECT_EQ(vt::read_gz(dir.file("z.gz")), bytes) << k.name;
  }
}

TEST(Openers, GzipReadsPlainFilesThroughAndWritesWithTheStrategyLetter) {
  vt::TempDir dir;
  vt::write_file(dir.file("plain"), "not compressed");
  gzFile r = Zv_openr_gz_or_die("%s", dir.file("plain").c_str());
  char text[32] = {0};
  EXPECT_EQ(gzread(r, text, sizeof text), 14);
  gzclose(r);
  EXPECT_STREQ(text, "not compressed");

  // A NUL strategy letter ends the mode after "wb9"; both must write gzip.
  for (char letter : {'R', '\0'}) {
    gzFile w = Zv_openw_gz_or_die(letter, "%s", dir.file("z.gz").c_str());
    gzwrite(w, "abcabcabc", 9);
    gzclose(w);
    std::string raw = vt::read_file(dir.file("z.gz"));
    ASSERT_GE(raw.size(), 2u);
    EXPECT_EQ(static_cast<unsigned char>(raw[0]), 0x1f);
    EXPECT_EQ(static_cast<unsigned char>(raw[1]), 0x8b);
    EXPECT_EQ(vt::read_gz(dir.file("z.gz")), "abcabcabc");
  }
}

}  // namespace
