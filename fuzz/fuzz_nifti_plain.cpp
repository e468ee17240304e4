// The NIfTI loader on a single .nii file: the input is the whole file.
#include <cstdlib>

#include "harness.h"
#include "vovId.h"

namespace {

// Loads the image and releases what it handed over; a fatal report ends it.
void load(const std::string &file) {
  constexpr int kCapacity = 64;
  nifti_1_header hdr;
  int volumes = 0, length = 0;
  float *data[kCapacity];
  auto body = [&] {
    Zv_load_nifti(&hdr, &volumes, &length, data, kCapacity, "%s", file.c_str());
    for (int v = 0; v < volumes; v++) free(data[v]);
  };
  vf::run(body);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const std::string file = vf::path("in.nii");
  vf::write_file(file, data, size);
  load(file);
  return 0;
}
