// meta_maps: whole-brain meta-analysis. Reads a table of studies (effect
// images with variances or standard errors, t images with sample sizes, or z
// images; moderators), fits a random-effects meta-regression at every voxel
// with the estimator and test asked for, or combines z maps, on all cores,
// and writes one map per result, all or nothing.
//
// The run goes in stages, each a library call: the table and its studies, the
// output set (refusals happen before anything is written), the images packed
// under the mask, the fit or the combination, the outputs, the commit.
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

// The text holds a single conversion, %s, which usage fills with the program's name. Any other
// percent sign added to it would be read as a conversion too.
const char kUsage[] =
    "Usage: %s TABLE OUTPUT_PREFIX [--method M] [--test T] [--level L] [--moderators NAME[,NAME...]]\n"
    "       [--factors NAME[,NAME...]] [--combine stouffer|fisher] [--mask MASK] [--min-studies N]\n"
    "       [--threads N] [--report Z|fwe|tfce] [--permutations N [--seed S] [--tfce E,H,C] [--cluster-z Z]]\n"
    "Fits a random-effects meta-regression at every voxel of the studies in TABLE, or combines their z maps.\n"
    "  TABLE             CSV file with a header row. Its image columns say what the studies hold, one kind\n"
    "                    per table: 'effect' with 'variance' or 'se' (the standard error); 't' with the\n"
    "                    numbers 'n' (one group; Hedges' g as escalc's SMN) or 'n1' and 'n2' (two groups;\n"
    "                    escalc's SMD); or 'z' (with --combine; 'n' weights Stouffer's z by sqrt(n)).\n"
    "                    Image paths are relative to the table's folder; numbers are in decimal form\n"
    "                    (30, -1.5, 2e-3); a study whose moderator or size is empty or NA is left out\n"
    "  OUTPUT_PREFIX     maps are written as OUTPUT_PREFIX_<name>.nii.gz, listed in OUTPUT_PREFIX_outputs.txt:\n"
    "                    tau2, q, qp (p of Q), k, i2, h2, for each coefficient j (0 the intercept, then\n"
    "                    the moderators) betaj, sej, zj (tj with --test t or knha), pj, ci_lbj, ci_ubj,\n"
    "                    pfdrj (pj adjusted by Benjamini-Hochberg over the fitted voxels);\n"
    "                    with moderators qm and qmp (their omnibus test), without them pi_lb and pi_ub\n"
    "                    (the prediction interval; none with EE); df with --test t or knha; and iter,\n"
    "                    the estimator's steps (negative where a safeguarded search found the estimate).\n"
    "                    With --combine: z, p (one-sided), pfdr (p adjusted by Benjamini-Hochberg) and k.\n"
    "                    The set replaces an earlier one of that\n"
    "                    prefix as a whole, or, when it cannot, leaves it as it was\n"
    "  --method M        estimator of tau2, as metafor's rma: EE (or FE), DL, HE, HS, SJ, PM, EB, ML,\n"
    "                    REML (default)\n"
    "  --test T          z (default), t (k - p df) or knha (Knapp and Hartung)\n"
    "  --level L         confidence level of the intervals, percent (default 95)\n"
    "  --moderators      columns to use as moderators, in this order, after the intercept\n"
    "  --factors         moderators whose text is coded as categories, the first level (as R's\n"
    "                    factor() orders them in the C locale) the reference\n"
    "  --combine C       combine the studies' z maps: stouffer or fisher, as scipy.stats.combine_pvalues\n"
    "  --mask MASK       fit only where MASK is non-zero (default: every voxel); only those\n"
    "                    voxels of the studies are held in memory\n"
    "  --min-studies N   fit a voxel where at least max(N, coefficients + 2) studies count (default 3);\n"
    "                    combine where N do\n"
    "  --threads N       worker threads (default and at most: the processors available)\n"
    "  --report Z        also write OUTPUT_PREFIX_report.html, the cluster report of the intercept's\n"
    "                    z map (of the z of its t's p-value with t tests; of the combined z) at |z| >= Z\n"
    "                    (Z > 0): positive z and negative z, each with its figure; P is the one-sided\n"
    "                    p-value of z, Phi(-|z|); the mask, if any, is the background\n"
    "  --report fwe|tfce with --permutations: the report of the first tested coefficient's z map\n"
    "                    (a t map as the z of its p-values; with --combine the combined z) where its\n"
    "                    voxel (fwe) or TFCE (tfce) family-wise p is at most 0.05\n"
    "  --permutations N  a permutation test with N assignments, the identity among them (N >= 2):\n"
    "                    without moderators the intercept by sign flips of the studies' effects (of\n"
    "                    Hedges' g with t inputs; of the z with --combine, the combined z tested),\n"
    "                    with them each moderator by permuting the moderator rows among the studies;\n"
    "                    each assignment is refitted with the --method and --test of the fit, and the\n"
    "                    statistic is |z|, or |t| with --test t or knha (TFCE and clusters on it too);\n"
    "                    every distinct assignment once when there are at most N (exact), else N - 1\n"
    "                    drawn at random. Adds for each tested coefficient j the maps ppermj\n"
    "                    (uncorrected), pfwej (family-wise, maximum |z|), tfcej, ptfcej (maximum\n"
    "                    |TFCE|), pclustj (cluster extent) and OUTPUT_PREFIX_null.csv (per assignment\n"
    "                    the largest |z|, |TFCE| and cluster)\n"
    "  --seed S          where the generator of random assignments starts (default 1)\n"
    "  --tfce E,H,C      TFCE extent and height exponents and connectivity 6, 18 or 26\n"
    "                    (default 0.5,2,6)\n"
    "  --cluster-z Z     clusters are 26-connected voxels with |z| >= Z (|t| with t tests), each sign\n"
    "                    apart (default 3.1)\n"
    "  --help, --version\n";

void usage(FILE *stream, const char *program) { fprintf(stream, kUsage, program); }

// What the command line asked for.
struct Options {
  // table and prefix are set only after parsing succeeds. An empty mask means no mask, and main
  // turns that into a null mask path.
  std::string table, prefix, mask;
  std::vector<std::string> moderators, factors;
  // These hold the library's enum values as ints. The parsers return a negative number for an
  // unknown name, and parse_arguments refuses it.
  int method = ZV_META_REML;
  int test = ZV_META_TEST_Z;
  double level = 95.0;
  int combine = -1;  // a Zv_meta_combination, or -1: fit
  // After the loop, this is checked against --combine, since a combination takes no model.
  bool model_options = false;  // --method, --test or --level given
  // Passed both to the reading of the studies and to the fit or combination. The threshold each
  // voxel is counted against comes back from Zv_studies_needed.
  int min_studies = 3;
  // 0 asks for every available processor, and main also lowers a larger number to that count.
  int threads = 0;
  double report_z = 0.0;  // 0: no report by a z threshold
  std::string report_rule;  // "fwe" or "tfce": a report by a corrected p
  long permutations = 0;    // 0: no permutation test
  // Carries the seed, the TFCE settings and the cluster |z|. main copies it and adds the count,
  // the threads and the progress callback before the test.
  Zv_meta_permutation_options permutation;
  // When --permutations is missing, the first entry names the option in the message.
  std::vector<std::string> permutation_options;  // those given, which need --permutations
};

// A whole number from min to max, or false.
bool parse_count(const char *text, int min, int max, int *value) {
  char *end = nullptr;
  // errno is cleared so that an out-of-range number (ERANGE from strtol) can be told apart from a
  // valid one.
  errno = 0;
  long v = strtol(text, &end, 10);
  // Refuses empty text ("" leaves end at text), trailing junk ("12x" stops at 'x'), overflow and
  // values outside [min, max]. The range check also keeps the cast to int below from truncating.
  if (end == text || *end != '\0' || errno != 0 || v < min || v > max) return false;
  *value = static_cast<int>(v);
  return true;
}

// A finite number, or false.
bool parse_number(const char *text, double *value) {
  char *end = nullptr;
  errno = 0;
  double v = strtod(text, &end);
  // strtod accepts text such as "inf" and "nan"; the isfinite check refuses both.
  if (end == text || *end != '\0' || errno != 0 || !std::isfinite(v)) return false;
  *value = v;
  return true;
}

// TFCE's "E,H,C": E >= 0, H > -1, C one of 6, 18, 26.
bool parse_tfce(const char *text, Zv_tfce_options *o) {
  std::string s = text;
  // a is the first comma and b the second. With one comma or none, b is npos and the text is
  // refused. For "0.5,2,6", a is 3 and b is 5, which gives E "0.5", H "2" and C "6". A third comma
  // falls into C, where parse_count refuses it.
  size_t a = s.find(','), b = a == std::string::npos ? a : s.find(',', a + 1);
  if (b == std::string::npos) return false;
  // The parts go into a local copy, so *o stays untouched unless all three pass.
  Zv_tfce_options t;
  if (!parse_number(s.substr(0, a).c_str(), &t.E) || !parse_number(s.substr(a + 1, b - a - 1).c_str(), &t.H) ||
      !parse_count(s.substr(b + 1).c_str(), 6, 26, &t.connectivity))
    return false;
  // parse_count already limited C to 6..26, and this keeps only the three valid connectivities. E
  // and H are finite here, since parse_number refused the others.
  if (!(t.E >= 0.0 && t.H > -1.0 && (t.connectivity == 6 || t.connectivity == 18 || t.connectivity == 26)))
    return false;
  *o = t;
  return true;
}

// Splits at every comma and keeps empty pieces. "a,,b" gives a, "" and b; "," gives two empty
// names; "" gives one. parse_names depends on this to refuse empty names.
std::vector<std::string> split_names(const std::string &list) {
  std::vector<std::string> names;
  for (size_t start = 0;;) {
    size_t comma = list.find(',', start);
    names.push_back(list.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) return names;
    start = comma + 1;
  }
}

// A list of names; false (after the message) where one is empty.
bool parse_names(const char *option, const char *text, std::vector<std::string> *names) {
  *names = split_names(text);
  for (const std::string &name : *names)
    if (name.empty()) {
      fprintf(stderr, "meta_maps: an empty name in %s '%s'\n", option, text);
      return false;
    }
  return true;
}

// Parses the command line; returns -1 to go on, otherwise the exit status.
int parse_arguments(int argc, char **argv, Options *o) {
  // Positional arguments are collected in order and counted only after the loop.
  std::vector<const char *> positional;
  for (int i = 1; i < argc; i++) {
    const char *a = argv[i];
    // When an option is the last argument, has_value is false. Its branch is then skipped and it
    // lands in the '--' branch, which prints the usage.
    const bool has_value = i + 1 < argc;
    // The first --help or --version met ends parsing with status 0. An invalid option placed
    // earlier has already returned 2.
    if (strcmp(a, "--help") == 0) {
      usage(stdout, argv[0]);
      return 0;
    } else if (strcmp(a, "--version") == 0) {
      printf("meta_maps %s\n", Zv_version());
      return 0;
    } else if (strcmp(a, "--moderators") == 0 && has_value) {
      if (!parse_names("--moderators", argv[++i], &o->moderators)) return 2;
    } else if (strcmp(a, "--factors") == 0 && has_value) {
      if (!parse_names("--factors", argv[++i], &o->factors)) return 2;
    } else if (strcmp(a, "--method") == 0 && has_value) {
      o->method = Zv_meta_method_parse(argv[++i]);
      // Marks a model option as given so that --combine can refuse it after the loop.
      o->model_options = true;
      if (o->method < 0) {
        fprintf(stderr, "meta_maps: --method needs EE (or FE), DL, HE, HS, SJ, PM, EB, ML or REML, not '%s'\n",
                argv[i]);
        return 2;
      }
    } else if (strcmp(a, "--test") == 0 && has_value) {
      o->test = Zv_meta_test_parse(argv[++i]);
      o->model_options = true;
      if (o->test < 0) {
        fprintf(stderr, "meta_maps: --test needs z, t or knha, not '%s'\n", argv[i]);
        return 2;
      }
    } else if (strcmp(a, "--level") == 0 && has_value) {
      char *end = nullptr;
      const char *text = argv[++i];
      // Written as a negated range, so that a NaN level also fails, just as 0, 100 and anything
      // outside them do.
      o->level = strtod(text, &end);
      o->model_options = true;
      if (end == text || *end != '\0' || !(o->level > 0.0 && o->level < 100.0)) {
        fprintf(stderr, "meta_maps: --level needs a percentage between 0 and 100, not '%s'\n", text);
        return 2;
      }
    } else if (strcmp(a, "--combine") == 0 && has_value) {
      const char *text = argv[++i];
      // -2 marks an unknown name, kept apart from -1, which means "fit".
      o->combine = strcmp(text, "stouffer") == 0 ? ZV_META_STOUFFER : strcmp(text, "fisher") == 0 ? ZV_META_FISHER : -2;
      if (o->combine == -2) {
        fprintf(stderr, "meta_maps: --combine needs stouffer or fisher, not '%s'\n", text);
        return 2;
      }
    } else if (strcmp(a, "--mask") == 0 && has_value) {
      o->mask = argv[++i];
    } else if (strcmp(a, "--min-studies") == 0 && has_value) {
      // At least one study; the upper bound only keeps the value within an int.
      if (!parse_count(argv[++i], 1, 1000000, &o->min_studies)) {
        fprintf(stderr, "meta_maps: --min-studies needs a whole number from 1, not '%s'\n", argv[i]);
        return 2;
      }
    } else if (strcmp(a, "--threads") == 0 && has_value) {
      // 0 is allowed here and means every processor.
      if (!parse_count(argv[++i], 0, 1000000, &o->threads)) {
        fprintf(stderr, "meta_maps: --threads needs a whole number from 0 (all cores), not '%s'\n", argv[i]);
        return 2;
      }
    } else if (strcmp(a, "--report") == 0 && has_value) {
      const char *text = argv[++i];
      // fwe or tfce clears any earlier z threshold and records the option, so it will need
      // --permutations. A later number clears the rule, so the last --report given wins.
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
      // Parsed as an int, from 2 to 10^9, then widened into the long count.
      if (!parse_count(argv[++i], 2, 1000000000, &n)) {
        fprintf(stderr, "meta_maps: --permutations needs a whole number from 2, not '%s'\n", argv[i]);
        return 2;
      }
      o->permutations = n;
    } else if (strcmp(a, "--seed") == 0 && has_value) {
      char *end = nullptr;
      const char *text = argv[++i];
      errno = 0;
      // strtoull accepts a leading minus and negates the result, so "-1" would wrap to the largest
      // value. The check on text[0] refuses it.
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
  // Rules that span several options are checked after the loop, so their order on the command line
  // does not matter.
  if (o->permutations == 0 && !o->permutation_options.empty()) {
    fprintf(stderr, "meta_maps: %s needs --permutations\n", o->permutation_options[0].c_str());
    usage(stderr, argv[0]);
    return 2;
  }
  // A combination fits no model, so every model option is refused together with it.
  if (o->combine >= 0 && (o->model_options || !o->moderators.empty() || !o->factors.empty())) {
    fprintf(stderr, "meta_maps: --combine takes no model: no --method, --test, --level, --moderators or --factors\n");
    return 2;
  }
  o->table = positional[0];
  o->prefix = positional[1];
  return -1;
}

const char *plural(long n, const char *one, const char *many) { return n == 1 ? one : many; }

// Reads the monotonic clock, so the times printed as differences are not disturbed by changes to
// the wall clock.
double now() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// The processors this process may run on.
int available_processors() {
  // Counts the CPUs in this process's affinity mask, which may be fewer than the machine has.
  // hardware_concurrency, which may return 0, is the fallback and is floored at 1.
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
  return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

void report_loading(long done, long total, void *) {
  // The leading \r rewrites one terminal line. main later blanks it with 60 spaces.
  fprintf(stderr, "\rmeta_maps: loading image %ld of %ld", done, total);
}

void report_progress(long done, long total, void *) {
  // 100 * done is computed as a long before the division: 250 of 1000 prints 25%.
  fprintf(stderr, "\rmeta_maps: fitting %3d%% (%ld of %ld voxels)", static_cast<int>(100 * done / total), done, total);
}

// One map: packed values, spread over the grid when written.
struct Map {
  // The block supplies the grid header, the full voxel count and the unpacking of packed values
  // onto the grid.
  const Zv_image_block *block;
  std::string name;  // after the prefix
  short intent;      // NIfTI intent code
  float outside;     // the value outside the mask
  // add_map allocates one float for each held voxel; main frees these at its end.
  float *packed;
};

// Called with the path the output set chooses. It builds the header from the grid and names the
// map in both intent_name and descrip.
int write_map(const char *path, const void *context) {
  const Map &m = *static_cast<const Map *>(context);
  nifti_1_header hdr = m.block->grid;
  // Clears the intent parameters and the display range copied from the input grid, so the written
  // map carries none of them.
  hdr.intent_p2 = hdr.intent_p3 = 0.0f;
  hdr.cal_min = hdr.cal_max = 0.0f;
  // memset before snprintf zero-pads the fixed-size header field. snprintf cuts a name that does
  // not fit.
  memset(hdr.intent_name, 0, sizeof hdr.intent_name);
  snprintf(hdr.intent_name, sizeof hdr.intent_name, "%s", m.name.c_str());
  memset(hdr.descrip, 0, sizeof hdr.descrip);
  snprintf(hdr.descrip, sizeof hdr.descrip, "meta_maps %s", m.name.c_str());
  // Each call holds one full-grid volume only while it saves, then frees it.
  float *volume[1] = {Zv_malloc_float(m.block->grid_voxels)};
  // Voxels outside the mask get outside: NaN for most maps, 0 for k.
  Zv_image_block_unpack(m.block, m.packed, m.outside, volume[0]);
  Zv_save_nifti(hdr, m.intent, 0.0f, 1, m.block->grid_voxels, volume, "%s", path);
  free(volume[0]);
  return 0;
}

// Assignments done of the permutation test, with the time left, on a
// terminal, at most five times a second.
struct Permuting {
  // start is when the test began. shown is when a line was last printed; it starts at 0, so the
  // first call prints.
  double start, shown;
};

void report_permutations(long done, long total, void *context) {
  Permuting &p = *static_cast<Permuting *>(context);
  const double at = now();
  // A call within 0.2 s of the last line is skipped, except the final one, so the last count
  // always shows.
  if (at - p.shown < 0.2 && done < total) return;
  p.shown = at;
  // Extrapolates the mean time per assignment. With 40 of 200 done after 10 s, the time left is 10
  // * 160 / 40 = 40 s.
  const double left = done > 0 ? (at - p.start) * static_cast<double>(total - done) / static_cast<double>(done) : 0.0;
  fprintf(stderr, "\rmeta_maps: permutations %ld of %ld, %.0f s left  ", done, total, left);
}

// A cluster report page of one z map: its voxels at |z| >= threshold, or,
// with a corrected p map, those where that p is at most 0.05. Its cluster
// counts go to a page shared with the process that runs the tool.
struct Report {
  const Zv_image_block *block;
  const float *z;  // packed
  const float *p;  // packed; null: a report by the threshold
  // The block's mask image, which is null without --mask, drawn under the figure.
  float *background;
  // The |z| threshold. For a report by p, write_report replaces it with the smallest selected |z|.
  double threshold;
  std::string title, headings[2];
  // Two ints from a MAP_SHARED mapping: [0] counts positive clusters and [1] negative ones, as
  // main's summary reads them. A mapping shared across processes lets a page written in another
  // process still reach main.
  int *clusters;
};

// The family-wise level, used both for selecting report voxels and for the critical values.
constexpr double kLevel = 0.05;

int write_report(const char *path, const void *context) {
  const Report &r = *static_cast<const Report *>(context);
  const Zv_image_block *block = r.block;
  float *z = Zv_malloc_float(block->grid_voxels);
  double threshold = r.threshold;
  char why[1024];
  int result;
  if (r.p == nullptr) {
    // In this branch, voxels outside the mask are filled with NaN; the branch by p fills them with
    // 0.
    Zv_image_block_unpack(block, r.z, NAN, z);
    result = Zv_z_map_report_page(path, r.title.c_str(), block->grid_voxels, z, r.background, threshold, &block->grid,
                                  r.clusters, why, sizeof why);
  } else {
    // The voxels the p map selects keep their z, the others 0; the page
    // shows every voxel of the smallest |z| selected and above.
    float *shown = Zv_malloc_float(block->voxels);
    // Starts at infinity and shrinks to the smallest |z| among the selected voxels. For example,
    // selected z values of 3.4, -2.9 and 5.1 give 2.9.
    threshold = INFINITY;
    for (int v = 0; v < block->voxels; v++) {
      // A voxel is selected when its corrected p is at most 0.05 and its z is non-zero. A NaN p,
      // as in an unfitted voxel, fails the comparison and is left out.
      const bool selected = r.p[v] <= kLevel && r.z[v] != 0.0f;
      shown[v] = selected ? r.z[v] : 0.0f;
      if (selected) threshold = std::min(threshold, std::fabs(static_cast<double>(r.z[v])));
    }
    // With no voxel selected, the threshold stays infinite and becomes 1; every shown voxel is
    // then 0.
    if (!std::isfinite(threshold)) threshold = 1.0;
    // Outside the mask, voxels get 0, the same as unselected ones.
    Zv_image_block_unpack(block, shown, 0.0f, z);
    free(shown);
    // These pointers into r's strings stay valid for the call, since r outlives it.
    const char *headings[2] = {r.headings[0].c_str(), r.headings[1].c_str()};
    result = Zv_z_map_report_page_headed(path, r.title.c_str(), headings, block->grid_voxels, z, r.background,
                                         threshold, &block->grid, r.clusters, why, sizeof why);
  }
  // A failing page passes its reason to Zv_error.
  if (result != 0) Zv_error("%s", why);
  free(z);
  return result;
}

// The critical values at family-wise p 0.05 of a tested coefficient.
struct Critical {
  // For each tested coefficient: the |z| (or |t|), the |TFCE| and the cluster size that a voxel or
  // cluster must exceed for a family-wise p of 0.05.
  double z, tfce, cluster;
};

// A permutation test: its plan, what the library fills, and the critical
// values, worked out before the outputs are committed (nothing may fail
// after).
struct Test {
  // Filled by Zv_meta_permutation_plan_of before prepare. Its tested, first_tested and assignments
  // counts size everything below.
  Zv_meta_permutation_plan plan;
  // max_z[t][a] is the largest statistic of tested coefficient t under assignment a; the TFCE and
  // cluster maxima are laid out the same way.
  std::vector<std::vector<double>> max_z;
  std::vector<std::vector<float>> max_tfce;
  std::vector<std::vector<int>> max_cluster;
  // Per-coefficient pointers to packed maps, plus the data() of the vectors above. out points at
  // these arrays, so none of them may grow after prepare.
  std::vector<float *> pperm, pfwe, tfce, ptfce, pclust, max_tfce_of;
  std::vector<double *> max_z_of;
  std::vector<int *> max_cluster_of;
  // Holds raw pointers into this struct's own vectors, so a Test must not be copied or moved once
  // prepare has run.
  Zv_meta_permutation_out out;
  std::vector<Critical> critical;

  // Room for the results of each tested coefficient, its maps added by
  // add_map(name, intent), which returns its packed values.
  template <typename AddMap>
  void prepare(AddMap add_map) {
    // N counts the assignments, the identity among them. With 2 tested coefficients and 1000
    // assignments, each of the three maxima gets 2 rows of 1000.
    const size_t tested = static_cast<size_t>(plan.tested), N = static_cast<size_t>(plan.assignments);
    max_z.assign(tested, std::vector<double>(N));
    max_tfce.assign(tested, std::vector<float>(N));
    max_cluster.assign(tested, std::vector<int>(N));
    for (size_t t = 0; t < tested; t++) {
      // Map names use the coefficient's own number: with first_tested 1 and two tested, pperm1
      // through pclust2.
      const std::string j = std::to_string(plan.first_tested + static_cast<int>(t));
      // Intent 22 is NIfTI's p-value code; the tfce map gets 0, none.
      pperm.push_back(add_map("pperm" + j, 22));
      pfwe.push_back(add_map("pfwe" + j, 22));
      tfce.push_back(add_map("tfce" + j, 0));
      ptfce.push_back(add_map("ptfce" + j, 22));
      pclust.push_back(add_map("pclust" + j, 22));
      // Taken after assign, and these vectors never resize again, so the data() pointers stay
      // valid.
      max_z_of.push_back(max_z[t].data());
      max_tfce_of.push_back(max_tfce[t].data());
      max_cluster_of.push_back(max_cluster[t].data());
    }
    // The library receives arrays of per-coefficient pointers, one entry for each tested
    // coefficient.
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
      // A NaN in max_z marks an assignment with no fitted voxel. Its TFCE and cluster maxima are
      // blanked too, so all three leave out the same assignments.
      for (size_t a = 0; a < tfce_t.size(); a++)
        if (std::isnan(max_z[t][a])) tfce_t[a] = cluster_t[a] = NAN;
      const long N = plan.assignments;
      // Each of the three critical values comes from its own N maxima at the 0.05 level.
      critical.push_back({Zv_fwe_critical(N, max_z[t].data(), kLevel), Zv_fwe_critical(N, tfce_t.data(), kLevel),
                          Zv_fwe_critical(N, cluster_t.data(), kLevel)});
    }
  }
};

// Writes the per-assignment maxima gathered in out. A failure ends the run through Zv_error.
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
  const bool combining = o.combine >= 0;
  // A combination is always tested on z; a fit reports t under t or knha tests.
  const char *statistic = !combining && o.test != ZV_META_TEST_Z ? "t" : "z";
  if (combining)
    printf("Permutation test of the combined z: %s, %ld sign flips of the %d studies' z",
           plan.exhaustive ? "exact" : "random", N, plan.participants);
  else if (plan.sign_flips)
    printf("Permutation test of the intercept: %s, %ld sign flips of the %d studies", plan.exhaustive ? "exact" : "random",
           N, plan.participants);
  else
    printf("Permutation test of the moderators: %s, %ld orders of the moderator rows of the %d studies",
           plan.exhaustive ? "exact" : "random", N, plan.participants);
  // Exhaustive means every distinct assignment once. Otherwise the count is the identity plus N -
  // 1 drawn from the seed.
  if (plan.exhaustive)
    printf(" (every distinct one)\n");
  else
    printf(" (the identity and %ld drawn from seed %llu)\n", N - 1, o.permutation.seed);
  if (combining)
    printf("Model tested: %s of the signed z, two-sided in |z|\n",
           o.combine == ZV_META_FISHER ? "Fisher's combined z" : "Stouffer's z");
  else
    printf("Model tested: %s with %s tests, refitted under each assignment; the statistic is |%s|\n",
           Zv_meta_method_name(o.method), o.test == ZV_META_TEST_KNHA ? "knha" : statistic, statistic);
  for (int t = 0; t < plan.tested; t++) {
    const int j = plan.first_tested + t;
    const Critical &c = test.critical[static_cast<size_t>(t)];
    // The cluster value is a size: clusters larger than it, at the |z| threshold, reach the level.
    if (combining)
      printf("Family-wise p <= %g for the combined z where |z| > %.6g, |TFCE| > %.6g, or in a cluster of |z| >= %g "
             "of more than %.0f voxels\n",
             kLevel, c.z, c.tfce, o.permutation.cluster_z, c.cluster);
    else
      printf("Family-wise p <= %g for coefficient %d (%s) where |%s| > %.6g, |TFCE| > %.6g, or in a cluster of |%s| >= "
             "%g of more than %.0f voxels\n",
             kLevel, j, Zv_studies_column_name(studies, j), statistic, c.z, c.tfce, statistic, o.permutation.cluster_z,
             c.cluster);
  }
  // When smallest_p exceeds 0.05, no voxel can reach the level. This only warns, and the maps are
  // still written.
  if (plan.smallest_p > kLevel)
    printf("Too few studies for a permutation p of %g: the smallest p %ld %s can give is %.4g; the maps are written "
           "all the same\n",
           kLevel, N, plan.sign_flips ? "sign flips" : "orders", plan.smallest_p);
}

// Installed as the new-handler, so a failed operator new ends the run with the tool's usual memory
// message instead of throwing.
[[noreturn]] void out_of_memory() { Zv_error("Insufficient memory\n"); }

// What the studies hold, for the summary.
const char *input_words(int kind) {
  // The default case covers ZV_STUDIES_Z and any other kind.
  switch (kind) {
    case ZV_STUDIES_EFFECT_VARIANCE: return "effect and variance images";
    case ZV_STUDIES_EFFECT_SE: return "effect and standard-error images (variance = se^2)";
    case ZV_STUDIES_T_ONE_GROUP: return "t images of one group (n), as Hedges' g and its variance (escalc SMN)";
    case ZV_STUDIES_T_TWO_GROUPS: return "t images of two groups (n1, n2), as Hedges' g and its variance (escalc SMD)";
    default: return "z images";
  }
}

}  // namespace

int main(int argc, char **argv) {
  Zv_error_as_tool("meta_maps");
  std::set_new_handler(out_of_memory);
  Options o;
  // -1 means go on; otherwise it is the exit status, 0 after --help or --version and 2 after a bad
  // argument.
  int status = parse_arguments(argc, argv, &o);
  if (status >= 0) return status;
  // Progress lines are shown only when standard error is a terminal, so a redirected log gets no
  // carriage-return lines.
  const bool progress = isatty(2) == 1;
  const bool combining = o.combine >= 0;
  const double start = now();
  char why[4096];

  // Refusals that need no image come first: the table, its studies, the output folder.
  Zv_table *table = Zv_table_read(o.table.c_str(), why, sizeof why);
  if (table == nullptr) Zv_error("%s", why);
  // These pointers borrow o's strings, which live through main, so they stay valid for the studies
  // call.
  std::vector<const char *> moderator_names, factor_names;
  for (const std::string &m : o.moderators) moderator_names.push_back(m.c_str());
  for (const std::string &f : o.factors) factor_names.push_back(f.c_str());
  Zv_studies_options study_options;
  study_options.moderators = moderator_names.data();
  study_options.moderator_count = static_cast<int>(moderator_names.size());
  study_options.factors = factor_names.data();
  study_options.factor_count = static_cast<int>(factor_names.size());
  study_options.min_studies = o.min_studies;
  study_options.combined = combining;
  Zv_studies *studies = Zv_studies_from_table(table, &study_options, why, sizeof why);
  if (studies == nullptr) Zv_error("%s", why);
  // From here on, only studies is used.
  Zv_table_free(table);
  const size_t slash = o.prefix.rfind('/');
  // Splits the prefix at its last slash: "out/run1" gives "out" and "run1", "run1" gives "." and
  // "run1", and "/run1" gives "/" and "run1".
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : o.prefix.substr(0, slash);
  const std::string base = o.prefix.substr(slash == std::string::npos ? 0 : slash + 1);
  // Begun before any image is loaded, so its refusals come ahead of the long work.
  Zv_output_set *set = Zv_output_set_begin(folder.c_str(), (base + "_outputs.txt").c_str(), why, sizeof why);
  if (set == nullptr) Zv_error("%s", why);

  // The first images (effects, t or z), then the second ones (variances or
  // standard errors), packed under the mask.
  const int k = Zv_studies_count(studies), p = Zv_studies_columns(studies), needed = Zv_studies_needed(studies);
  const int kind = Zv_studies_kind(studies);
  const bool two_images = kind == ZV_STUDIES_EFFECT_VARIANCE || kind == ZV_STUDIES_EFFECT_SE;
  // The first image set is the z, the effect or the t images, depending on the kind. Only the
  // effect kinds have a second set, variances or standard errors.
  const int first_image = kind == ZV_STUDIES_Z ? ZV_STUDY_Z : two_images ? ZV_STUDY_EFFECT : ZV_STUDY_T;
  const int second_image = kind == ZV_STUDIES_EFFECT_SE ? ZV_STUDY_SE : ZV_STUDY_VARIANCE;
  const int cores = available_processors();
  // Zero, or a request above the processors available, gives all of them: 8 processors and
  // --threads 16 give 8.
  const int threads = o.threads > 0 && o.threads < cores ? o.threads : cores;
  std::vector<const char *> paths;
  // paths lists every first image, then, for the two-image kinds, every second image in the same
  // study order. The fit finds the second set at block.image + k.
  for (int i = 0; i < k; i++) paths.push_back(Zv_studies_image(studies, i, first_image));
  if (two_images)
    for (int i = 0; i < k; i++) paths.push_back(Zv_studies_image(studies, i, second_image));
  Zv_image_block_options load_options;
  load_options.mask = o.mask.empty() ? nullptr : o.mask.c_str();
  load_options.threads = threads;
  if (progress) load_options.progress = report_loading;
  Zv_image_block block;
  if (Zv_load_image_block(&block, static_cast<int>(paths.size()), paths.data(), &load_options, why, sizeof why) != 0)
    Zv_error("%s", why);
  // Overwrites the progress line with 60 spaces and returns the cursor.
  if (progress) fprintf(stderr, "\r%60s\r", "");
  // A block with no voxel ends the run before any output is written.
  if (block.voxels == 0) Zv_error("The mask '%s' selects no voxel", o.mask.c_str());
  const double loaded = now();

  // The fit or the combination, on the voxels held.
  const int n = block.voxels;
  std::vector<Map> maps;
  // Room for the usual number of maps. The packed pointers that add_map returns point to separate
  // allocations, so they stay valid if maps grows. Outputs take &m only after the last map is
  // added.
  maps.reserve(16 + 12 * static_cast<size_t>(p));
  // Each map gets n floats, one for each held voxel, which the library fills.
  auto add_map = [&maps, &block, n](const std::string &name, short intent, float outside) {
    maps.push_back({&block, name, intent, outside, Zv_malloc_float(n)});
    return maps.back().packed;
  };
  // Intent codes of the NIfTI-1 standard: 1001 estimate, 5 z score, 22 p-value.
  const bool t_test = o.test != ZV_META_TEST_Z;
  const char *statistic = t_test ? "t" : "z";
  float *report_z = nullptr;  // the packed map the report shows
  float *df_map = nullptr;    // the t tests' df (packed)
  int fitted = 0;
  // Counts for the summary. too_few: voxels under the needed studies. searched: found by the
  // safeguarded search (negative iter). no_maximum and singular: the two kinds of failed voxels.
  long too_few = 0, searched = 0, no_maximum = 0, singular = 0;
  // Each coefficient's statistic and p maps (packed), for the tests that follow the fit.
  std::vector<float *> statistic_maps, p_maps;
  // Iterative estimators, whose failed voxels the summary reports as "no maximum" or "no root".
  const bool iterative = o.method == ZV_META_ML || o.method == ZV_META_REML || o.method == ZV_META_EB ||
                         o.method == ZV_META_PM;
  // What was fitted or combined, which a permutation test repeats.
  Zv_meta_options fit_options;
  Zv_meta_combine_options combine_options;
  // Kept alive to the permutation test, which reuses combine_options and therefore these weights.
  std::vector<double> weights;
  if (combining) {
    Zv_meta_combine_out out;
    out.z = add_map("z", 5, NAN);
    out.p = add_map("p", 22, NAN);
    out.k = add_map("k", 0, 0.0f);
    // With an n column, each study's z is weighted by sqrt(n), so n 25 gives weight 5. Only
    // Stouffer's method uses the weights.
    const double *sizes = Zv_studies_sizes(studies, ZV_STUDY_N);
    if (sizes != nullptr)
      for (int i = 0; i < k; i++) weights.push_back(std::sqrt(sizes[i]));
    Zv_meta_combine_options &options = combine_options;
    options.method = static_cast<Zv_meta_combination>(o.combine);
    options.weights = o.combine == ZV_META_STOUFFER && sizes != nullptr ? weights.data() : nullptr;
    options.min_studies = o.min_studies;
    options.threads = threads;
    options.progress = progress ? report_progress : nullptr;
    fitted = Zv_meta_combine(&out, n, k, block.image, &options, why, sizeof why);
    if (fitted < 0) Zv_error("%s", why);
    // Voxels with fewer than the needed studies, counted from the k map.
    for (int v = 0; v < n; v++) too_few += out.k[v] < static_cast<float>(needed);
    report_z = out.z;
    statistic_maps = {out.z};
    // The combined p adjusted as every coefficient's p is.
    if (Zv_p_adjust_bh(n, out.p, add_map("pfdr", 22, NAN)) < 0) out_of_memory();
  } else {
    // p entries each, indexed by coefficient j, 0 being the intercept.
    std::vector<float *> beta(static_cast<size_t>(p)), se(beta), z(beta), pv(beta), lb(beta), ub(beta);
    // Value-initialized, so members not set below start empty: qm and qmp without moderators, df
    // with z tests, pi_lb and pi_ub with moderators or EE.
    Zv_meta_maps_out out{};
    out.tau2 = add_map("tau2", 1001, NAN);
    out.q = add_map("q", 0, NAN);
    out.qp = add_map("qp", 22, NAN);
    out.k = add_map("k", 0, 0.0f);
    out.i2 = add_map("i2", 0, NAN);
    out.h2 = add_map("h2", 0, NAN);
    // p > 1 means at least one moderator column beyond the intercept.
    if (p > 1) {
      out.qm = add_map("qm", 0, NAN);
      out.qmp = add_map("qmp", 22, NAN);
    }
    if (t_test) out.df = add_map("df", 0, NAN);
    for (size_t j = 0; j < static_cast<size_t>(p); j++) {
      const std::string J = std::to_string(j);
      beta[j] = add_map("beta" + J, 1001, NAN);
      se[j] = add_map("se" + J, 0, NAN);
      // Named t0, t1, … under t or knha tests and z0, … otherwise. z maps get intent 5; t maps get
      // none.
      z[j] = add_map(statistic + J, t_test ? 0 : 5, NAN);
      pv[j] = add_map("p" + J, 22, NAN);
      lb[j] = add_map("ci_lb" + J, 0, NAN);
      ub[j] = add_map("ci_ub" + J, 0, NAN);
    }
    out.beta = beta.data();
    out.se = se.data();
    out.z = z.data();
    out.p = pv.data();
    out.ci_lb = lb.data();
    out.ci_ub = ub.data();
    // The prediction interval comes only without moderators and not with EE.
    if (p == 1 && o.method != ZV_META_EE) {
      out.pi_lb = add_map("pi_lb", 0, NAN);
      out.pi_ub = add_map("pi_ub", 0, NAN);
    }
    out.iter = add_map("iter", 0, NAN);
    statistic_maps = z;
    p_maps = pv;
    Zv_meta_options &options = fit_options;
    options.method = static_cast<Zv_meta_method>(o.method);
    options.test = static_cast<Zv_meta_test>(o.test);
    options.level = o.level;
    options.input = static_cast<Zv_meta_input>(kind);
    options.n = Zv_studies_sizes(studies, ZV_STUDY_N);
    options.n1 = Zv_studies_sizes(studies, ZV_STUDY_N1);
    options.n2 = Zv_studies_sizes(studies, ZV_STUDY_N2);
    options.min_studies = o.min_studies;
    options.threads = threads;
    options.progress = progress ? report_progress : nullptr;
    // The second image set starts k images into block.image.
    fitted = Zv_meta_maps_fit(&out, n, k, block.image, two_images ? block.image + k : nullptr, p,
                              Zv_studies_design(studies), &options, why, sizeof why);
    if (fitted < 0) Zv_error("%s", why);
    // Apart from too few studies, a voxel not fitted is singular (iter NaN)
    // or has no estimate established (iter holds the steps it took).
    for (int v = 0; v < n; v++) {
      // Checked in order. Too few studies comes first. A NaN tau2 with a number in iter means no
      // estimate was established. A NaN tau2 with a NaN iter means singular. A fitted voxel with a
      // negative iter was found by the safeguarded search.
      if (out.k[v] < static_cast<float>(needed))
        too_few++;
      else if (std::isnan(out.tau2[v]) && !std::isnan(out.iter[v]))
        no_maximum++;
      else if (std::isnan(out.tau2[v]))
        singular++;
      else if (out.iter[v] < 0.0f)
        searched++;
    }
    report_z = out.z[0];
    df_map = out.df;
    // Only a report by a threshold converts here; a report by a rule converts into rule_z further
    // on.
    if (o.report_z > 0.0 && t_test) {
      // The report shows z scores: the z of each t's two-sided p-value.
      report_z = Zv_malloc_float(n);
      // Each t, with its voxel's df, becomes the z of the same two-sided p-value.
      for (int v = 0; v < n; v++) report_z[v] = static_cast<float>(Zv_t2z(out.z[0][v], out.df[v]));
    }
  }
  if (progress) fprintf(stderr, "\r%60s\r", "");
  const double fit_done = now();
  // False discovery rate of every coefficient's p over the fitted voxels (NaN
  // elsewhere, which the adjustment leaves out).
  for (size_t j = 0; j < p_maps.size(); j++)
    if (Zv_p_adjust_bh(n, p_maps[j], add_map("pfdr" + std::to_string(j), 22, NAN)) < 0) out_of_memory();

  // The permutation test, on the voxels held.
  Test test;
  // Stays at fit_done without a permutation test, so permuting takes no time in the summary.
  double permuted = fit_done;
  if (o.permutations > 0) {
    // Built from the grid's dimensions, the held voxel count and block.index; freed once the test
    // is done.
    Zv_packed_grid *grid = Zv_packed_grid_new(&block.grid.dim[1], n, block.index);
    if (grid == nullptr) out_of_memory();
    Zv_meta_permutation_model model;
    model.voxels = n;
    model.studies = k;
    model.effects = block.image;
    model.variances = two_images ? block.image + k : nullptr;
    // Exactly one of fit and combine is set, with the same options as the observed run, so each
    // assignment is refitted the same way.
    model.fit = combining ? nullptr : &fit_options;
    model.combine = combining ? &combine_options : nullptr;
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
    // The plan comes first. It fixes how many coefficients are tested and how many assignments
    // there are, which prepare needs to size its results.
    if (Zv_meta_permutation_plan_of(&model, &options, &test.plan, why, sizeof why) != 0) Zv_error("%s", why);
    // Permutation maps are NaN outside the mask.
    test.prepare([&](const std::string &name, short intent) { return add_map(name, intent, NAN); });
    if (Zv_meta_permutation(&model, &options, &test.out, &test.plan, why, sizeof why) != 0) Zv_error("%s", why);
    if (progress) fprintf(stderr, "\r%60s\r", "");
    Zv_packed_grid_free(grid);
    // Done before writing, so nothing can fail after the commit.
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
  // A report by a family-wise p shows the tested t as the z of its p-value,
  // as a report by a threshold does.
  float *rule_z = nullptr;
  // The same conversion as the threshold report, applied to the tested coefficient's t with each
  // voxel's df.
  if (!o.report_rule.empty() && t_test) {
    rule_z = Zv_malloc_float(n);
    const float *t = statistic_maps[static_cast<size_t>(reported)];
    for (int v = 0; v < n; v++) rule_z[v] = static_cast<float>(Zv_t2z(t[v], df_map[v]));
  }
  // The z shown: with a threshold, report_z (converted for t tests); by a rule, rule_z for t
  // tests, otherwise the tested coefficient's own map. p stays null until a rule sets it. clusters
  // stays null without a report, which the summary checks.
  Report report{&block,   o.report_rule.empty() ? report_z : rule_z != nullptr ? rule_z : statistic_maps[static_cast<size_t>(reported)],
                nullptr,  block.mask,
                o.report_z, "",
                {},       nullptr};
  if (reporting) {
    void *shared = mmap(nullptr, 2 * sizeof(int), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) out_of_memory();
    report.clusters = static_cast<int *>(shared);
    // Both counts start at 0 before any page is written.
    report.clusters[0] = report.clusters[1] = 0;
    const std::string whose = reported == 0 ? std::string("the intercept's")
                                            : std::string("coefficient ") + std::to_string(reported) + "'s (" +
                                                  Zv_studies_column_name(studies, reported) + ")";
    // For example, base "run1" and coefficient 2 with t tests give "run1_t2"; combining gives
    // "run1_z".
    const std::string map_name = base + (combining ? std::string("_z") : "_" + std::string(statistic) + std::to_string(reported));
    char title[4096];
    if (o.report_rule.empty()) {
      if (combining)
        snprintf(title, sizeof title, "Clusters of the combined z map %s_z at |z| \u2265 %g", base.c_str(), o.report_z);
      else if (t_test)
        snprintf(title, sizeof title, "Clusters of the intercept's t map %s_t0 as z scores at |z| \u2265 %g",
                 base.c_str(), o.report_z);
      else
        snprintf(title, sizeof title, "Clusters of the intercept's z map %s_z0 at |z| \u2265 %g", base.c_str(),
                 o.report_z);
    } else {
      const bool fwe = o.report_rule == "fwe";
      // Only the first tested coefficient's corrected p is reported; index 0 of the test's maps is
      // that coefficient.
      report.p = (fwe ? test.pfwe : test.ptfce)[0];
      const char *rule = fwe ? "voxel" : "TFCE";
      snprintf(title, sizeof title, "Clusters of %s %s map %s%s where its %s family-wise p (%s_%s%d) \u2264 %g",
               combining ? "the combined" : whose.c_str(), statistic, map_name.c_str(), t_test ? " as z scores" : "",
               rule, base.c_str(), fwe ? "pfwe" : "ptfce", reported, kLevel);
      report.headings[0] = std::string("Positive z: ") + rule + " family-wise p \u2264 0.05";
      report.headings[1] = std::string("Negative z: ") + rule + " family-wise p \u2264 0.05";
    }
    report.title = title;
    // names holds exactly 2 + maps.size() strings at most, the reserved room, so push_back never
    // reallocates and each c_str() kept in outputs stays valid.
    names.push_back(base + "_report.html");
    outputs.push_back({names.back().c_str(), "report", write_report, &report});
  }
  if (o.permutations > 0) {
    names.push_back(base + "_null.csv");
    outputs.push_back({names.back().c_str(), "null distribution", write_null, &test});
  }
  for (const Map &m : maps) {
    names.push_back(base + "_" + m.name + ".nii.gz");
    // maps no longer changes from here on, so &m stays valid until the writes are done.
    outputs.push_back({names.back().c_str(), "map", write_map, &m});
  }
  if (progress) fprintf(stderr, "meta_maps: writing %d outputs", static_cast<int>(outputs.size()));
  // Writes every output on the threads, then commits. A failure in either ends the run before the
  // summary.
  if (Zv_output_set_write(set, outputs.data(), static_cast<int>(outputs.size()), threads, why, sizeof why) != 0 ||
      Zv_output_set_commit(set, why, sizeof why) != 0)
    Zv_error("%s", why);
  Zv_output_set_free(set);
  if (progress) fprintf(stderr, "\r%60s\r", "");
  const double written = now();

  printf("Studies: %d (%s)", k, o.table.c_str());
  const int left_out = Zv_studies_left_out(studies);
  // Studies dropped for an empty or NA moderator or size, as counted by the studies call.
  if (left_out > 0) printf("; left out for a missing moderator or sample size: %d", left_out);
  printf("\nInput: %s\n", input_words(kind));
  if (combining) {
    const bool weighted = o.combine == ZV_META_STOUFFER && Zv_studies_sizes(studies, ZV_STUDY_N) != nullptr;
    printf("Combination: %s\n", o.combine == ZV_META_FISHER ? "Fisher's method on the one-sided p of each z"
                                : weighted                  ? "Stouffer's z weighted by sqrt(n)"
                                                            : "Stouffer's z");
  } else {
    std::string moderators;
    // Joins the moderator column names after the intercept: "age, dose".
    for (int j = 1; j < p; j++) moderators += (moderators.empty() ? "" : ", ") + std::string(Zv_studies_column_name(studies, j));
    printf("Moderators: %s (%d %s with the intercept)\n", moderators.empty() ? "none" : moderators.c_str(), p,
           plural(p, "coefficient", "coefficients"));
    printf("Method: %s; test: %s; level: %g%%\n", Zv_meta_method_name(o.method),
           o.test == ZV_META_TEST_KNHA ? "knha" : statistic, o.level);
  }
  printf("Grid: %d x %d x %d; voxels %s: %d\n", block.grid.dim[1], block.grid.dim[2], block.grid.dim[3],
         block.mask != nullptr ? "in the mask" : "in all", n);
  if (combining) {
    printf("Voxels combined: %d; with fewer than %d %s: %ld\n", fitted, needed, plural(needed, "study", "studies"),
           too_few);
  } else {
    // The summary names a failed voxel "no root" for PM and EB and "no maximum" for ML and REML.
    const char *failure = o.method == ZV_META_PM || o.method == ZV_META_EB ? "no root" : "no maximum";
    printf("Voxels fitted: %d; with fewer than %d studies: %ld; singular: %ld", fitted, needed, too_few, singular);
    if (iterative) printf("; %s: %ld", failure, no_maximum);
    printf("\n");
    // Only ML, REML and EB report voxels found by the safeguarded search; PM does not.
    if (o.method == ZV_META_ML || o.method == ZV_META_REML || o.method == ZV_META_EB)
      printf("Voxels fitted by the safeguarded search: %ld\n", searched);
  }
  if (o.permutations > 0) print_permutation_summary(test, o, studies);
  // The total runs from start to the writes; each part is the difference of consecutive time
  // marks.
  printf("Time: %.2f s (loading %.2f s, %s %.2f s on %d thread%s", written - start, loaded - start,
         combining ? "combining" : "fitting", fit_done - loaded, threads, threads == 1 ? "" : "s");
  if (o.permutations > 0) printf(", permuting %.2f s", permuted - fit_done);
  printf(", writing %.2f s)\n", written - permuted);
  printf("Maps: %s_<name>.nii.gz for ", o.prefix.c_str());
  for (size_t m = 0; m < maps.size(); m++) printf("%s%s", m ? ", " : "", maps[m].name.c_str());
  printf("\n");
  if (o.permutations > 0) printf("Null distribution: %s_null.csv\n", o.prefix.c_str());
  // Non-null only when a report was written, so its counts are printed and the mapping released.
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
  // report_z was allocated only when a threshold report converted t to z. Otherwise it points into
  // a map that the loop below frees.
  if (!combining && report_z != nullptr && t_test && o.report_z > 0.0) free(report_z);
  // rule_z is null unless a rule report converted t, and free does nothing with a null pointer.
  free(rule_z);
  // Frees every packed map, including the permutation maps and pfdr maps added through add_map.
  for (Map &m : maps) free(m.packed);
  Zv_image_block_free(&block);
  Zv_studies_free(studies);
  return 0;
}
