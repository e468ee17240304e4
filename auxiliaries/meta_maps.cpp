// meta_maps: whole-brain random-effects meta-regression. Reads a table of
// studies (effect and variance images, moderators), fits the model at every
// voxel by REML on all cores, and writes one map per result, all or nothing.
//
// The run goes in stages, each a library call: the table and its studies, the
// output set (refusals happen before anything is written), the images packed
// under the mask, the fit, the outputs, the commit.
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "vovId.h"

namespace {

const char kUsage[] =
    "Usage: %s TABLE OUTPUT_PREFIX [--moderators NAME[,NAME...]] [--mask MASK]\n"
    "       [--min-studies N] [--threads N] [--report Z]\n"
    "Fits a random-effects meta-regression by REML at every voxel of the studies in TABLE.\n"
    "  TABLE             CSV file with a header row; columns 'effect' and 'variance' hold image\n"
    "                    paths (relative ones are relative to the table's folder), other columns\n"
    "                    text or numbers (decimal form: 30, -1.5, 2e-3)\n"
    "  OUTPUT_PREFIX     maps are written as OUTPUT_PREFIX_<name>.nii.gz: tau2, q, k, for each\n"
    "                    coefficient j (0 the intercept, then the moderators) betaj, sej, zj, pj,\n"
    "                    and iter: the Fisher-scoring steps a voxel took, negative where the\n"
    "                    safeguarded search found the maximum (NaN where nothing was fitted);\n"
    "                    OUTPUT_PREFIX_outputs.txt lists them. The set replaces an earlier one\n"
    "                    of that prefix as a whole, or, when it cannot, leaves it as it was\n"
    "  --moderators      numeric columns to use as moderators, in this order, after the intercept\n"
    "  --mask MASK       fit only where MASK is non-zero (default: every voxel); only those\n"
    "                    voxels of the studies are held in memory\n"
    "  --min-studies N   fit a voxel where at least max(N, coefficients + 2) studies count (default 3)\n"
    "  --threads N       worker threads (default and at most: the processors available)\n"
    "  --report Z        also write OUTPUT_PREFIX_report.html, the cluster report of the intercept's\n"
    "                    z map at |z| >= Z (Z > 0): positive z and negative z, each with its figure;\n"
    "                    P is the one-sided p-value of z, Phi(-|z|); the mask, if any, is the background\n"
    "  --help, --version\n";

void usage(FILE *stream, const char *program) { fprintf(stream, kUsage, program); }

// What the command line asked for.
struct Options {
  std::string table, prefix, mask;
  std::vector<std::string> moderators;
  int min_studies = 3;
  int threads = 0;
  double report_z = 0.0;  // 0: no report
};

// A whole number from min to max, or false.
bool parse_count(const char *text, int min, int max, int *value) {
  char *end = nullptr;
  errno = 0;
  long v = strtol(text, &end, 10);
  if (end == text || *end != '\0' || errno != 0 || v < min || v > max) return false;
  *value = static_cast<int>(v);
  return true;
}

std::vector<std::string> split_names(const std::string &list) {
  std::vector<std::string> names;
  for (size_t start = 0;;) {
    size_t comma = list.find(',', start);
    names.push_back(list.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) return names;
    start = comma + 1;
  }
}

// Parses the command line; returns -1 to go on, otherwise the exit status.
int parse_arguments(int argc, char **argv, Options *o) {
  std::vector<const char *> positional;
  for (int i = 1; i < argc; i++) {
    const char *a = argv[i];
    const bool has_value = i + 1 < argc;
    if (strcmp(a, "--help") == 0) {
      usage(stdout, argv[0]);
      return 0;
    } else if (strcmp(a, "--version") == 0) {
      printf("meta_maps %s\n", Zv_version());
      return 0;
    } else if (strcmp(a, "--moderators") == 0 && has_value) {
      o->moderators = split_names(argv[++i]);
      for (const std::string &name : o->moderators)
        if (name.empty()) {
          fprintf(stderr, "meta_maps: an empty moderator name in '%s'\n", argv[i]);
          return 2;
        }
    } else if (strcmp(a, "--mask") == 0 && has_value) {
      o->mask = argv[++i];
    } else if (strcmp(a, "--min-studies") == 0 && has_value) {
      if (!parse_count(argv[++i], 1, 1000000, &o->min_studies)) {
        fprintf(stderr, "meta_maps: --min-studies needs a whole number from 1, not '%s'\n", argv[i]);
        return 2;
      }
    } else if (strcmp(a, "--threads") == 0 && has_value) {
      if (!parse_count(argv[++i], 0, 1000000, &o->threads)) {
        fprintf(stderr, "meta_maps: --threads needs a whole number from 0 (all cores), not '%s'\n", argv[i]);
        return 2;
      }
    } else if (strcmp(a, "--report") == 0 && has_value) {
      char *end = nullptr;
      const char *text = argv[++i];
      o->report_z = strtod(text, &end);
      if (end == text || *end != '\0' || !(o->report_z > 0.0 && std::isfinite(o->report_z))) {
        fprintf(stderr, "meta_maps: --report needs a z threshold greater than 0, not '%s'\n", text);
        usage(stderr, argv[0]);
        return 2;
      }
    } else if (a[0] == '-' && a[1] == '-') {
      usage(stderr, argv[0]);
      return 2;
    } else {
      positional.push_back(a);
    }
  }
  if (positional.size() != 2) {
    usage(stderr, argv[0]);
    return 2;
  }
  o->table = positional[0];
  o->prefix = positional[1];
  return -1;
}

const char *plural(long n, const char *one, const char *many) { return n == 1 ? one : many; }

double now() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// The processors this process may run on.
int available_processors() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
  return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

void report_loading(long done, long total, void *) {
  fprintf(stderr, "\rmeta_maps: loading image %ld of %ld", done, total);
}

void report_progress(long done, long total, void *) {
  fprintf(stderr, "\rmeta_maps: fitting %3d%% (%ld of %ld voxels)", static_cast<int>(100 * done / total), done, total);
}

// One map: packed values, spread over the grid when written.
struct Map {
  const Zv_image_block *block;
  std::string name;  // after the prefix
  short intent;      // NIfTI intent code
  float outside;     // the value outside the mask
  float *packed;
};

int write_map(const char *path, const void *context) {
  const Map &m = *static_cast<const Map *>(context);
  nifti_1_header hdr = m.block->grid;
  hdr.intent_p2 = hdr.intent_p3 = 0.0f;
  hdr.cal_min = hdr.cal_max = 0.0f;
  memset(hdr.intent_name, 0, sizeof hdr.intent_name);
  snprintf(hdr.intent_name, sizeof hdr.intent_name, "%s", m.name.c_str());
  memset(hdr.descrip, 0, sizeof hdr.descrip);
  snprintf(hdr.descrip, sizeof hdr.descrip, "meta_maps %s", m.name.c_str());
  float *volume[1] = {Zv_malloc_float(m.block->grid_voxels)};
  Zv_image_block_unpack(m.block, m.packed, m.outside, volume[0]);
  Zv_save_nifti(hdr, m.intent, 0.0f, 1, m.block->grid_voxels, volume, "%s", path);
  free(volume[0]);
  return 0;
}

// The cluster report of the intercept's z map; its cluster counts go to a
// page shared with the process that runs the tool.
struct Report {
  const Map *z;
  float *background;
  double threshold;
  std::string title;
  int *clusters;
};

int write_report(const char *path, const void *context) {
  const Report &r = *static_cast<const Report *>(context);
  float *z = Zv_malloc_float(r.z->block->grid_voxels);
  Zv_image_block_unpack(r.z->block, r.z->packed, NAN, z);
  char why[1024];
  int result = Zv_z_map_report_page(path, r.title.c_str(), r.z->block->grid_voxels, z, r.background, r.threshold,
                                    &r.z->block->grid, r.clusters, why, sizeof why);
  if (result != 0) Zv_error("%s", why);
  free(z);
  return result;
}

[[noreturn]] void out_of_memory() { Zv_error("Insufficient memory\n"); }

}  // namespace

int main(int argc, char **argv) {
  Zv_error_as_tool("meta_maps");
  std::set_new_handler(out_of_memory);
  Options o;
  int status = parse_arguments(argc, argv, &o);
  if (status >= 0) return status;
  const bool progress = isatty(2) == 1;
  const double start = now();
  char why[4096];

  // Refusals that need no image come first: the table, its studies, the output folder.
  Zv_table *table = Zv_table_read(o.table.c_str(), why, sizeof why);
  if (table == nullptr) Zv_error("%s", why);
  std::vector<const char *> moderator_names;
  for (const std::string &m : o.moderators) moderator_names.push_back(m.c_str());
  Zv_studies_options study_options;
  study_options.moderators = moderator_names.data();
  study_options.moderator_count = static_cast<int>(moderator_names.size());
  study_options.min_studies = o.min_studies;
  Zv_studies *studies = Zv_studies_from_table(table, &study_options, why, sizeof why);
  if (studies == nullptr) Zv_error("%s", why);
  Zv_table_free(table);
  const size_t slash = o.prefix.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : o.prefix.substr(0, slash);
  const std::string base = o.prefix.substr(slash == std::string::npos ? 0 : slash + 1);
  Zv_output_set *set = Zv_output_set_begin(folder.c_str(), (base + "_outputs.txt").c_str(), why, sizeof why);
  if (set == nullptr) Zv_error("%s", why);

  // The effect images, then the variance images, packed under the mask.
  const int k = Zv_studies_count(studies), p = Zv_studies_columns(studies), needed = Zv_studies_needed(studies);
  const int cores = available_processors();
  const int threads = o.threads > 0 && o.threads < cores ? o.threads : cores;
  std::vector<const char *> paths;
  for (int image : {ZV_STUDY_EFFECT, ZV_STUDY_VARIANCE})
    for (int i = 0; i < k; i++) paths.push_back(Zv_studies_image(studies, i, image));
  Zv_image_block_options load_options;
  load_options.mask = o.mask.empty() ? nullptr : o.mask.c_str();
  load_options.threads = threads;
  if (progress) load_options.progress = report_loading;
  Zv_image_block block;
  if (Zv_load_image_block(&block, 2 * k, paths.data(), &load_options, why, sizeof why) != 0) Zv_error("%s", why);
  if (progress) fprintf(stderr, "\r%60s\r", "");
  if (block.voxels == 0) Zv_error("The mask '%s' selects no voxel", o.mask.c_str());
  const double loaded = now();

  // The fit, on the voxels held.
  const int n = block.voxels;
  std::vector<Map> maps;
  maps.reserve(4 + 4 * static_cast<size_t>(p));
  auto add_map = [&maps, &block, n](const std::string &name, short intent, float outside) {
    maps.push_back({&block, name, intent, outside, Zv_malloc_float(n)});
    return maps.back().packed;
  };
  // Intent codes of the NIfTI-1 standard: 1001 estimate, 5 z score, 22 p-value.
  std::vector<float *> beta(static_cast<size_t>(p)), se(beta), z(beta), pv(beta);
  Zv_meta_maps_out out;
  out.tau2 = add_map("tau2", 1001, NAN);
  out.q = add_map("q", 0, NAN);
  out.k = add_map("k", 0, 0.0f);
  for (size_t j = 0; j < static_cast<size_t>(p); j++) {
    const std::string J = std::to_string(j);
    beta[j] = add_map("beta" + J, 1001, NAN);
    se[j] = add_map("se" + J, 0, NAN);
    z[j] = add_map("z" + J, 5, NAN);
    pv[j] = add_map("p" + J, 22, NAN);
  }
  out.beta = beta.data();
  out.se = se.data();
  out.z = z.data();
  out.p = pv.data();
  out.iter = add_map("iter", 0, NAN);
  const int fitted = Zv_meta_maps(&out, n, k, block.image, block.image + k, p, Zv_studies_design(studies), nullptr,
                                  o.min_studies, threads, progress ? report_progress : nullptr, nullptr);
  if (progress) fprintf(stderr, "\r%60s\r", "");
  if (fitted < 0)
    Zv_error("The model could not be set up for %d %s and %d %s", k, plural(k, "study", "studies"), p,
             plural(p, "coefficient", "coefficients"));
  const double fit_done = now();
  // Apart from too few studies, a voxel not fitted is singular (iter NaN)
  // or has no maximum established (iter holds the steps it took).
  long too_few = 0, searched = 0, no_maximum = 0;
  for (int v = 0; v < n; v++) {
    if (out.k[v] < static_cast<float>(needed))
      too_few++;
    else if (std::isnan(out.tau2[v]) && !std::isnan(out.iter[v]))
      no_maximum++;
    else if (out.iter[v] < 0.0f)
      searched++;
  }

  // The outputs: the report first (the longest to write), then the maps.
  std::vector<Zv_output> outputs;
  std::vector<std::string> names;
  names.reserve(1 + maps.size());
  Report report{&maps[3 + 2], block.mask, o.report_z, "", nullptr};  // z0, after tau2, q, k, beta0, se0
  if (o.report_z > 0.0) {
    void *shared = mmap(nullptr, 2 * sizeof(int), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) out_of_memory();
    report.clusters = static_cast<int *>(shared);
    report.clusters[0] = report.clusters[1] = 0;
    char title[4096];
    snprintf(title, sizeof title, "Clusters of the intercept's z map %s_z0 at |z| \u2265 %g", base.c_str(), o.report_z);
    report.title = title;
    names.push_back(base + "_report.html");
    outputs.push_back({names.back().c_str(), "report", write_report, &report});
  }
  for (const Map &m : maps) {
    names.push_back(base + "_" + m.name + ".nii.gz");
    outputs.push_back({names.back().c_str(), "map", write_map, &m});
  }
  if (progress) fprintf(stderr, "meta_maps: writing %d outputs", static_cast<int>(outputs.size()));
  if (Zv_output_set_write(set, outputs.data(), static_cast<int>(outputs.size()), threads, why, sizeof why) != 0 ||
      Zv_output_set_commit(set, why, sizeof why) != 0)
    Zv_error("%s", why);
  Zv_output_set_free(set);
  if (progress) fprintf(stderr, "\r%60s\r", "");
  const double written = now();

  std::string moderators;
  for (const std::string &m : o.moderators) moderators += (moderators.empty() ? "" : ", ") + m;
  printf("Studies: %d (%s)\n", k, o.table.c_str());
  printf("Moderators: %s (%d %s with the intercept)\n", moderators.empty() ? "none" : moderators.c_str(), p,
         plural(p, "coefficient", "coefficients"));
  printf("Grid: %d x %d x %d; voxels %s: %d\n", block.grid.dim[1], block.grid.dim[2], block.grid.dim[3],
         block.mask != nullptr ? "in the mask" : "in all", n);
  printf("Voxels fitted: %d; with fewer than %d studies: %ld; singular: %ld; no maximum: %ld\n", fitted, needed,
         too_few, n - too_few - fitted - no_maximum, no_maximum);
  printf("Voxels fitted by the safeguarded search: %ld\n", searched);
  printf("Time: %.2f s (loading %.2f s, fitting %.2f s on %d thread%s, writing %.2f s)\n", written - start,
         loaded - start, fit_done - loaded, threads, threads == 1 ? "" : "s", written - fit_done);
  printf("Maps: %s_<name>.nii.gz for tau2, q, k", o.prefix.c_str());
  for (int j = 0; j < p; j++) printf(", beta%d, se%d, z%d, p%d", j, j, j, j);
  printf(", iter\n");
  if (report.clusters != nullptr) {
    printf("Report: %s_report.html: %d %s of z >= %g, %d of z <= -%g\n", o.prefix.c_str(), report.clusters[0],
           plural(report.clusters[0], "cluster", "clusters"), o.report_z, report.clusters[1], o.report_z);
    munmap(report.clusters, 2 * sizeof(int));
  }
  for (Map &m : maps) free(m.packed);
  Zv_image_block_free(&block);
  Zv_studies_free(studies);
  return 0;
}
