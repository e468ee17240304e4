// cluster_report: writes a self-contained HTML page that reports the clusters
// of a thresholded statistic map: a figure of the map's maximum-intensity
// projections with each cluster's peak marked, one row per cluster with its
// highest peak, and for each cluster a block, shown on demand, with slices
// through its peak, its local peaks and its breakdown by brain region.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vovId.h"

namespace {

const char kUsage[] =
    "Usage: %s map mode page.html [--probability image] [--atlas image] [--background image]\n"
    "       %s --help | --version\n"
    "  map          thresholded statistic map (voxels above the threshold keep their value, others 0)\n"
    "  mode         0 voxel indexes; 1 millimetres; 2 Z scores with P; 3 negated Z scores with P\n"
    "  page.html    the page to write\n"
    "  --probability  per-voxel probability q (the page shows 1 - q); needed for modes 2 and 3\n"
    "  --atlas        atlas (region code + Brodmann area / 100); without it every region is undefined\n"
    "  --background   anatomical or mask image drawn under the figure's projections; without it the\n"
    "                 figure shows the outline of the map's finite non-zero voxels (of its finite\n"
    "                 voxels, the brain, when its corner voxel is NaN) and the grid's box\n"
    "  The page is titled with the map's file name and the mode. Its figure marks each cluster's\n"
    "  peak with a ring (or a line to the peak) under the map's coloured voxels, numbered where the\n"
    "  number fits, the 30 largest clusters per view by default; a control shows all markers or none.\n"
    "  Every image must lie on the map's grid (same dimensions and sform).\n"
    "  --help         print this text and exit\n"
    "  --version      print the version and exit\n"
    "An error ends the run with 'cluster_report: reason' on standard error and status 1; with\n"
    "VOVID_BACKTRACE=1 in the environment a back-trace follows. A page that exists is replaced only\n"
    "by a complete new one.\n";

const char kPageEnd[] = "\n</body>\n</html>\n";

void usage(FILE *stream, const char *program) { fprintf(stream, kUsage, program, program); }

// Loads a one-volume image that must lie on the map's grid: the same
// dimensions and sform rows, not merely as many voxels. Fatal otherwise.
float *load_on_grid(const char *path, const nifti_1_header &map, const char *what) {
  nifti_1_header hdr;
  int length = 0;
  float *data[1];
  Zv_load_nifti_one_or_die(&hdr, &length, data, "%s", path);
  char why[256];
  if (Zv_nifti_grid_differs(&hdr, &map, why, sizeof why))
    Zv_error("The %s '%s' is not on the map's grid (%s): both must share one grid", what, path, why);
  return data[0];
}

// The page's title and heading, written into title (of `size` bytes): the
// map's file name and what the mode (0 to 3) shows. No allocation: memory may
// be short.
void page_title(char *title, size_t size, const char *map_path, int mode) {
  static const char *const kShown[4] = {"voxel indexes", "millimetre coordinates", "Z scores with P values",
                                        "negated Z scores with P values"};
  const char *slash = strrchr(map_path, '/');
  snprintf(title, size, "Clusters of %s (mode %d: %s)", slash != nullptr ? slash + 1 : map_path, mode, kShown[mode]);
}

}  // namespace

int main(int argc, char **argv) {
  Zv_error_as_tool("cluster_report");
  const char *positional[3] = {nullptr, nullptr, nullptr};
  const char *probability_path = nullptr, *atlas_path = nullptr, *background_path = nullptr;
  int count = 0;
  if (argc == 2 && strcmp(argv[1], "--help") == 0) {
    usage(stdout, argv[0]);
    return 0;
  }
  if (argc == 2 && strcmp(argv[1], "--version") == 0) {
    printf("cluster_report %s\n", Zv_version());
    return 0;
  }
  for (int i = 1; i < argc; i++) {
    if (strcmp(argv[i], "--probability") == 0 && i + 1 < argc) {
      probability_path = argv[++i];
    } else if (strcmp(argv[i], "--atlas") == 0 && i + 1 < argc) {
      atlas_path = argv[++i];
    } else if (strcmp(argv[i], "--background") == 0 && i + 1 < argc) {
      background_path = argv[++i];
    } else if (argv[i][0] == '-' && argv[i][1] == '-') {
      usage(stderr, argv[0]);
      return 2;
    } else if (count < 3) {
      positional[count++] = argv[i];
    } else {
      usage(stderr, argv[0]);
      return 2;
    }
  }
  if (count != 3) {
    usage(stderr, argv[0]);
    return 2;
  }
  // The report knows modes 0 to 3; it would read any other as one of them.
  char *end = nullptr;
  long mode_number = strtol(positional[1], &end, 10);
  if (end == positional[1] || *end != '\0' || mode_number < 0 || mode_number > 3) {
    fprintf(stderr, "cluster_report: the mode is 0, 1, 2 or 3, not '%s'\n", positional[1]);
    return 2;
  }
  const int mode = static_cast<int>(mode_number);
  if (mode > 1 && probability_path == nullptr) {
    fprintf(stderr, "cluster_report: mode %d shows P values: give the probability map with --probability\n", mode);
    return 2;
  }

  nifti_1_header hdr;
  int length = 0;
  float *map[1];
  Zv_load_nifti_one_or_die(&hdr, &length, map, "%s", positional[0]);
  short *imgdim = &hdr.dim[1];
  float pixdim[3] = {hdr.srow_x[0], hdr.srow_y[1], hdr.srow_z[2]};
  float nifti0[3] = {hdr.srow_x[3], hdr.srow_y[3], hdr.srow_z[3]};

  float *probability = probability_path ? load_on_grid(probability_path, hdr, "probability map")
                                        : Zv_calloc_float(length);
  float *atlas = atlas_path ? load_on_grid(atlas_path, hdr, "atlas") : Zv_calloc_float(length);
  float *background = background_path ? load_on_grid(background_path, hdr, "background") : nullptr;
  float *labels = Zv_calloc_float(length);
  // One entry per possible cluster: at most one per non-zero voxel.
  int nonzero = 0;
  for (int j = 0; j < length; j++) nonzero += map[0][j] != 0.0f;
  int *top_peaks = Zv_malloc_int(nonzero > 0 ? nonzero : 1);

  // The page is written under a temporary name and replaces the file only
  // once it is whole: a failed run leaves the previous page.
  const char *page_path = positional[2];
  Zv_replacement *output = Zv_replace_begin(page_path);
  FILE *page = output != nullptr ? Zv_replace_fopen(output, "w") : nullptr;
  if (page == nullptr) {
    int error = errno;
    if (output != nullptr) Zv_replace_cancel(output);
    if (error == ENOMEM) Zv_error("Insufficient memory\n");
    Zv_error("The page '%s' cannot be created (%s)", page_path, strerror(error));
  }
  char title[PATH_MAX + 128];
  page_title(title, sizeof title, positional[0], mode);
  errno = 0;
  int clusters = Zv_cluster_report_page(page, title, length, map[0], probability, labels, top_peaks, atlas,
                                        background, imgdim, pixdim, nifti0, mode);
  fputs(kPageEnd, page);
  // A failed write leaves its reason in errno, and the close may fail too.
  int error = ferror(page) != 0 ? (errno != 0 ? errno : EIO) : 0;
  if (fclose(page) != 0 && error == 0) error = errno;
  free(map[0]);
  free(probability);
  free(atlas);
  free(background);
  free(labels);
  free(top_peaks);
  if (error != 0) Zv_replace_cancel(output);
  if (error == 0 && Zv_replace_commit(output) != 0) error = errno;
  if (error != 0) Zv_error("The page '%s' could not be written (%s)", page_path, strerror(error));
  printf("%s: %d cluster%s\n", page_path, clusters, clusters == 1 ? "" : "s");
  return 0;
}
