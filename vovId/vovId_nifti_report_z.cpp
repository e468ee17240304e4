// The cluster report page of a z map: its positive and its negative clusters
// at |z| >= a threshold, as two reports of one page.
#include <cerrno>
#include <cmath>
#include <cstring>

#include "vovId_private.h"

// Builds the two headings from the threshold with %g, so 3.1 gives "Positive z: z ≥ 3.1" and
// "Negative z: z ≤ −3.1", then writes the page with those headings.
int Zv_z_map_report_page(const char *path, const char *title, int n, const float *z, float *background,
                         double threshold, const nifti_1_header *grid, int clusters[2], char *why, int size) {
  char above[128], below[128];
  snprintf(above, sizeof above, "Positive z: z \u2265 %g", threshold);
  snprintf(below, sizeof below, "Negative z: z \u2264 \u2212%g", threshold);
  const char *headings[2] = {above, below};
  return Zv_z_map_report_page_headed(path, title, headings, n, z, background, threshold, grid, clusters, why, size);
}

// Returns 0 on success, or -1 with a reason in why on bad input or a failed create or write.
// clusters[0] and clusters[1] get the positive and negative cluster counts whenever the file was
// opened.
int Zv_z_map_report_page_headed(const char *path, const char *title, const char *const headings[2], int n,
                                const float *z, float *background, double threshold, const nifti_1_header *grid,
                                int clusters[2], char *why, int size) {
  // !(threshold > 0) also rejects a NaN threshold.
  if (path == nullptr || title == nullptr || headings == nullptr || headings[0] == nullptr ||
      headings[1] == nullptr || z == nullptr || grid == nullptr || clusters == nullptr || n < 1 ||
      !(threshold > 0.0)) {
    innerZv_why(why, size, "No z map to report, or a threshold that is not above 0");
    return -1;
  }
  float *positive = Zv_calloc_float(n), *negative = Zv_calloc_float(n), *probability = Zv_calloc_float(n);
  float *labels_positive = Zv_calloc_float(n), *labels_negative = Zv_calloc_float(n), *atlas = Zv_calloc_float(n);
  int count_positive = 0, count_negative = 0;
  for (int v = 0; v < n; v++) {
    const double value = z[v];
    // Both maps hold magnitudes: the negative map stores -z, so its clusters are of positive
    // values, and its part uses mode 3 to print its thresholds with &le;.
    if (value >= threshold) {
      positive[v] = z[v];
      count_positive++;
    } else if (value <= -threshold) {
      negative[v] = -z[v];
      count_negative++;
    } else {
      // Voxels with |z| below the threshold stay 0 in both maps, and 0 is the background that the
      // cluster section skips.
      continue;
    }
    // The P column shows 1 - q: the one-sided p-value of z in the direction
    // of its sign, Phi(-|z|), to float resolution.
    probability[v] = static_cast<float>(Zv_pz(std::fabs(value)));
  }
  // One entry per possible cluster: at most one per voxel shown.
  int *top_positive = Zv_malloc_int(count_positive > 0 ? count_positive : 1);
  int *top_negative = Zv_malloc_int(count_negative > 0 ? count_negative : 1);
  // Both parts share probability, since each voxel is in at most one of them.
  Zv_cluster_report_part parts[2] = {
      {headings[0], "positive", positive, probability, labels_positive, top_positive, 2, 0},
      {headings[1], "negative", negative, probability, labels_negative, top_negative, 3, 0}};

  int result = 0;
  FILE *page = fopen(path, "w");
  if (page == nullptr) {
    innerZv_why(why, size, "The report '%s' could not be created (%s)", path, innerZv_reason(errno));
    result = -1;
  } else {
    short imgdim[3] = {grid->dim[1], grid->dim[2], grid->dim[3]};
    // Only the sform diagonal is read as the voxel size and its last column as the origin, so
    // rotation or shear terms are not used.
    float pixdim[3] = {grid->srow_x[0], grid->srow_y[1], grid->srow_z[2]};
    float nifti0[3] = {grid->srow_x[3], grid->srow_y[3], grid->srow_z[3]};
    Zv_cluster_report_page_parts(page, title, 2, parts, n, atlas, background, imgdim, pixdim, nifti0);
    fputs("\n</body>\n</html>\n", page);
    // A stream error is taken from ferror before fclose, and a close failure counts only when
    // nothing failed earlier; an errno of 0 falls back to EIO.
    int error = ferror(page) ? (errno != 0 ? errno : EIO) : 0;
    if (fclose(page) != 0 && error == 0) error = errno != 0 ? errno : EIO;
    if (error != 0) {
      innerZv_why(why, size, "The report '%s' could not be written (%s)", path, innerZv_reason(error));
      // A page that failed to be written is removed.
      Zv_remove_incomplete(path);
      result = -1;
    }
    clusters[0] = parts[0].clusters;
    clusters[1] = parts[1].clusters;
  }
  Zv_free_floats(positive, negative, probability, labels_positive, labels_negative, atlas,
                 static_cast<float *>(nullptr));
  Zv_free_ints(top_positive, top_negative, static_cast<int *>(nullptr));
  return result;
}
