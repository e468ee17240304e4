// The NIfTI loader on a .hdr/.img pair. Input: one flag byte, the header
// file's length (two bytes, little-endian, cut to what follows), the header
// file, then the image file. An odd flag names the pair without its ending,
// so that the loader completes the path by probing; else a flag with bit 2
// set names the pair by its image file.
#include <cstdlib>
#include <unistd.h>

#include "harness.h"
#include "vovId.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 3) return 0;
  static const std::string base = vf::path("pair");
  size_t header = static_cast<size_t>(data[1]) | static_cast<size_t>(data[2]) << 8;
  if (header > size - 3) header = size - 3;
  vf::write_file(base + ".hdr", data + 3, header);
  // A flag with bit 1 set leaves the image file out.
  if (data[0] & 2)
    unlink((base + ".img").c_str());
  else
    vf::write_file(base + ".img", data + 3 + header, size - 3 - header);
  const std::string given = (data[0] & 1) ? base : (data[0] & 4) ? base + ".img" : base + ".hdr";
  constexpr int kCapacity = 64;
  nifti_1_header hdr;
  int volumes = 0, length = 0;
  float *images[kCapacity];
  auto body = [&] {
    Zv_load_nifti(&hdr, &volumes, &length, images, kCapacity, "%s", given.c_str());
    for (int v = 0; v < volumes; v++) free(images[v]);
  };
  vf::run(body);
  return 0;
}
