// Runs the library's NIfTI reader and writer for the interoperability checks:
//   nifti_probe load <image> <raw>   prints what Zv_load_nifti returned and
//                                    writes every volume's floats to <raw>;
//   nifti_probe save <image> <out> <intent code> <intent parameter>
//                                    loads <image> and saves it to <out>.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "vovId.h"

namespace {

// Prints the label and then n floats with %.9g, because nine significant digits are enough for any
// float to read back as the same value.
void print_floats(const char *name, const float *values, int n) {
  printf("%s", name);
  for (int i = 0; i < n; i++) printf(" %.9g", static_cast<double>(values[i]));
  printf("\n");
}

int load(const char *image, const char *raw) {
  nifti_1_header h;
  int volumes = 0, length = 0;
  // Holds 32768 slots, and that size is passed as the capacity; the code afterwards frees data[0]
  // to data[volumes-1], each holding length floats.
  std::vector<float *> data(32768);
  int kind = Zv_load_nifti(&h, &volumes, &length, data.data(), static_cast<int>(data.size()), "%s", image);
  printf("kind %d\nvolumes %d\nlength %d\n", kind, volumes, length);
  printf("dim");
  // h.dim has eight shorts, and dim[0] is printed along with the rest.
  for (short d : h.dim) printf(" %d", d);
  printf("\nintent_code %d\n", h.intent_code);
  print_floats("intent_p1", &h.intent_p1, 1);
  printf("datatype %d\nbitpix %d\n", h.datatype, h.bitpix);
  print_floats("scl_slope", &h.scl_slope, 1);
  print_floats("scl_inter", &h.scl_inter, 1);
  print_floats("srow_x", h.srow_x, 4);
  print_floats("srow_y", h.srow_y, 4);
  print_floats("srow_z", h.srow_z, 4);
  printf("sform_code %d\n", h.sform_code);
  // The raw file is the volumes written one after another as native floats, so 2 volumes of length
  // 3 give 24 bytes.
  FILE *out = fopen(raw, "wb");
  if (out == nullptr) return 2;
  for (int v = 0; v < volumes; v++) {
    // A short write ends with exit code 2, as do a failed open and a failed close.
    if (fwrite(data[v], sizeof(float), static_cast<size_t>(length), out) != static_cast<size_t>(length)) return 2;
    free(data[v]);
  }
  return fclose(out) == 0 ? 0 : 2;
}

// Passes the loaded header to the saver unchanged, along with the intent code and parameter from
// the command line, and returns 0 whatever either call does.
int save(const char *image, const char *out, short intent_code, float intent_p1) {
  nifti_1_header h;
  int volumes = 0, length = 0;
  std::vector<float *> data(32768);
  Zv_load_nifti(&h, &volumes, &length, data.data(), static_cast<int>(data.size()), "%s", image);
  Zv_save_nifti(h, intent_code, intent_p1, volumes, length, data.data(), "%s", out);
  for (int v = 0; v < volumes; v++) free(data[v]);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  // The argument count is checked together with the command word, so any other form falls through
  // to the usage message and exit code 64.
  if (argc == 4 && strcmp(argv[1], "load") == 0) return load(argv[2], argv[3]);
  if (argc == 6 && strcmp(argv[1], "save") == 0)
    return save(argv[2], argv[3], static_cast<short>(atoi(argv[4])), strtof(argv[5], nullptr));
  fprintf(stderr, "usage: nifti_probe load <image> <raw> | save <image> <out> <intent code> <intent parameter>\n");
  return 64;
}
