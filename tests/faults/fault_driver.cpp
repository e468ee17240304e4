// fault_driver: runs one library operation for the fault-injection runner.
//
//   fault_driver OPERATION OUTPUT_FOLDER INPUT_FOLDER
//
// Writers write into OUTPUT_FOLDER and print what the function returned;
// the other operations print a digest of their result, so that a run whose
// failed allocation was absorbed can be compared with a clean one. Exit
// status 0 after a result, 3 when the function returned its documented
// failure value, 2 for a wrong invocation; the library's fatal route ends
// with 1. Everything the driver itself needs comes from the library's
// allocators, so that its own allocations fail the library's way too.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vovId.h"

namespace {

// Exit status for a failure the called function reported itself (its documented failure value),
// kept apart from 1 of the fatal route and 2 for a bad invocation.
constexpr int kFailed = 3;

// Both folders are set by main from the command line before any operation runs; every operation
// reads them to build its paths.
const char *output_folder = nullptr;
const char *input_folder = nullptr;

// Deterministic pseudo-random numbers.
uint32_t state = 2463534242u;
// Xorshift over a fixed seed: every run draws the same sequence, which is what lets a run with an
// injected failure be compared digest for digest with a clean one. Each operation draws in a fixed
// order, so adding or moving a draw changes every later value and the expected digests.
uint32_t next_random() {
  state ^= state << 13;
  state ^= state >> 17;
  state ^= state << 5;
  return state;
}
// Keeps the top 24 bits and divides by 2^24, giving a value in [0, 1) on steps of 2^-24; the
// largest possible is 16777215 / 16777216, about 0.99999994.
float uniform() { return static_cast<float>(next_random() >> 8) / 16777216.0f; }

// FNV-1a over bytes: what the comparisons of results use.
uint64_t digest(const void *data, size_t bytes, uint64_t h = 1469598103934665603ull) {
  // Passing an earlier result as h chains several buffers into one digest, as the operations do;
  // the order of chaining matters, so digest(b, digest(a)) differs from digest(a, digest(b)).
  const unsigned char *p = static_cast<const unsigned char *>(data);
  for (size_t i = 0; i < bytes; i++) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}

// A float image header on a grid of nx × ny × nz voxels of 2 mm, in MNI space.
nifti_1_header grid_header(int nx, int ny, int nz) {
  nifti_1_header h;
  // Zeroing first leaves every field not set below at 0.
  memset(&h, 0, sizeof h);
  h.sizeof_hdr = 348;
  h.dim[0] = 3;
  h.dim[1] = static_cast<short>(nx);
  h.dim[2] = static_cast<short>(ny);
  h.dim[3] = static_cast<short>(nz);
  for (int d = 4; d < 8; d++) h.dim[d] = 1;
  // Datatype 16 with 32 bits per voxel is the NIfTI-1 code for 32-bit floats, matching the float
  // volumes written from it.
  h.datatype = 16;
  h.bitpix = 32;
  for (int d = 0; d < 8; d++) h.pixdim[d] = 2.0f;
  // Set after the loop, which gave every pixdim entry 2 mm.
  h.pixdim[0] = -1.0f;
  h.scl_slope = 1.0f;
  h.sform_code = 4;
  // The affine puts voxel i at x = nx − 2i: with nx = 9, i = 0 is at 9 and i = 8 at −7. Along y
  // and z the step is +2 from −ny and −nz, so for ny = 8, j = 0 is at −8 and j = 7 at 6.
  h.srow_x[0] = -2.0f;
  h.srow_x[3] = static_cast<float>(nx);
  h.srow_y[1] = 2.0f;
  h.srow_y[3] = -static_cast<float>(ny);
  h.srow_z[2] = 2.0f;
  h.srow_z[3] = -static_cast<float>(nz);
  // Four bytes copy the terminating NUL as well, filling the magic field.
  memcpy(h.magic, "n+1", 4);
  return h;
}

// Values lie in [−1, 3): uniform() * 4 − 1. The block comes from the library's allocator and is
// the caller's to free.
float *noise(int n) {
  float *values = Zv_malloc_float(n);
  for (int i = 0; i < n; i++) values[i] = uniform() * 4.0f - 1.0f;
  return values;
}

// A result value: printed, and the documented failure value ends with 3.
int returned(int value, bool failed) {
  // The value is printed whatever it is; only the exit status says whether it was the failure
  // value.
  printf("returned %d\n", value);
  return failed ? kFailed : 0;
}

int report_digest(uint64_t h) {
  printf("digest %016llx\n", static_cast<unsigned long long>(h));
  return 0;
}

// --- Writers ---------------------------------------------------------------

int save_nifti() {
  const int nx = 9, ny = 8, nz = 7, n = nx * ny * nz;
  // Two volumes of 9 × 8 × 7 = 504 voxels each.
  float *volumes[2] = {noise(n), noise(n)};
  Zv_save_nifti(grid_header(nx, ny, nz), 0, 0.0f, 2, n, volumes, "%s/image", output_folder);
  // The list of blocks to free ends with a null pointer.
  Zv_free_floats(volumes[0], volumes[1], nullptr);
  return returned(0, false);
}

// The same image with its gzip members compressed on three threads.
int save_nifti_threads() {
  const int nx = 9, ny = 8, nz = 7, n = nx * ny * nz;
  float *volumes[2] = {noise(n), noise(n)};
  Zv_save_nifti_threads(3, grid_header(nx, ny, nz), 0, 0.0f, 2, n, volumes, "%s/image", output_folder);
  Zv_free_floats(volumes[0], volumes[1], nullptr);
  return returned(0, false);
}

int save_binary_masked() {
  const int n = 40000;
  float *data = noise(n), *mask = noise(n);
  // A noise value is above 0 when uniform() exceeds 0.25, so about three quarters of the voxels
  // fall inside the 0/1 mask.
  for (int i = 0; i < n; i++) mask[i] = mask[i] > 0.0f ? 1.0f : 0.0f;
  int result = Zv_save_binary(data, mask, n, "%s/masked.bin", output_folder);
  Zv_free_floats(data, mask, nullptr);
  return returned(result, result == -1);
}

int save_binary() {
  const int n = 40000;
  float *data = noise(n);
  int result = Zv_save_binary(data, n, "%s/raw.bin", output_folder);
  free(data);
  return returned(result, result == -1);
}

int save_binary_Z() {
  const int n = 40000;
  float *data = Zv_malloc_float(n);
  // The values cycle through 0 to 96.
  for (int i = 0; i < n; i++) data[i] = static_cast<float>(i % 97);
  int result = Zv_save_binary_Z(data, n, "%s/packed.binZ", output_folder);
  free(data);
  // This writer has two failure values, −1 and −2; either one ends with status 3.
  return returned(result, result == -1 || result == -2);
}

int cp() {
  char source[ZV_TEXT_SIZE];
  // The source is read from the input folder and the copy goes to the output folder.
  snprintf(source, sizeof source, "%s/source.bin", input_folder);
  int result = Zv_cp(source, "%s/copy.bin", output_folder);
  return returned(result, result == -1);
}

// Statistics with a null sample, for the p-value maps.
struct Statistics {
  // n is the number of statistics, m the size of each null sample.
  int n, m;
  float *statistics, *positive_null, *negative_null;
};

Statistics statistics(int n) {
  Statistics s{n, 500, noise(n), Zv_malloc_float(500), Zv_malloc_float(500)};
  // After scaling, the statistics lie in [−3, 9).
  for (int i = 0; i < n; i++) s.statistics[i] *= 3.0f;
  for (int i = 0; i < s.m; i++) {
    // Evenly spaced nulls: at i = 250 of 500 the positive sample is 1.5 and the negative 1.0, so
    // the positive null spans [0, 3) and the negative [0, 2).
    s.positive_null[i] = 3.0f * static_cast<float>(i) / static_cast<float>(s.m);
    s.negative_null[i] = 2.0f * static_cast<float>(i) / static_cast<float>(s.m);
  }
  return s;
}

void release(Statistics &s) { Zv_free_floats(s.statistics, s.positive_null, s.negative_null, nullptr); }

int pvalue_map() {
  const int nx = 10, ny = 9, nz = 8;
  Statistics s = statistics(nx * ny * nz);
  char name[ZV_TEXT_SIZE];
  snprintf(name, sizeof name, "%s/p", output_folder);
  // This overload takes only the positive null; pvalue_maps below passes both.
  Zv_t_or_z_to_p(s.n, s.statistics, s.m, s.positive_null, grid_header(nx, ny, nz), name);
  release(s);
  // Nothing is read back from the call, so a run that comes back always reports 0; what was
  // written is judged from the files in the output folder.
  return returned(0, false);
}

int pvalue_maps() {
  const int nx = 10, ny = 9, nz = 8;
  Statistics s = statistics(nx * ny * nz);
  char name[ZV_TEXT_SIZE];
  snprintf(name, sizeof name, "%s/p", output_folder);
  Zv_t_or_z_to_p(s.n, s.statistics, s.m, s.positive_null, s.negative_null, grid_header(nx, ny, nz), name);
  release(s);
  return returned(0, false);
}

// --- Operations that only allocate ------------------------------------------

int smooth() {
  short dims[3] = {20, 18, 16};
  float pixdim[3] = {-2.0f, 2.0f, 2.0f};
  const int n = 20 * 18 * 16;
  float *in = noise(n), *out = Zv_malloc_float(n);
  // 20 × 18 × 16 = 5760 voxels; only the smoothed output enters the digest.
  Zv_smooth3d(in, out, 3.0f, dims, pixdim);
  uint64_t h = digest(out, sizeof(float) * n);
  Zv_free_floats(in, out, nullptr);
  return report_digest(h);
}

int resample() {
  const int nx = 12, ny = 11, nz = 10;
  nifti_1_header source_header = grid_header(nx, ny, nz);
  float *source = noise(nx * ny * nz);
  short dims[3] = {15, 13, 12};
  float pixdim[3] = {-1.5f, 1.5f, 1.5f}, origin[3] = {11.0f, -10.0f, -9.0f};
  float *out = Zv_malloc_float(15 * 13 * 12);
  // The source stays on its 12 × 11 × 10 grid of 2 mm and is resampled onto a 15 × 13 × 12 grid of
  // 1.5 mm; the string passed is only a name, the voxels come from source.
  Zv_trilinear_interp("source.nii", source_header, source, out, dims, pixdim, origin);
  uint64_t h = digest(out, sizeof(float) * 15 * 13 * 12);
  Zv_free_floats(source, out, nullptr);
  return report_digest(h);
}

int nearest_region() {
  short dims[3] = {30, 28, 26};
  float pixdim[3] = {-2.0f, 2.0f, 2.0f}, origin[3] = {30.0f, -28.0f, -26.0f};
  const int n = 30 * 28 * 26;
  float *values = Zv_calloc_float(n);
  // Up to 40 voxels of the 21840 are marked 1; two draws may hit the same voxel.
  for (int k = 0; k < 40; k++) values[next_random() % n] = 1.0f;
  voxel v = {4, 6, -2};
  // Only the returned number enters the digest.
  int nearest = Zv_nearest_region(v, n, values, dims, pixdim, origin);
  free(values);
  return report_digest(static_cast<uint64_t>(nearest));
}

int group_points() {
  const int n = 400;
  voxel *points = Zv_malloc_voxel(n);
  // Coordinates run from 0 to 89 on each axis.
  for (int i = 0; i < n; i++)
    points[i] = {static_cast<short>(next_random() % 90), static_cast<short>(next_random() % 90),
                 static_cast<short>(next_random() % 90)};
  // Room for one group per point, the most there could be.
  int **groups = Zv_malloc_pint(n);
  int count = Zv_cluster_sorted_voxels(groups, n, points);
  uint64_t h = digest(&count, sizeof count);
  for (int g = 0; g < count; g++) {
    // The first int of each group is taken as its member count, so the digest covers that count
    // and the members that follow it.
    h = digest(groups[g], sizeof(int) * (groups[g][0] + 1), h);
    free(groups[g]);
  }
  free(groups);
  free(points);
  return report_digest(h);
}

int factor() {
  const int n = 300;
  char **items = Zv_malloc_pchar(n), **levels = Zv_malloc_pchar(n);
  int *codes = Zv_malloc_int(n);
  // Labels are "level 0" to "level 36", so at most 37 distinct levels come back in levels, which
  // has room for all 300.
  for (int i = 0; i < n; i++) items[i] = Zv_malloc_string("level %u", next_random() % 37);
  int count = Zv_factor(n, items, codes, levels);
  // The level count is digested first, then the code of each item.
  uint64_t h = digest(codes, sizeof(int) * n, digest(&count, sizeof count));
  Zv_free_vs_string(n, items);
  Zv_free_vs_string(count, levels);
  free(items);
  free(levels);
  free(codes);
  return report_digest(h);
}

int sort() {
  const int n = 3000;
  float *values = noise(n);
  int *order = Zv_malloc_int(n);
  // order receives an ordering of the 3000 values; values itself is not digested.
  Zv_order_float_asc(n, values, order);
  char **names = Zv_malloc_pchar(n);
  for (int i = 0; i < n; i++) names[i] = Zv_malloc_string("%u", next_random() % 500);
  // The names are sorted in place; their bytes are digested one after another with no separator.
  Zv_sort_string_asc(n, names);
  uint64_t h = digest(order, sizeof(int) * n);
  for (int i = 0; i < n; i++) h = digest(names[i], strlen(names[i]), h);
  Zv_free_vs_string(n, names);
  free(names);
  free(values);
  free(order);
  return report_digest(h);
}

int load_nifti() {
  nifti_1_header h;
  int length = 0;
  // A one-element array: the loader stores the pointer to the single volume in data[0].
  float *data[1];
  Zv_load_nifti_one_or_die(&h, &length, data, "%s/map.nii.gz", input_folder);
  uint64_t result = digest(data[0], sizeof(float) * length);
  free(data[0]);
  return report_digest(result);
}

// The error-returning loader: a failed allocation must come back as its
// status and message (status 3 here), any other outcome is wrong (status 4).
int load_nifti_one_e() {
  char path[4096], why[512];
  snprintf(path, sizeof path, "%s/map.nii.gz", input_folder);
  nifti_1_header h;
  const int capacity = 100000;
  float *data = Zv_malloc_float(capacity);
  int status = Zv_load_nifti_one_e(path, &h, data, capacity, why, sizeof why);
  // The digest covers the x × y × z voxels the header reports, which must fit in the 100000 floats
  // given.
  uint64_t result = status == ZV_LOAD_OK ? digest(data, sizeof(float) * h.dim[1] * h.dim[2] * h.dim[3]) : 0;
  free(data);
  if (status == ZV_LOAD_OK) return report_digest(result);
  printf("%s\n", why);
  // Only an out-of-memory status whose message is exactly this text counts as the expected
  // failure; any other failure is status 4.
  return status == ZV_LOAD_NO_MEMORY && strcmp(why, "Insufficient memory") == 0 ? 3 : 4;
}

int components() {
  short dims[3] = {20, 18, 16};
  const int n = 20 * 18 * 16;
  float *values = noise(n), *labels = Zv_calloc_float(n);
  int *sizes = Zv_malloc_int(n);
  float *sums = Zv_malloc_float(n);
  // labels starts zeroed; the count is digested before the labels, and sizes and sums stay out of
  // the digest.
  int count = Zv_connected_components_labeling(n, n, values, labels, sizes, sums, dims);
  uint64_t h = digest(labels, sizeof(float) * n, digest(&count, sizeof count));
  Zv_free_floats(values, labels, sums, nullptr);
  free(sizes);
  return report_digest(h);
}

int reml() {
  const int k = 14;
  gsl_matrix *X = Zv_malloc_matrix(k, 2);
  float *y = Zv_malloc_float(k), *v = Zv_malloc_float(k);
  for (int i = 0; i < k; i++) {
    Zv_matrix_set(X, i, 0, 1.0f);
    // Two columns: an intercept and a moderator cycling 0, 1, 2 over the 14 studies.
    Zv_matrix_set(X, i, 1, static_cast<float>(i % 3));
    y[i] = uniform() * 2.0f;
    // Effects lie in [0, 2) and sampling variances in [0.05, 0.15).
    v[i] = 0.05f + 0.1f * uniform();
  }
  float Q = 0.0f;
  float tau2 = Zv_reml(&Q, X, k, y, v);
  Zv_free_matrix(X);
  // Six studies whose scoring never settles: the estimate comes from the
  // safeguarded search, in memory of its own.
  float y6[6] = {0.37f, 0.24f, -0.15f, 0.27f, 0.3f, -0.78f}, v6[6] = {2.021f, 1.06f, 0.762f, 0.455f, 0.835f, 0.135f};
  gsl_matrix *ones = Zv_malloc_matrix(6, 1);
  for (int i = 0; i < 6; i++) Zv_matrix_set(ones, i, 0, 1.0f);
  float Q6 = 0.0f;
  float tau2_6 = Zv_reml(&Q6, ones, 6, y6, v6);
  Zv_free_matrix(ones);
  Zv_free_floats(y, v, nullptr);
  uint64_t sum = digest(&Q, sizeof Q, digest(&tau2, sizeof tau2));
  // The chain runs tau2, Q, tau2_6 and Q6, in that order.
  return report_digest(digest(&Q6, sizeof Q6, digest(&tau2_6, sizeof tau2_6, sum)));
}

// TFCE and cluster extents over a whole volume and packed under a mask: a
// refused allocation is the -1 or null they return.
int tfce() {
  short dims[3] = {20, 18, 16};
  const int n = 20 * 18 * 16;
  // After scaling z lies in [−3, 9); packed collects, in voxel order, the z of every voxel whose
  // mask value is above 0, and count ends as their number.
  float *z = noise(n), *mask = noise(n), *out = Zv_malloc_float(n), *packed = Zv_malloc_float(n);
  int *sizes = Zv_malloc_int(n);
  int count = 0;
  for (int i = 0; i < n; i++) {
    z[i] *= 3.0f;
    if (mask[i] > 0.0f) packed[count++] = z[i];
  }
  float largest = Zv_tfce(n, z, out, dims, nullptr);
  int extent = Zv_cluster_extents(n, z, 1.5f, sizes, dims);
  // Either whole-volume pass returning its negative value marks the run as failed, but the digest
  // is still taken.
  bool failed = largest < 0.0f || extent < 0;
  uint64_t h = digest(out, sizeof(float) * n, digest(sizes, sizeof(int) * n));
  // The packed pass works on the same z values restricted to the mask, so only the first count
  // elements of out and sizes are digested for it.
  Zv_packed_grid *grid = Zv_packed_grid_from_mask(dims, mask);
  Zv_cluster_workspace *work = Zv_cluster_workspace_new(grid);
  if (work == nullptr) {
    failed = true;
  } else {
    const Zv_tfce_options options{0.5, 2.0, 26};
    largest = Zv_tfce_packed(grid, work, packed, out, &options);
    extent = Zv_cluster_extents_packed(grid, work, packed, 1.5f, sizes);
    h = digest(out, sizeof(float) * count, digest(sizes, sizeof(int) * count, h));
    h = digest(&largest, sizeof largest, digest(&extent, sizeof extent, h));
  }
  // Called whether or not the workspace was made.
  Zv_cluster_workspace_free(work);
  Zv_packed_grid_free(grid);
  Zv_free_floats(z, mask, out, packed, nullptr);
  free(sizes);
  if (failed) return returned(-1, true);
  return report_digest(h);
}

// A permutation test of meta-analysis maps, sign flips and permuted moderator
// rows, on threads: a refused allocation is the -1 it returns.
int meta_permutation() {
  short dims[3] = {10, 9, 8};
  const int n = 10 * 9 * 8, k = 8;
  float *mask = noise(n);
  Zv_packed_grid *grid = Zv_packed_grid_from_mask(dims, mask);
  // voxels is the number of grid points in the mask, the length of every per-study map.
  const int voxels = Zv_packed_grid_count(grid);
  float *effects[k], *variances[k];
  double design[2 * k];
  for (int i = 0; i < k; i++) {
    effects[i] = noise(voxels);
    variances[i] = noise(voxels);
    // Variances are mapped from [−1, 3) to 0.05 + 0.05·x, that is [0, 0.2).
    for (int v = 0; v < voxels; v++) variances[i][v] = 0.05f + 0.05f * variances[i][v];
    design[2 * i] = 1.0;
    // The design is row-major with two columns per study: 1 and i mod 3.
    design[2 * i + 1] = i % 3;
  }
  bool failed = grid == nullptr;
  // The FNV-1a offset basis, the same start digest uses by default, so both models chain into one
  // value.
  uint64_t h = 1469598103934665603ull;
  // The intercept-only model runs first, then the two-column one; the loop stops at the first
  // refusal.
  for (int columns = 1; columns <= 2 && !failed; columns++) {
    double intercept[k];
    for (double &x : intercept) x = 1.0;
    Zv_meta_permutation_model model;
    model.voxels = voxels;
    model.studies = k;
    model.effects = effects;
    model.variances = variances;
    model.columns = columns;
    // With one column the design is the column of ones; with two it is the full design array.
    model.design = columns == 1 ? intercept : design;
    model.grid = grid;
    Zv_meta_permutation_options options;
    options.permutations = 50;
    options.threads = 3;
    float *pperm = Zv_malloc_float(voxels), *pfwe = Zv_malloc_float(voxels), *ptfce = Zv_malloc_float(voxels),
          *pclust = Zv_malloc_float(voxels);
    Zv_meta_permutation_out out;
    out.pperm = &pperm;
    out.pfwe = &pfwe;
    out.ptfce = &ptfce;
    out.pclust = &pclust;
    char why[256];
    // Every one of the four p-value maps is asked for; on a refusal the reason is printed before
    // the failure status.
    if (Zv_meta_permutation(&model, &options, &out, nullptr, why, sizeof why) != 0) {
      printf("%s\n", why);
      failed = true;
    } else {
      float *maps[] = {pperm, pfwe, ptfce, pclust};
      for (float *map : maps) h = digest(map, sizeof(float) * voxels, h);
    }
    Zv_free_floats(pperm, pfwe, ptfce, pclust, nullptr);
  }
  for (int i = 0; i < k; i++) Zv_free_floats(effects[i], variances[i], nullptr);
  free(mask);
  Zv_packed_grid_free(grid);
  if (failed) return returned(-1, true);
  return report_digest(h);
}

// The null distribution of a test of two moderators over 3000 assignments
// (some without a fitted voxel), written as CSV.
int permutation_null() {
  const long N = 3000;
  Zv_meta_permutation_plan plan;
  plan.tested = 2;
  plan.first_tested = 1;
  plan.assignments = N;
  double *z[2];
  float *tfce[2];
  int *cluster[2];
  for (int t = 0; t < 2; t++) {
    z[t] = static_cast<double *>(innerZv_malloc(N, sizeof(double)));
    tfce[t] = Zv_malloc_float(N);
    cluster[t] = Zv_malloc_int(N);
    for (long a = 0; a < N; a++) {
      // Assignments 7, 507, 1007, 1507, 2007 and 2507 carry NaN, the six without a fitted voxel.
      z[t][a] = a % 500 == 7 ? NAN : 3.0 + uniform();
      tfce[t][a] = 100.0f * uniform();
      // Cluster sizes cycle through 0 to 312.
      cluster[t][a] = static_cast<int>(a % 313);
    }
  }
  Zv_meta_permutation_out out;
  out.max_z = z;
  out.max_tfce = tfce;
  out.max_cluster = cluster;
  char path[ZV_TEXT_SIZE], why[ZV_TEXT_SIZE];
  snprintf(path, sizeof path, "%s/null.csv", output_folder);
  int result = Zv_meta_permutation_write_null(path, &plan, &out, why, sizeof why);
  if (result != 0) printf("%s\n", why);
  for (int t = 0; t < 2; t++) {
    free(z[t]);
    free(tfce[t]);
    free(cluster[t]);
  }
  return returned(result, result == -1);
}

int p_adjust_bh() {
  const int n = 3000;
  double *p = static_cast<double *>(innerZv_malloc(n, sizeof(double)));
  float *p32 = Zv_malloc_float(n);
  // Products of two uniforms lie in [0, 1) and crowd toward 0; the float array holds the same
  // values rounded.
  for (int i = 0; i < n; i++) p32[i] = static_cast<float>(p[i] = uniform() * uniform());
  // Each call adjusts its array in place, passing it as both input and output.
  int counted = Zv_p_adjust_bh(n, p, p);
  int counted32 = Zv_p_adjust_bh(n, p32, p32);
  // The float results are digested first and chained into the double results.
  uint64_t h = digest(p, sizeof(double) * n, digest(p32, sizeof(float) * n));
  free(p);
  free(p32);
  if (counted < 0 || counted32 < 0) return returned(-1, true);
  return report_digest(h);
}

// --- Study tables, image blocks and output sets ---------------------------

// The path of a file of the input folder (in a buffer of its own per call site).
const char *input_path(char *buffer, size_t size, const char *name) {
  // The result points into buffer, so each call site passes a buffer of its own to keep earlier
  // paths intact.
  snprintf(buffer, size, "%s/%s", input_folder, name);
  return buffer;
}

// A failure the function returned: its reason, and the documented status.
int refused(const char *why) {
  printf("refused: %s\n", why);
  return kFailed;
}

int read_table() {
  char why[4096], path[4096];
  Zv_table *t = Zv_table_read(input_path(path, sizeof path, "studies.csv"), why, sizeof why);
  if (t == nullptr) return refused(why);
  // An empty digest is the offset basis, the start of the chain.
  uint64_t h = digest(nullptr, 0);
  // The digest covers the header names, then for each row its line number and its cells, all
  // concatenated.
  for (int c = 0; c < Zv_table_columns(t); c++) h = digest(Zv_table_header(t, c), strlen(Zv_table_header(t, c)), h);
  for (int r = 0; r < Zv_table_rows(t); r++) {
    const int line = Zv_table_line(t, r);
    h = digest(&line, sizeof line, h);
    for (int c = 0; c < Zv_table_columns(t); c++) h = digest(Zv_table_cell(t, r, c), strlen(Zv_table_cell(t, r, c)), h);
  }
  Zv_table_free(t);
  return report_digest(h);
}

// The studies of the input table with its moderators age and dose.
Zv_studies *input_studies(char *why, int size) {
  char path[4096];
  Zv_table *t = Zv_table_read(input_path(path, sizeof path, "studies.csv"), why, size);
  if (t == nullptr) return nullptr;
  const char *moderators[] = {"age", "dose"};
  Zv_studies_options options;
  options.moderators = moderators;
  options.moderator_count = 2;
  Zv_studies *s = Zv_studies_from_table(t, &options, why, size);
  // The table is released once the study list is built or refused; why holds the reason of
  // whichever step failed.
  Zv_table_free(t);
  return s;
}

int study_list() {
  char why[4096];
  Zv_studies *s = input_studies(why, sizeof why);
  if (s == nullptr) return refused(why);
  const int k = Zv_studies_count(s), p = Zv_studies_columns(s);
  // The design has k rows of p columns, all digested as one block of doubles.
  uint64_t h = digest(Zv_studies_design(s), sizeof(double) * static_cast<size_t>(k * p));
  for (int i = 0; i < k; i++) {
    h = digest(Zv_studies_image(s, i, ZV_STUDY_EFFECT), strlen(Zv_studies_image(s, i, ZV_STUDY_EFFECT)), h);
    h = digest(Zv_studies_image(s, i, ZV_STUDY_VARIANCE), strlen(Zv_studies_image(s, i, ZV_STUDY_VARIANCE)), h);
  }
  Zv_studies_free(s);
  return report_digest(h);
}

int load_block() {
  char why[4096];
  Zv_studies *s = input_studies(why, sizeof why);
  if (s == nullptr) return refused(why);
  const int k = Zv_studies_count(s);
  // Effect images fill the first k entries and variance images the next k, 2k paths in all.
  const char **paths = const_cast<const char **>(Zv_malloc_pchar(2 * k));
  for (int i = 0; i < k; i++) {
    paths[i] = Zv_studies_image(s, i, ZV_STUDY_EFFECT);
    paths[k + i] = Zv_studies_image(s, i, ZV_STUDY_VARIANCE);
  }
  Zv_image_block_options options;
  char mask[4096];
  options.mask = input_path(mask, sizeof mask, "study_mask.nii.gz");
  options.threads = 3;
  Zv_image_block block;
  const int result = Zv_load_image_block(&block, 2 * k, paths, &options, why, sizeof why);
  // Only the array of pointers is freed here; the strings came from Zv_studies_image, and the
  // study list is freed only after the load has used them.
  free(paths);
  Zv_studies_free(s);
  if (result != 0) return refused(why);
  // The digest covers the voxel index of the block, then each image's values over the same voxels.
  uint64_t h = digest(block.index, sizeof(int) * static_cast<size_t>(block.voxels));
  for (int i = 0; i < block.images; i++)
    h = digest(block.image[i], sizeof(float) * static_cast<size_t>(block.voxels), h);
  Zv_image_block_free(&block);
  return report_digest(h);
}

// The studies of the input table (effects and variances, the moderator age)
// fitted by DL with t tests, and their z maps combined by Fisher's method,
// on two threads each: what a refused allocation returns, or the digest of
// the maps.
int meta_maps_fit() {
  char why[4096];
  Zv_studies *s = input_studies(why, sizeof why);
  if (s == nullptr) return refused(why);
  const int k = Zv_studies_count(s), n = 8 * 7 * 6;
  float **volumes = Zv_malloc_pfloat(2 * k);
  for (int i = 0; i < k; i++) {
    int count = 0;
    nifti_1_header hdr;
    // A missing image goes through the fatal route and ends the process with 1.
    Zv_load_nifti_one_or_die(&hdr, &count, &volumes[i], "%s", Zv_studies_image(s, i, ZV_STUDY_EFFECT));
    Zv_load_nifti_one_or_die(&hdr, &count, &volumes[k + i], "%s", Zv_studies_image(s, i, ZV_STUDY_VARIANCE));
  }
  const int p = Zv_studies_columns(s);
  // Room for 8 single maps followed by 6 groups of p per-coefficient maps, n floats each.
  float *maps = Zv_malloc_float(n * (8 + 6 * p));
  float *per[6][3];
  for (int m = 0; m < 6; m++)
    for (int j = 0; j < p; j++) per[m][j] = maps + n * (8 + m * p + j);
  Zv_meta_maps_out out{maps, maps + n, maps + 2 * n, per[0], per[1], per[2], per[3], maps + 3 * n, maps + 4 * n,
                       maps + 5 * n, maps + 6 * n, nullptr, nullptr, maps + 7 * n, per[4], per[5], nullptr, nullptr};
  Zv_meta_options options;
  options.method = ZV_META_DL;
  options.test = ZV_META_TEST_T;
  options.threads = 2;
  const int fitted = Zv_meta_maps_fit(&out, n, k, volumes, volumes + k, p, Zv_studies_design(s), &options, why,
                                      sizeof why);
  // The whole buffer is digested before the result is checked; a refusal reports its reason
  // instead.
  uint64_t h = digest(maps, sizeof(float) * static_cast<size_t>(n) * static_cast<size_t>(8 + 6 * p));
  for (int i = 0; i < 2 * k; i++) free(volumes[i]);
  free(volumes);
  free(maps);
  Zv_studies_free(s);
  if (fitted < 0) return refused(why);
  return report_digest(h);
}

int meta_combine() {
  char why[4096], path[4096];
  Zv_table *t = Zv_table_read(input_path(path, sizeof path, "z_studies.csv"), why, sizeof why);
  if (t == nullptr) return refused(why);
  Zv_studies_options study_options;
  // The combined form reads z images per study rather than effects and variances.
  study_options.combined = true;
  Zv_studies *s = Zv_studies_from_table(t, &study_options, why, sizeof why);
  Zv_table_free(t);
  if (s == nullptr) return refused(why);
  const int k = Zv_studies_count(s), n = 8 * 7 * 6;
  float **z = Zv_malloc_pfloat(k);
  for (int i = 0; i < k; i++) {
    int count = 0;
    nifti_1_header hdr;
    Zv_load_nifti_one_or_die(&hdr, &count, &z[i], "%s", Zv_studies_image(s, i, ZV_STUDY_Z));
  }
  float *maps = Zv_malloc_float(3 * n);
  Zv_meta_combine_out out{maps, maps + n, maps + 2 * n};
  Zv_meta_combine_options options;
  options.method = ZV_META_FISHER;
  options.threads = 2;
  const int combined = Zv_meta_combine(&out, n, k, z, &options, why, sizeof why);
  uint64_t h = digest(maps, sizeof(float) * 3 * static_cast<size_t>(n));
  for (int i = 0; i < k; i++) free(z[i]);
  free(z);
  free(maps);
  Zv_studies_free(s);
  if (combined < 0) return refused(why);
  return report_digest(h);
}

// Writes the text given as context; 1 when it could not.
int write_text(const char *path, const void *context) {
  const char *text = static_cast<const char *>(context);
  FILE *f = fopen(path, "w");
  if (f == nullptr) return 1;
  bool ok = fputs(text, f) >= 0;
  // Each fprintf is evaluated before ok, so every line is attempted even after one failed; ok
  // stays false once any write failed.
  for (int i = 0; i < 2000; i++) ok = fprintf(f, "%s line %d\n", text, i) > 0 && ok;
  // 0 only when every write and the close succeeded.
  return fclose(f) == 0 && ok ? 0 : 1;
}

int write_output_set(const Zv_output *outputs, int count) {
  char why[4096];
  Zv_output_set *set = Zv_output_set_begin(output_folder, "set_outputs.txt", why, sizeof why);
  if (set == nullptr) return refused(why);
  // Write and commit run in that order; a failure of either still frees the set before reporting.
  if (Zv_output_set_write(set, outputs, count, 2, why, sizeof why) != 0 ||
      Zv_output_set_commit(set, why, sizeof why) != 0) {
    Zv_output_set_free(set);
    return refused(why);
  }
  Zv_output_set_free(set);
  return returned(0, false);
}

// The set before: four outputs, one of which the set after lacks.
int output_set_previous() {
  // Four outputs with "previous" contents; the later set keeps a and b, drops c and d and adds e.
  const Zv_output outputs[] = {{"set_a.txt", "text", write_text, "previous a"},
                               {"set_b.txt", "text", write_text, "previous b"},
                               {"set_c.txt", "text", write_text, "previous c"},
                               {"set_d.txt", "text", write_text, "previous d"}};
  return write_output_set(outputs, 4);
}

int output_set() {
  // Contents differ from the earlier set, so each file shows which set it came from.
  const Zv_output outputs[] = {{"set_a.txt", "text", write_text, "new a"},
                               {"set_b.txt", "text", write_text, "new b"},
                               {"set_e.txt", "text", write_text, "new e"}};
  return write_output_set(outputs, 3);
}

// Begins and frees a set: what the next run in the folder does first, which
// rolls back the commit a dead run could not undo.
int output_set_recover() {
  char why[4096];
  // The set is begun and freed without writing or committing.
  Zv_output_set *set = Zv_output_set_begin(output_folder, "set_outputs.txt", why, sizeof why);
  if (set == nullptr) return refused(why);
  Zv_output_set_free(set);
  return returned(0, false);
}

// One command-line operation: the name matched against the first argument, and the function whose
// result becomes the exit status.
struct Operation {
  const char *name;
  int (*run)();
};

const Operation kOperations[] = {
    {"save_nifti", save_nifti},
    {"save_nifti_threads", save_nifti_threads},
    {"save_binary_masked", save_binary_masked},
    {"save_binary", save_binary},
    {"save_binary_Z", save_binary_Z},
    {"cp", cp},
    {"pvalue_map", pvalue_map},
    {"pvalue_maps", pvalue_maps},
    {"smooth", smooth},
    {"resample", resample},
    {"nearest_region", nearest_region},
    {"group_points", group_points},
    {"factor", factor},
    {"sort", sort},
    {"load_nifti", load_nifti},
    {"load_nifti_one_e", load_nifti_one_e},
    {"components", components},
    {"reml", reml},
    {"tfce", tfce},
    {"meta_permutation", meta_permutation},
    {"permutation_null", permutation_null},
    {"p_adjust_bh", p_adjust_bh},
    {"read_table", read_table},
    {"study_list", study_list},
    {"load_block", load_block},
    {"meta_maps_fit", meta_maps_fit},
    {"meta_combine", meta_combine},
    {"output_set_previous", output_set_previous},
    {"output_set", output_set},
    {"output_set_recover", output_set_recover},
};

}  // namespace

int main(int argc, char **argv) {
  if (argc != 4) {
    fprintf(stderr, "Usage: %s operation output-folder input-folder\n", argv[0]);
    return 2;
  }
  output_folder = argv[2];
  input_folder = argv[3];
  // Names are matched exactly, and the first match runs.
  for (const Operation &op : kOperations)
    if (strcmp(op.name, argv[1]) == 0) return op.run();
  // An unknown operation is a wrong invocation, status 2.
  fprintf(stderr, "%s: no operation '%s'\n", argv[0], argv[1]);
  return 2;
}
