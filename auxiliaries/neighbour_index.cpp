// neighbour_index: writes, for every voxel of a template's grid, a 24-byte
// record of face-neighbour indexes (connectivity 3: previous neighbours inside
// the mask with their codes; connectivity 6: all six face neighbours).
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "vovId.h"

int main(int argc, char **argv) {
  if (argc != 4) {
    fprintf(stderr, "Error. Usage: %s template output.bin connectivity(3,6,26)\n", argv[0]);
    return -1;
  }
  // Room for 13 volumes; a template with more is refused by the loader.
  constexpr int kSlots = 13;
  nifti_1_header hdr;
  int volumes = 0, length = 0;
  float *mask[kSlots];
  Zv_load_nifti(&hdr, &volumes, &length, mask, kSlots, "%s", argv[1]);

  short *imgdim = &hdr.dim[1];
  float pixdim[3] = {hdr.srow_x[0], hdr.srow_y[1], hdr.srow_z[2]};
  float nifti0[3] = {hdr.srow_x[3], hdr.srow_y[3], hdr.srow_z[3]};
  printf("Length: %d Pixdim %f %f %f Nifti %f %f %f\n", length, pixdim[0], pixdim[1], pixdim[2], nifti0[0],
         nifti0[1], nifti0[2]);

  // The volumes are released before every return, so that leak checkers see
  // a clean exit.
  auto release = [&] {
    for (int v = 0; v < volumes; v++) free(mask[v]);
  };
  // The index is written under a temporary name and replaces the output only
  // once it is whole: whatever ends the run first leaves the previous file.
  Zv_replacement *output = Zv_replace_begin(argv[2]);
  FILE *fid = output != nullptr ? Zv_replace_fopen(output, "wb") : nullptr;
  if (fid == nullptr) {
    int error = errno;
    if (output != nullptr) Zv_replace_cancel(output);
    // No memory for the stream is a failed allocation, not an unopenable file.
    if (error == ENOMEM) Zv_error("Insufficient memory\n");
    release();
    return -2;
  }
  int connectivity = atoi(argv[3]);
  // Connectivity 6 ignores the template: every byte set to 1 makes every
  // value a tiny positive number, so every grid position counts as inside.
  if (connectivity == 6) memset(mask[0], 1, sizeof(float) * static_cast<size_t>(length));
  int error = Zv_write_neighbour_index(fid, connectivity, mask[0], imgdim, pixdim, nifti0) < 0 ? errno : 0;
  // A fixed diagnostic: the neighbours found for one voxel.
  constexpr int kWatched = 103149;
  if (connectivity == 3 && length > kWatched) {
    int voxels[3] = {-1, -1, -1}, codes[3];
    Zv_get3PrevNeighbors(kWatched, mask[0], voxels, codes, imgdim, pixdim, nifti0);
    printf("v %d indsvoxels %d %d %d\n", kWatched, voxels[0], voxels[1], voxels[2]);
  }
  // The close writes what the stream still holds, and may fail.
  if (fclose(fid) != 0 && error == 0) error = errno;
  release();
  if (error != 0) Zv_replace_cancel(output);
  if (error == 0 && Zv_replace_commit(output) != 0) error = errno;
  if (error != 0) Zv_error("Neighbour index '%s' could not be written (%s)", argv[2], strerror(error));
  return 0;
}
