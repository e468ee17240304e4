// A program built against an installed vovId: loads an image, converts a
// voxel index and evaluates a normal probability (GSL, zlib and Rmath linked).
#include <cstdio>
#include <cstdlib>

#include <vovId.h>

int main(int argc, char **argv) {
  if (argc != 2) return 2;
  nifti_1_header hdr;
  int length = 0;
  float *data = nullptr;
  Zv_load_nifti_one_or_die(&hdr, &length, &data, "%s", argv[1]);
  float pixdim[3] = {hdr.srow_x[0], hdr.srow_y[1], hdr.srow_z[2]};
  float origin[3] = {hdr.srow_x[3], hdr.srow_y[3], hdr.srow_z[3]};
  voxel v = Zv_voxel_from_index(362862, &hdr.dim[1], pixdim, origin);
  gsl_matrix *m = gsl_matrix_calloc(2, 2);
  printf("%d %d %d %d %.4f %zu\n", length, v.x, v.y, v.z, Zv_pz(0.0), m->size1);
  gsl_matrix_free(m);
  free(data);
  return 0;
}
