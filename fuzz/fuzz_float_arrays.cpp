// The float-array loaders, raw and compressed. Input: a flag byte, the
// element count asked for (two bytes, little-endian), then the file. Flag
// bit 0 chooses the compressed loader; for it, bit 1 set means the rest is
// compressed here into a sound zlib stream rather than taken as the file.
#include <cstdlib>

#include "harness.h"
#include "vovId.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 3) return 0;
  static const std::string file = vf::path("array.bin");
  const int n = static_cast<int>(static_cast<unsigned>(data[1]) | static_cast<unsigned>(data[2]) << 8);
  const bool compressed = data[0] & 1;
  if (compressed && (data[0] & 2))
    vf::write_zlib(file, data + 3, size - 3);
  else
    vf::write_file(file, data + 3, size - 3);
  if (!compressed) {
    float *values = nullptr;
    auto body = [&] {
      int got = Zv_load_binary(&values, n, "%s", file.c_str());
      // More values than asked for would have been written past the array.
      if (got > n && got > 0) abort();
      free(values);
    };
    vf::run(body);
  } else {
    // The destination is the caller's: exactly n floats, so that writing past
    // them is caught.
    float *values = static_cast<float *>(malloc((n > 0 ? n : 1) * sizeof(float)));
    auto body = [&] {
      int got = Zv_load_binary_Z(&values, n, "%s", file.c_str());
      if (got > n) abort();
    };
    vf::run(body);
    free(values);
  }
  return 0;
}
