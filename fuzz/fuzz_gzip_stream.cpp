// The gzip stream reader of .nii.gz images against zlib's gzread on the same
// file. The first byte chooses the size of each read, the rest is the file.
// Wherever both deliver bytes they must be the same bytes, and whatever
// gzread reads to a clean end (every member whole, every CRC and length
// right) the reader must deliver whole and find sound; what gzread finds
// damaged the reader must find damaged too.
#include <cstdlib>
#include <cstring>
#include <string>
#include <zlib.h>

#include "../vovId/vovId_private.h"
#include "harness.h"

namespace {

std::string read_with_zlib(const std::string &path, unsigned piece, bool *clean) {
  std::string out;
  gzFile f = gzopen(path.c_str(), "rb");
  if (f == nullptr) abort();
  std::string buffer(piece, '\0');
  int got;
  while ((got = gzread(f, &buffer[0], piece)) > 0) out.append(buffer, 0, static_cast<size_t>(got));
  int code = Z_OK;
  gzerror(f, &code);
  *clean = got == 0 && code == Z_OK;
  gzclose(f);
  return out;
}

std::string read_with_layer(const std::string &path, int64_t piece, bool *damaged) {
  std::string out;
  innerZv_gzip_reader *in = innerZv_gzip_open(path.c_str());
  if (in == nullptr) abort();
  std::string buffer(static_cast<size_t>(piece), '\0');
  int64_t got;
  do {
    got = innerZv_gzip_read(in, &buffer[0], piece);
    out.append(buffer, 0, static_cast<size_t>(got));
  } while (got == piece);
  *damaged = innerZv_gzip_damage(in) != nullptr;
  innerZv_gzip_close(in);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  static const unsigned kPieces[] = {1, 7, 348, 4096, 100000};
  const unsigned piece = kPieces[data[0] % 5];
  static const std::string file = vf::path("stream.gz");
  vf::write_file(file, data + 1, size - 1);
  bool clean = false;
  std::string zlib_bytes = read_with_zlib(file, piece, &clean);
  bool damaged = false;
  std::string ours = read_with_layer(file, piece, &damaged);
  size_t common = std::min(zlib_bytes.size(), ours.size());
  if (memcmp(zlib_bytes.data(), ours.data(), common) != 0) abort();
  if (clean && ours != zlib_bytes) abort();
  // An empty file is sound to gzread; the reader names it for messages.
  if (size > 1 && damaged == clean) abort();
  return 0;
}
