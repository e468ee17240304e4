// The NIfTI loader on a .nii.gz file. The first byte chooses what the rest is:
// even, the image's bytes, compressed here into a sound gzip stream; odd, the
// bytes of the .nii.gz file itself (a stream that may be corrupt).
#include <cstdlib>

#include "harness.h"
#include "vovId.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  static const std::string file = vf::path("in.nii.gz");
  if (data[0] & 1)
    vf::write_file(file, data + 1, size - 1);
  else
    vf::write_gzip(file, data + 1, size - 1);
  constexpr int kCapacity = 64;
  nifti_1_header hdr;
  int volumes = 0, length = 0;
  float *images[kCapacity];
  auto body = [&] {
    Zv_load_nifti(&hdr, &volumes, &length, images, kCapacity, "%s", file.c_str());
    for (int v = 0; v < volumes; v++) free(images[v]);
  };
  vf::run(body);
  return 0;
}
