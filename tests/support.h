// Shared test helpers: child processes for fatal paths, temporary folders and
// small NIfTI fixtures written independently of the library's own writer.
#ifndef VOVID_TEST_SUPPORT_H
#define VOVID_TEST_SUPPORT_H

#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "vovId.h"

namespace vt {

// A small deterministic generator for the data tests make (a 64-bit linear
// congruential generator, Knuth's MMIX constants): the same numbers on every
// machine.
struct Lcg {
  unsigned long long state;
  explicit Lcg(unsigned long long seed) : state(seed) {}
  double uniform() {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(state >> 11) / 9007199254740992.0;
  }
  // Box and Muller's normal deviate.
  double normal() {
    double u = uniform(), v = uniform();
    return std::sqrt(-2.0 * std::log(u + 1e-300)) * std::cos(6.283185307179586 * v);
  }
};

// What a child process left behind.
struct Child {
  bool exited = false;  // ended through exit (not a signal)
  int status = -1;      // exit status when exited
  int signal = 0;       // terminating signal otherwise
  std::string out;      // standard output
  std::string err;      // standard error
};

// Runs body in a forked child with standard output and error captured, and
// standard input fed from `input`; the child exits 0 if body returns.
Child run_in_child(const std::function<void()> &body, const std::string &input = "");

// Runs a program with arguments (argv[0] is the program path).
Child run_program(const std::vector<std::string> &argv, const std::string &input = "");

// True in a build with AddressSanitizer (GCC defines the first macro, clang
// answers the feature test). Its shadow memory alone exceeds any address-space
// limit a test could set.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

// Limits the calling process's address space to what it maps now plus
// `extra` bytes (meant for a child process).
void limit_address_space_to_current_plus(long extra);

// Limits the size of files the calling process writes to `bytes` (meant for a
// child process): a write past it fails with EFBIG instead of raising SIGXFSZ.
// A regular file whose writes fail, where /dev/full is a device.
void limit_file_size(long bytes);

// A fresh folder under the system's temporary folder, removed with its content.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const std::string &path() const { return path_; }
  std::string file(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The text that `write` writes into the stream it is given.
std::string stream_text(const std::function<void(FILE *)> &write);

// The folder's entries other than "." and "..", sorted, read without the
// library (empty when it cannot be read).
std::vector<std::string> folder_entries(const std::string &folder);

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &bytes);
// Decompresses a gzip file (or returns a plain file as it is).
std::string read_gz(const std::string &path);
void write_gz(const std::string &path, const std::string &bytes);
// The gzip file zlib's own deflate makes of `bytes` in one pass at `level`
// with `strategy` (Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE),
// with the stream settings of zlib's gzip file functions: the default header
// (no name, time 0) and memory level 8.
std::string gzip_with_zlib(const std::string &bytes, int level = 6, int strategy = 0);
// The uncompressed content of every member of a gzip file's bytes, in order,
// each checked by zlib (CRC and length); empty when any member is faulty.
std::vector<std::string> gzip_members(const std::string &file_bytes);
// The gzip file with the header CRC that its flags may carry (FHCRC) added
// after its 10-byte header: the low 16 bits of the header's CRC-32, one bit
// of them flipped when `wrong`.
std::string with_header_crc(const std::string &gz, bool wrong);

// An R vector expression "c(...)" of the values, each written so that R
// reads back exactly the same double.
std::string r_vector(const std::vector<double> &values);

// A header for an image of nx × ny × nz × nt voxels of `datatype` (bitpix to
// match) on a grid whose sform rows are diagonal with the given steps and
// origin (sform and qform code 4).
nifti_1_header make_header(int nx, int ny, int nz, int nt = 1, short datatype = 16,
                           const float step[3] = nullptr, const float origin[3] = nullptr);

// The header bytes in the requested byte order (all fields the standard
// defines as numbers are reversed for big-endian).
std::string header_bytes(const nifti_1_header &h, bool big_endian);

// Stored element bytes of values converted to the header's datatype (uint8,
// int16, int32, float32, float64, int8, uint16, uint32, int64, uint64; the
// 64-bit integers from doubles, so exactly only up to 2^53 or at powers of 2).
std::string data_bytes(const nifti_1_header &h, const std::vector<double> &values, bool big_endian);

enum class Form { Gz, Nii, Pair };
// Writes an image in one physical form; `base` has no extension. Returns the
// path with its extension (for a pair, the .hdr path).
std::string write_image(const std::string &base, Form form, const nifti_1_header &h,
                        const std::vector<double> &values, bool big_endian = false);

}  // namespace vt

#endif
