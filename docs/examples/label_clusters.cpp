// Labels the 26-connected clusters of a thresholded statistic map and prints
// each cluster's size and sum, largest sum first.
#include <cstdio>
#include <cstdlib>

#include <vovId.h>

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s thresholded_map\n", argv[0]);
    return 2;
  }
  nifti_1_header hdr;
  int length = 0;
  float *map = nullptr;
  Zv_load_nifti_one_or_die(&hdr, &length, &map, "%s", argv[1]);
  // At most one cluster per positive voxel.
  int positive = 0;
  for (int i = 0; i < length; i++) positive += map[i] > 0.0f;
  float *labels = Zv_calloc_float(length);  // 1..K inside clusters, 0 elsewhere
  int *sizes = Zv_malloc_int(positive + 1);
  float *sums = Zv_malloc_float(positive + 1);
  int clusters = Zv_connected_components_labeling(length, positive, map, labels, sizes, sums, &hdr.dim[1]);
  printf("%d clusters\n", clusters);
  for (int k = 0; k < clusters; k++) printf("cluster %d: %d voxels, sum %.1f\n", k + 1, sizes[k], sums[k]);
  free(map);
  free(labels);
  free(sizes);
  free(sums);
  return 0;
}
