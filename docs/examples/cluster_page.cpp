// Writes an HTML page reporting the clusters of a thresholded statistic map,
// with millimetre coordinates and the atlas region of each peak.
#include <cstdio>
#include <cstdlib>

#include <vovId.h>

int main(int argc, char **argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: %s thresholded_map atlas page.html\n", argv[0]);
    return 2;
  }
  nifti_1_header hdr, atlas_hdr;
  int length = 0, atlas_length = 0;
  float *map = nullptr, *atlas = nullptr;
  Zv_load_nifti_one_or_die(&hdr, &length, &map, "%s", argv[1]);
  Zv_load_nifti_one_or_die(&atlas_hdr, &atlas_length, &atlas, "%s", argv[2]);
  char why[200];
  if (Zv_nifti_grid_differs(&hdr, &atlas_hdr, why, sizeof why)) Zv_error("%s", why);
  // The image grid: sizes, signed voxel steps, position of voxel 0.
  float pixdim[3] = {hdr.srow_x[0], hdr.srow_y[1], hdr.srow_z[2]};
  float nifti0[3] = {hdr.srow_x[3], hdr.srow_y[3], hdr.srow_z[3]};
  float *labels = Zv_calloc_float(length);
  float *probability = Zv_calloc_float(length);  // P values show in modes 2 and 3 only
  int *top_peaks = Zv_malloc_int(length);        // one per cluster

  // The report is a fragment: the page gives it the ShowHide script its links call.
  FILE *page = Zv_openw_or_die("%s", argv[3]);
  fputs("<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><script>\n"
        "function ShowHide(id) { var e = document.getElementById(id);\n"
        "  e.style.display = e.style.display === 'none' ? 'block' : 'none'; }\n"
        "</script></head><body>\n",
        page);
  const int millimetres = 1;  // the mode: coordinates in mm, regions named
  int clusters = Zv_connected_components_labeling_report(length, map, probability, labels, top_peaks, atlas,
                                                         &hdr.dim[1], pixdim, nifti0, page, nullptr, millimetres);
  fputs("</body></html>\n", page);
  if (ferror(page) || fclose(page) != 0) Zv_error("Could not write '%s'", argv[3]);
  printf("%s: %d clusters\n", argv[3], clusters);
  free(map);
  free(atlas);
  free(labels);
  free(probability);
  free(top_peaks);
  return 0;
}
