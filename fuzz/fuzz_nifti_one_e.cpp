// The error-returning loader of one volume into the caller's memory. The first
// byte chooses the file's form: bit 0, a .nii.gz (else a .nii); bit 1, the
// rest compressed here into a sound gzip stream (else written as it is). It
// must never end the process, never write past the room it is given, and
// leave no file open; a failure comes with a message.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>

#include "harness.h"
#include "vovId.h"

namespace {

int open_descriptors() {
  int count = 0;
  DIR *dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  while (readdir(dir) != nullptr) count++;
  closedir(dir);
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  static const std::string gz = vf::path("one.nii.gz"), plain = vf::path("one.nii");
  const std::string &file = (data[0] & 1) ? gz : plain;
  if (data[0] & 2)
    vf::write_gzip(file, data + 1, size - 1);
  else
    vf::write_file(file, data + 1, size - 1);
  // The room is followed by guard values that must stay untouched.
  constexpr int kRoom = 4096, kGuard = 64;
  static float memory[kRoom + kGuard];
  for (int i = 0; i < kGuard; i++) memory[kRoom + i] = -7.0f;
  nifti_1_header hdr;
  char why[256];
  why[0] = '\0';
  const int before = open_descriptors();
  int status = Zv_load_nifti_one_e(file.c_str(), &hdr, memory, kRoom, why, sizeof why);
  if (open_descriptors() != before) abort();
  if (status != ZV_LOAD_OK && why[0] == '\0') abort();
  if (status == ZV_LOAD_OK && static_cast<long>(hdr.dim[1]) * hdr.dim[2] * hdr.dim[3] > kRoom) abort();
  for (int i = 0; i < kGuard; i++)
    if (memory[kRoom + i] != -7.0f) abort();
  return 0;
}
