// Reads a NIfTI-1 image (.nii, .nii.gz or .hdr/.img) and prints its grid and
// how many of its voxels are non-zero.
#include <cstdio>
#include <cstdlib>

#include <vovId.h>

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s image\n", argv[0]);
    return 2;
  }
  nifti_1_header hdr;
  int length = 0;
  float *volume = nullptr;
  // A missing or malformed image ends the process with a message (status 1).
  Zv_load_nifti_one_or_die(&hdr, &length, &volume, "%s", argv[1]);
  int nonzero = 0;
  for (int i = 0; i < length; i++) nonzero += volume[i] != 0.0f;
  printf("%d x %d x %d voxels of %g mm, %d non-zero\n", hdr.dim[1], hdr.dim[2], hdr.dim[3], hdr.pixdim[1],
         nonzero);
  free(volume);  // the volume is the caller's
  return 0;
}
