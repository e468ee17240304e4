// cluster_report: writes a self-contained HTML page that reports the clusters
// of a thresholded statistic map: one row per cluster with its highest peak,
// and for each cluster a block, shown on demand, with its local peaks and its
// breakdown by brain region.
#include <cstdlib>
#include <cstring>
#include <string>

#include "vovId.h"

namespace {

const char kUsage[] =
    "Usage: %s map mode page.html [--probability image] [--atlas image]\n"
    "  map          thresholded statistic map (voxels above the threshold keep their value, others 0)\n"
    "  mode         0 voxel indexes; 1 millimetres; 2 Z scores with P; 3 negated Z scores with P\n"
    "  page.html    the page to write\n"
    "  --probability  per-voxel probability q (the page shows 1 - q); needed for modes 2 and 3\n"
    "  --atlas        atlas on the same grid (region code + Brodmann area / 100); without it\n"
    "                 every region is undefined\n";

// The page around the section: style classes e (section), t (heading table),
// h (heading cells and links), b (blocks), l (per-cluster links) and the
// ShowHide script that toggles the element with the given id.
const char kPageStart[] =
    "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>Cluster report</title>\n"
    "<style>\n"
    "body { font-family: sans-serif; font-size: 14px; color: #222; margin: 2em; }\n"
    ".e { border: 1px solid #9ab; border-radius: 4px; margin: 1em 0; padding: 0.5em; }\n"
    ".t { background: #e8eef4; }\n"
    ".h { font-weight: bold; color: #234; }\n"
    "a.h { text-decoration: none; }\n"
    ".b { padding: 0.25em 0.5em; }\n"
    ".l { margin: 0.2em 0 0.6em 1.5em; font-size: 12px; }\n"
    ".l .b { border-left: 3px solid #cde; margin-top: 0.3em; }\n"
    "td { padding: 1px 8px; vertical-align: top; }\n"
    "</style>\n"
    "<script>\n"
    "function ShowHide(id) {\n"
    "  var element = document.getElementById(id);\n"
    "  if (!element) return;\n"
    "  element.style.display = (element.style.display === 'none') ? 'block' : 'none';\n"
    "}\n"
    "</script>\n"
    "</head>\n<body>\n<h1>Cluster report</h1>\n";
const char kPageEnd[] = "\n</body>\n</html>\n";

void usage(const char *program) { fprintf(stderr, kUsage, program); }

// Loads a one-volume image on the map's grid; a different voxel count is fatal.
float *load_on_grid(const char *path, int length, const char *what) {
  nifti_1_header hdr;
  int other = 0;
  float *data[1];
  Zv_load_nifti_one_or_die(&hdr, &other, data, "%s", path);
  if (other != length)
    Zv_error("The %s '%s' has %d voxels, the map has %d: both must share one grid", what, path, other, length);
  return data[0];
}

}  // namespace

int main(int argc, char **argv) {
  const char *positional[3] = {nullptr, nullptr, nullptr};
  const char *probability_path = nullptr, *atlas_path = nullptr;
  int count = 0;
  for (int i = 1; i < argc; i++) {
    if (strcmp(argv[i], "--probability") == 0 && i + 1 < argc) {
      probability_path = argv[++i];
    } else if (strcmp(argv[i], "--atlas") == 0 && i + 1 < argc) {
      atlas_path = argv[++i];
    } else if (argv[i][0] == '-' && argv[i][1] == '-') {
      usage(argv[0]);
      return 2;
    } else if (count < 3) {
      positional[count++] = argv[i];
    } else {
      usage(argv[0]);
      return 2;
    }
  }
  char *end = nullptr;
  long mode = count == 3 ? strtol(positional[1], &end, 10) : 0;
  if (count != 3 || end == positional[1] || *end != '\0' || mode < -1000 || mode > 1000) {
    usage(argv[0]);
    return 2;
  }
  if (mode > 1 && probability_path == nullptr) {
    fprintf(stderr, "Mode %ld shows P values: give the probability map with --probability\n", mode);
    return 2;
  }

  nifti_1_header hdr;
  int length = 0;
  float *map[1];
  Zv_load_nifti_one_or_die(&hdr, &length, map, "%s", positional[0]);
  short *imgdim = &hdr.dim[1];
  float pixdim[3] = {hdr.srow_x[0], hdr.srow_y[1], hdr.srow_z[2]};
  float nifti0[3] = {hdr.srow_x[3], hdr.srow_y[3], hdr.srow_z[3]};

  float *probability = probability_path ? load_on_grid(probability_path, length, "probability map")
                                        : Zv_calloc_float(length);
  float *atlas = atlas_path ? load_on_grid(atlas_path, length, "atlas") : Zv_calloc_float(length);
  float *labels = Zv_calloc_float(length);
  // One entry per possible cluster: at most one per non-zero voxel.
  int nonzero = 0;
  for (int j = 0; j < length; j++) nonzero += map[0][j] != 0.0f;
  int *top_peaks = Zv_malloc_int(nonzero > 0 ? nonzero : 1);

  FILE *page = Zv_openw_or_die("%s", positional[2]);
  Zv_remove_incomplete_at_exit(positional[2]);
  fputs(kPageStart, page);
  int clusters = Zv_connected_components_labeling_report(length, map[0], probability, labels, top_peaks, atlas,
                                                         imgdim, pixdim, nifti0, page, nullptr,
                                                         static_cast<int>(mode));
  fputs(kPageEnd, page);
  bool written = ferror(page) == 0;
  if (fclose(page) != 0) written = false;
  free(map[0]);
  free(probability);
  free(atlas);
  free(labels);
  free(top_peaks);
  if (!written) Zv_error("Could not write the page '%s'", positional[2]);
  Zv_output_complete(positional[2]);
  printf("%s: %d clusters\n", positional[2], clusters);
  return 0;
}
