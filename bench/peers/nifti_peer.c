/* The reference NIfTI-1 C library doing what the library's benchmark does:
 *   nifti_peer load <image> <repeats>        median seconds of reading the
 *                                            image with its data, then freeing it;
 *   nifti_peer save <image> <out> <repeats>  reads once, then the median
 *                                            seconds of writing it to <out>.
 * Built only for the comparison, against Debian's libnifti2-dev. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <nifti1_io.h>

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec * 1e-9;
}

static int compare(const void *a, const void *b) {
  double x = *(const double *)a, y = *(const double *)b;
  return (x > y) - (x < y);
}

static double median(double *times, int n) {
  qsort(times, (size_t)n, sizeof *times, compare);
  return times[n / 2];
}

int main(int argc, char **argv) {
  if (argc == 4 && strcmp(argv[1], "load") == 0) {
    int repeats = atoi(argv[3]) > 0 ? atoi(argv[3]) : 1;
    double *times = malloc(sizeof *times * (size_t)repeats);
    for (int r = 0; r < repeats; r++) {
      double start = now();
      nifti_image *nim = nifti_image_read(argv[2], 1);
      if (nim == NULL || nim->data == NULL) return 1;
      nifti_image_free(nim);
      times[r] = now() - start;
    }
    printf("%.6f\n", median(times, repeats));
    return 0;
  }
  if (argc == 5 && strcmp(argv[1], "save") == 0) {
    int repeats = atoi(argv[4]) > 0 ? atoi(argv[4]) : 1;
    double *times = malloc(sizeof *times * (size_t)repeats);
    nifti_image *nim = nifti_image_read(argv[2], 1);
    if (nim == NULL || nim->data == NULL) return 1;
    if (nifti_set_filenames(nim, argv[3], 0, 1) != 0) return 1;
    for (int r = 0; r < repeats; r++) {
      double start = now();
      nifti_image_write(nim);
      times[r] = now() - start;
    }
    printf("%.6f\n", median(times, repeats));
    return 0;
  }
  fprintf(stderr, "usage: nifti_peer load <image> <repeats> | save <image> <out> <repeats>\n");
  return 64;
}
