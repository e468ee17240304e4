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
    "       [--min-studies N] [--threads N] [--report Z|fwe|tfce]\n"
    "       [--permutations N [--seed S] [--tfce E,H,C] [--cluster-z Z]]\n"
    "Fits a random-effects meta-regression by REML at every voxel of the studies in TABLE.\n"
    "  TABLE             CSV file with a header row; columns 'effect' and 'variance' hold image\n"
    "                    paths (relative ones are relative to the table's folder), other columns\n"
    "                    text or numbers (decimal form: 30, -1.5, 2e-3)\n"
    "  OUTPUT_PREFIX     maps are written as OUTPUT_PREFIX_<name>.nii.gz: tau2, q, k, for each\n"
    "                    coefficient j (0 the intercept, then the moderators) betaj, sej, zj, pj\n"
    "                    and pfdrj (p adjusted by Benjamini-Hochberg over the fitted voxels),\n"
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
    "  --report fwe|tfce with --permutations: the report of the first tested coefficient's z map\n"
    "                    where its voxel (fwe) or TFCE (tfce) family-wise p is at most 0.05\n"
    "  --permutations N  a permutation test with N assignments, the identity among them (N >= 2):\n"
    "                    without moderators the intercept by sign flips of the studies' effects,\n"
    "                    with them each moderator by permuting the moderator rows among the studies;\n"
    "                    every distinct assignment once when there are at most N (exact), else N - 1\n"
    "                    drawn at random. Adds for each tested coefficient j the maps ppermj\n"
    "                    (uncorrected), pfwej (family-wise, maximum |z|), tfcej, ptfcej (maximum\n"
    "                    |TFCE|), pclustj (cluster extent) and OUTPUT_PREFIX_null.csv (per assignment\n"
    "                    the largest |z|, |TFCE| and cluster)\n"
    "  --seed S          where the generator of random assignments starts (default 1)\n"
    "  --tfce E,H,C      TFCE extent and height exponents and connectivity 6, 18 or 26\n"
    "                    (default 0.5,2,6)\n"
    "  --cluster-z Z     clusters are 26-connected voxels with |z| >= Z, each sign apart (default 3.1)\n"
    "  --help, --version\n";

void usage(FILE *stream, const char *program) { fprintf(stream, kUsage, program); }

// What the command line asked for.
struct Options {
  std::string table, prefix, mask;
  std::vector<std::string> moderators;
  int min_studies = 3;
  int threads = 0;
  double report_z = 0.0;  // 0: no report by a z threshold
  std::string report_rule;  // "fwe" or "tfce": a report by a corrected p
  long permutations = 0;    // 0: no permutation test
  Zv_meta_permutation_options permutation;
  std::vector<std::string> permutation_options;  // those given, which need --permutations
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

// A finite number, or false.
bool parse_number(const char *text, double *value) {
  char *end = nullptr;
  errno = 0;
  double v = strtod(text, &end);
  if (end == text || *end != '\0' || errno != 0 || !std::isfinite(v)) return false;
  *value = v;
  return true;
}

// TFCE's "E,H,C": E >= 0, H > -1, C one of 6, 18, 26.
bool parse_tfce(const char *text, Zv_tfce_options *o) {
  std::string s = text;
  size_t a = s.find(','), b = a == std::string::npos ? a : s.find(',', a + 1);
  if (b == std::string::npos) return false;
  Zv_tfce_options t;
  if (!parse_number(s.substr(0, a).c_str(), &t.E) || !parse_number(s.substr(a + 1, b - a - 1).c_str(), &t.H) ||
      !parse_count(s.substr(b + 1).c_str(), 6, 26, &t.connectivity))
    return false;
  if (!(t.E >= 0.0 && t.H > -1.0 && (t.connectivity == 6 || t.connectivity == 18 || t.connectivity == 26)))
    return false;
  *o = t;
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
      const char *text = argv[++i];
      if (strcmp(text, "fwe") == 0 || strcmp(text, "tfce") == 0) {
        o->report_rule = text;
        o->report_z = 0.0;
        o->permutation_options.push_back(std::string("--report ") + text);
      } else if (!parse_number(text, &o->report_z) || !(o->report_z > 0.0)) {
        fprintf(stderr,
                "meta_maps: --report needs a z threshold greater than 0, not '%s' (or fwe or tfce with "
                "--permutations)\n",
                text);
        usage(stderr, argv[0]);
        return 2;
      } else {
        o->report_rule.clear();
      }
    } else if (strcmp(a, "--permutations") == 0 && has_value) {
      int n = 0;
      if (!parse_count(argv[++i], 2, 1000000000, &n)) {
        fprintf(stderr, "meta_maps: --permutations needs a whole number from 2, not '%s'\n", argv[i]);
        return 2;
      }
      o->permutations = n;
    } else if (strcmp(a, "--seed") == 0 && has_value) {
      char *end = nullptr;
      const char *text = argv[++i];
      errno = 0;
      o->permutation.seed = strtoull(text, &end, 10);
      if (end == text || *end != '\0' || errno != 0 || text[0] == '-') {
        fprintf(stderr, "meta_maps: --seed needs a whole number from 0 to 18446744073709551615, not '%s'\n", text);
        return 2;
      }
      o->permutation_options.push_back("--seed");
    } else if (strcmp(a, "--tfce") == 0 && has_value) {
      if (!parse_tfce(argv[++i], &o->permutation.tfce)) {
        fprintf(stderr,
                "meta_maps: --tfce needs E,H,C with E >= 0, H > -1 and C one of 6, 18 and 26, not '%s'\n",
                argv[i]);
        return 2;
      }
      o->permutation_options.push_back("--tfce");
    } else if (strcmp(a, "--cluster-z") == 0 && has_value) {
      if (!parse_number(argv[++i], &o->permutation.cluster_z) || !(o->permutation.cluster_z > 0.0)) {
        fprintf(stderr, "meta_maps: --cluster-z needs a |z| greater than 0, not '%s'\n", argv[i]);
        return 2;
      }
      o->permutation_options.push_back("--cluster-z");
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
  if (o->permutations == 0 && !o->permutation_options.empty()) {
    fprintf(stderr, "meta_maps: %s needs --permutations\n", o->permutation_options[0].c_str());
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

// Assignments done of the permutation test, with the time left, on a
// terminal, at most five times a second.
struct Permuting {
  double start, shown;
};

void report_permutations(long done, long total, void *context) {
  Permuting &p = *static_cast<Permuting *>(context);
  const double at = now();
  if (at - p.shown < 0.2 && done < total) return;
  p.shown = at;
  const double left = done > 0 ? (at - p.start) * static_cast<double>(total - done) / static_cast<double>(done) : 0.0;
  fprintf(stderr, "\rmeta_maps: permutations %ld of %ld, %.0f s left  ", done, total, left);
}

// A cluster report page of one z map: its voxels at |z| >= threshold, or,
// with a corrected p map, those where that p is at most 0.05. Its cluster
// counts go to a page shared with the process that runs the tool.
struct Report {
  const Map *z;
  const Map *p;  // null: a report by the threshold
  float *background;
  double threshold;
  std::string title, headings[2];
  int *clusters;
};

constexpr double kLevel = 0.05;

int write_report(const char *path, const void *context) {
  const Report &r = *static_cast<const Report *>(context);
  const Zv_image_block *block = r.z->block;
  float *z = Zv_malloc_float(block->grid_voxels);
  double threshold = r.threshold;
  char why[1024];
  int result;
  if (r.p == nullptr) {
    Zv_image_block_unpack(block, r.z->packed, NAN, z);
    result = Zv_z_map_report_page(path, r.title.c_str(), block->grid_voxels, z, r.background, threshold, &block->grid,
                                  r.clusters, why, sizeof why);
  } else {
    // The voxels the p map selects keep their z, the others 0; the page
    // shows every voxel of the smallest |z| selected and above.
    float *shown = Zv_malloc_float(block->voxels);
    threshold = INFINITY;
    for (int v = 0; v < block->voxels; v++) {
      const bool selected = r.p->packed[v] <= kLevel && r.z->packed[v] != 0.0f;
      shown[v] = selected ? r.z->packed[v] : 0.0f;
      if (selected) threshold = std::min(threshold, std::fabs(static_cast<double>(r.z->packed[v])));
    }
    if (!std::isfinite(threshold)) threshold = 1.0;
    Zv_image_block_unpack(block, shown, 0.0f, z);
    free(shown);
    const char *headings[2] = {r.headings[0].c_str(), r.headings[1].c_str()};
    result = Zv_z_map_report_page_headed(path, r.title.c_str(), headings, block->grid_voxels, z, r.background,
                                         threshold, &block->grid, r.clusters, why, sizeof why);
  }
  if (result != 0) Zv_error("%s", why);
  free(z);
  return result;
}

// The critical values at family-wise p 0.05 of a tested coefficient.
struct Critical {
  double z, tfce, cluster;
};

// A permutation test: its plan, what the library fills, and the critical
// values, worked out before the outputs are committed (nothing may fail
// after).
struct Test {
  Zv_meta_permutation_plan plan;
  std::vector<std::vector<double>> max_z;
  std::vector<std::vector<float>> max_tfce;
  std::vector<std::vector<int>> max_cluster;
  std::vector<float *> pperm, pfwe, tfce, ptfce, pclust, max_tfce_of;
  std::vector<double *> max_z_of;
  std::vector<int *> max_cluster_of;
  std::vector<size_t> pfwe_map, ptfce_map;  // the maps of the first tested coefficient's corrected p
  Zv_meta_permutation_out out;
  std::vector<Critical> critical;

  // Room for the results of each tested coefficient, its maps added by
  // add_map(name, intent), which returns the map's index.
  template <typename AddMap, typename Packed>
  void prepare(AddMap add_map, Packed packed) {
    const size_t tested = static_cast<size_t>(plan.tested), N = static_cast<size_t>(plan.assignments);
    max_z.assign(tested, std::vector<double>(N));
    max_tfce.assign(tested, std::vector<float>(N));
    max_cluster.assign(tested, std::vector<int>(N));
    for (size_t t = 0; t < tested; t++) {
      const std::string j = std::to_string(plan.first_tested + static_cast<int>(t));
      pperm.push_back(packed(add_map("pperm" + j, 22)));
      pfwe_map.push_back(add_map("pfwe" + j, 22));
      pfwe.push_back(packed(pfwe_map.back()));
      tfce.push_back(packed(add_map("tfce" + j, 0)));
      ptfce_map.push_back(add_map("ptfce" + j, 22));
      ptfce.push_back(packed(ptfce_map.back()));
      pclust.push_back(packed(add_map("pclust" + j, 22)));
      max_z_of.push_back(max_z[t].data());
      max_tfce_of.push_back(max_tfce[t].data());
      max_cluster_of.push_back(max_cluster[t].data());
    }
    out.pperm = pperm.data();
    out.pfwe = pfwe.data();
    out.tfce = tfce.data();
    out.ptfce = ptfce.data();
    out.pclust = pclust.data();
    out.max_z = max_z_of.data();
    out.max_tfce = max_tfce_of.data();
    out.max_cluster = max_cluster_of.data();
  }

  void work_out_critical_values() {
    for (size_t t = 0; t < max_z.size(); t++) {
      // An assignment without a fitted voxel counts in none of the three.
      std::vector<double> tfce_t(max_tfce[t].begin(), max_tfce[t].end()),
          cluster_t(max_cluster[t].begin(), max_cluster[t].end());
      for (size_t a = 0; a < tfce_t.size(); a++)
        if (std::isnan(max_z[t][a])) tfce_t[a] = cluster_t[a] = NAN;
      const long N = plan.assignments;
      critical.push_back({Zv_fwe_critical(N, max_z[t].data(), kLevel), Zv_fwe_critical(N, tfce_t.data(), kLevel),
                          Zv_fwe_critical(N, cluster_t.data(), kLevel)});
    }
  }
};

int write_null(const char *path, const void *context) {
  const Test &test = *static_cast<const Test *>(context);
  char why[4096];
  if (Zv_meta_permutation_write_null(path, &test.plan, &test.out, why, sizeof why) != 0) Zv_error("%s", why);
  return 0;
}

// The permutation test in the summary: what was done, the critical values
// at family-wise p 0.05, and a plain word when no voxel can reach it.
void print_permutation_summary(const Test &test, const Options &o, const Zv_studies *studies) {
  const Zv_meta_permutation_plan &plan = test.plan;
  const long N = plan.assignments;
  if (plan.sign_flips)
    printf("Permutation test of the intercept: %s, %ld sign flips of the %d studies", plan.exhaustive ? "exact" : "random",
           N, plan.participants);
  else
    printf("Permutation test of the moderators: %s, %ld orders of the moderator rows of the %d studies",
           plan.exhaustive ? "exact" : "random", N, plan.participants);
  if (plan.exhaustive)
    printf(" (every distinct one)\n");
  else
    printf(" (the identity and %ld drawn from seed %llu)\n", N - 1, o.permutation.seed);
  for (int t = 0; t < plan.tested; t++) {
    const int j = plan.first_tested + t;
    const Critical &c = test.critical[static_cast<size_t>(t)];
    printf("Family-wise p <= %g for coefficient %d (%s) where |z| > %.6g, |TFCE| > %.6g, or in a cluster of |z| >= %g "
           "of more than %.0f voxels\n",
           kLevel, j, Zv_studies_column_name(studies, j), c.z, c.tfce, o.permutation.cluster_z, c.cluster);
  }
  if (plan.smallest_p > kLevel)
    printf("Too few studies for a permutation p of %g: the smallest p %ld %s can give is %.4g; the maps are written "
           "all the same\n",
           kLevel, N, plan.sign_flips ? "sign flips" : "orders", plan.smallest_p);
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
  maps.reserve(5 + 10 * static_cast<size_t>(p));
  auto add_map = [&maps, &block, n](const std::string &name, short intent, float outside) {
    maps.push_back({&block, name, intent, outside, Zv_malloc_float(n)});
    return maps.size() - 1;
  };
  auto packed = [&maps](size_t m) { return maps[m].packed; };
  // Intent codes of the NIfTI-1 standard: 1001 estimate, 5 z score, 22 p-value.
  std::vector<size_t> beta_map(static_cast<size_t>(p)), se_map(beta_map), z_map(beta_map), p_map(beta_map);
  std::vector<float *> beta(static_cast<size_t>(p)), se(beta), z(beta), pv(beta);
  Zv_meta_maps_out out;
  const size_t tau2_map = add_map("tau2", 1001, NAN), q_map = add_map("q", 0, NAN), k_map = add_map("k", 0, 0.0f);
  for (size_t j = 0; j < static_cast<size_t>(p); j++) {
    const std::string J = std::to_string(j);
    beta_map[j] = add_map("beta" + J, 1001, NAN);
    se_map[j] = add_map("se" + J, 0, NAN);
    z_map[j] = add_map("z" + J, 5, NAN);
    p_map[j] = add_map("p" + J, 22, NAN);
  }
  const size_t iter_map = add_map("iter", 0, NAN);
  for (size_t j = 0; j < static_cast<size_t>(p); j++) {
    beta[j] = packed(beta_map[j]);
    se[j] = packed(se_map[j]);
    z[j] = packed(z_map[j]);
    pv[j] = packed(p_map[j]);
  }
  out.tau2 = packed(tau2_map);
  out.q = packed(q_map);
  out.k = packed(k_map);
  out.beta = beta.data();
  out.se = se.data();
  out.z = z.data();
  out.p = pv.data();
  out.iter = packed(iter_map);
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
  // False discovery rate of every coefficient's p over the fitted voxels (NaN
  // elsewhere, which the adjustment leaves out).
  for (size_t j = 0; j < static_cast<size_t>(p); j++) {
    const size_t fdr = add_map("pfdr" + std::to_string(j), 22, NAN);
    if (Zv_p_adjust_bh(n, packed(p_map[j]), packed(fdr)) < 0) out_of_memory();
  }

  // The permutation test, on the voxels held.
  Test test;
  double permuted = fit_done;
  if (o.permutations > 0) {
    Zv_packed_grid *grid = Zv_packed_grid_new(&block.grid.dim[1], n, block.index);
    if (grid == nullptr) out_of_memory();
    Zv_meta_permutation_model model;
    model.voxels = n;
    model.studies = k;
    model.effects = block.image;
    model.variances = block.image + k;
    model.columns = p;
    model.design = Zv_studies_design(studies);
    model.min_studies = o.min_studies;
    model.grid = grid;
    Zv_meta_permutation_options options = o.permutation;
    options.permutations = o.permutations;
    options.threads = threads;
    Permuting permuting{now(), 0.0};
    if (progress) {
      options.progress = report_permutations;
      options.context = &permuting;
    }
    if (Zv_meta_permutation_plan_of(&model, &options, &test.plan, why, sizeof why) != 0) Zv_error("%s", why);
    test.prepare([&](const std::string &name, short intent) { return add_map(name, intent, NAN); }, packed);
    if (Zv_meta_permutation(&model, &options, &test.out, &test.plan, why, sizeof why) != 0) Zv_error("%s", why);
    if (progress) fprintf(stderr, "\r%60s\r", "");
    Zv_packed_grid_free(grid);
    test.work_out_critical_values();
    permuted = now();
  }

  // The outputs: the report first (the longest to write), then the maps.
  std::vector<Zv_output> outputs;
  std::vector<std::string> names;
  names.reserve(2 + maps.size());
  const bool reporting = o.report_z > 0.0 || !o.report_rule.empty();
  // The report's z map: the intercept's, or by a rule the first tested coefficient's.
  const int reported = o.report_rule.empty() ? 0 : test.plan.first_tested;
  Report report{&maps[z_map[static_cast<size_t>(reported)]], nullptr, block.mask, o.report_z, "", {}, nullptr};
  if (reporting) {
    void *shared = mmap(nullptr, 2 * sizeof(int), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) out_of_memory();
    report.clusters = static_cast<int *>(shared);
    report.clusters[0] = report.clusters[1] = 0;
    const std::string whose = reported == 0 ? std::string("the intercept's")
                                            : std::string("coefficient ") + std::to_string(reported) + "'s (" +
                                                  Zv_studies_column_name(studies, reported) + ")";
    const std::string map_name = base + "_z" + std::to_string(reported);
    char title[4096];
    if (o.report_rule.empty()) {
      snprintf(title, sizeof title, "Clusters of the intercept's z map %s at |z| \u2265 %g", map_name.c_str(),
               o.report_z);
    } else {
      const bool fwe = o.report_rule == "fwe";
      report.p = &maps[(fwe ? test.pfwe_map : test.ptfce_map)[0]];
      const char *rule = fwe ? "voxel" : "TFCE";
      snprintf(title, sizeof title, "Clusters of %s z map %s where its %s family-wise p (%s_%s%d) \u2264 %g",
               whose.c_str(), map_name.c_str(), rule, base.c_str(), fwe ? "pfwe" : "ptfce", reported, kLevel);
      report.headings[0] = std::string("Positive z: ") + rule + " family-wise p \u2264 0.05";
      report.headings[1] = std::string("Negative z: ") + rule + " family-wise p \u2264 0.05";
    }
    report.title = title;
    names.push_back(base + "_report.html");
    outputs.push_back({names.back().c_str(), "report", write_report, &report});
  }
  if (o.permutations > 0) {
    names.push_back(base + "_null.csv");
    outputs.push_back({names.back().c_str(), "null distribution", write_null, &test});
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
  if (o.permutations > 0) print_permutation_summary(test, o, studies);
  printf("Time: %.2f s (loading %.2f s, fitting %.2f s on %d thread%s", written - start, loaded - start,
         fit_done - loaded, threads, threads == 1 ? "" : "s");
  if (o.permutations > 0) printf(", permuting %.2f s", permuted - fit_done);
  printf(", writing %.2f s)\n", written - permuted);
  printf("Maps: %s_<name>.nii.gz for tau2, q, k", o.prefix.c_str());
  for (int j = 0; j < p; j++) printf(", beta%d, se%d, z%d, p%d", j, j, j, j);
  printf(", iter");
  for (int j = 0; j < p; j++) printf(", pfdr%d", j);
  for (int t = 0; t < (o.permutations > 0 ? test.plan.tested : 0); t++) {
    const int j = test.plan.first_tested + t;
    printf(", pperm%d, pfwe%d, tfce%d, ptfce%d, pclust%d", j, j, j, j, j);
  }
  printf("\n");
  if (o.permutations > 0) printf("Null distribution: %s_null.csv\n", o.prefix.c_str());
  if (report.clusters != nullptr) {
    if (o.report_rule.empty())
      printf("Report: %s_report.html: %d %s of z >= %g, %d of z <= -%g\n", o.prefix.c_str(), report.clusters[0],
             plural(report.clusters[0], "cluster", "clusters"), o.report_z, report.clusters[1], o.report_z);
    else
      printf("Report: %s_report.html: %d %s of positive z, %d of negative z, where the %s family-wise p <= 0.05\n",
             o.prefix.c_str(), report.clusters[0], plural(report.clusters[0], "cluster", "clusters"),
             report.clusters[1], o.report_rule == "fwe" ? "voxel" : "TFCE");
    munmap(report.clusters, 2 * sizeof(int));
  }
  for (Map &m : maps) free(m.packed);
  Zv_image_block_free(&block);
  Zv_studies_free(studies);
  return 0;
}
