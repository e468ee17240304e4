// A program that uses vovId beside the NIfTI-1 C library, built with either
// header first (VOVID_FIRST defined: vovId.h first): both libraries name one
// nifti_1_header record. It reads the image's header with the C library, loads
// the image with vovId, hands the C library's record to vovId, and prints
// whether the two grids differ, the sizes each read, and the voxel count.
#ifdef VOVID_FIRST
#include <vovId.h>
#include <nifti1_io.h>
#else
#include <nifti1_io.h>
#include <vovId.h>
#endif

#include <cstdio>
#include <cstdlib>

static_assert(sizeof(nifti_1_header) == 348, "one 348-byte record");

int main(int argc, char **argv) {
  if (argc != 2) return 2;
  int swapped = 0;
  nifti_1_header *theirs = nifti_read_header(argv[1], &swapped, 1);
  if (theirs == nullptr) return 3;
  nifti_1_header ours;
  int length = 0;
  float *data = nullptr;
  Zv_load_nifti_one_or_die(&ours, &length, &data, "%s", argv[1]);
  printf("%d %d %d %d %d\n", Zv_nifti_grid_differs(&ours, theirs, nullptr, 0), theirs->dim[1], theirs->dim[2],
         ours.dim[3], length);
  free(data);
  free(theirs);
  return 0;
}
