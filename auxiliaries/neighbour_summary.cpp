// neighbour_summary: reports on the files written by neighbour_index for a
// template: their sizes, and how many mask voxels have 0, 1, 2 or 3 previous
// neighbours in the connectivity-3 file.
#include <cstdint>
#include <cstdlib>

#include "vovId.h"

int main(int argc, char **argv) {
  if (argc < 3) {
    fprintf(stderr, "Usage: %s template connectivity3.bin [other.bin ...]\n", argv[0]);
    return 2;
  }
  nifti_1_header hdr;
  int length = 0;
  float *mask = nullptr;
  Zv_load_nifti_one_or_die(&hdr, &length, &mask, "%s", argv[1]);

  for (int a = 2; a < argc; a++) {
    FILE *f = Zv_openr_or_die("%s", argv[a]);
    fseek(f, 0, SEEK_END);
    long bytes = ftell(f);
    fclose(f);
    printf("%s: %ld bytes, %ld records of 24 bytes (grid of %d voxels)\n", argv[a], bytes, bytes / 24, length);
  }

  FILE *f = Zv_openr_or_die("%s", argv[2]);
  long histogram[4] = {0, 0, 0, 0}, inside = 0;
  int32_t record[6];
  for (int v = 0; v < length && fread(record, 4, 6, f) == 6; v++) {
    if (mask[v] == 0.0f) continue;
    inside++;
    int found = 0;
    for (int e = 0; e < 3; e++) found += record[2 * e] != -1;
    histogram[found]++;
  }
  fclose(f);
  printf("Mask voxels: %ld\n", inside);
  for (int n = 0; n < 4; n++) printf("  with %d previous neighbour%s: %ld\n", n, n == 1 ? "" : "s", histogram[n]);
  free(mask);
  return 0;
}
