// Fault injection over every target that writes a file or allocates: the
// shim (fault_shim.cpp) counts the target's write, close and allocation calls
// in a clean run, then each of them is made to fail in turn (a bounded,
// seeded sample where there are many), once and from then on. Every run must
// end cleanly:
//   - no signal, no hang and no sanitizer report;
//   - either success with exactly the clean run's output (an allocation the
//     program could do without), or a failure: status 1 with a message that
//     names the output (a write or close) or says "Insufficient memory" (an
//     allocation), or the documented error return of a library function;
//   - and no partial output: every file left holds what the clean one holds,
//     and a target whose outputs come all together or not at all leaves none
//     when it fails.
// Every fault point is visited twice: into an empty output folder (or, for a
// target that writes a set, one holding an earlier set), and into one that
// holds a previous version of every output. A failed run must leave
// each previous output byte for byte (or, where outputs are independent, the
// clean run's whole one), and a successful one must give the new outputs the
// previous ones' permissions.
//
// The targets are one table; a new tool or writer is one more entry.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include <zlib.h>

#include "support.h"

extern char **environ;

namespace {

// The programs and folders of one run.
struct Folders {
  std::string input, output;
  std::string in(const std::string &name) const { return input + "/" + name; }
  std::string out(const std::string &name) const { return output + "/" + name; }
  // A library operation run by the driver program.
  std::vector<std::string> driver(const char *operation) const {
    return {VOVID_FAULT_DRIVER, operation, output, input};
  }
};

// How a run that fails must end besides status 1 through the library's
// fatal route: a library function may also return its documented error,
// which the driver turns into status 3.
enum class Ending { kFatal, kReturns };

struct Target {
  const char *name;
  std::vector<std::string> (*command)(const Folders &);
  std::vector<std::string> outputs;  // the files it writes into the output folder
  Ending ending;
  bool writes;  // write and close faults are visited too (else allocations only)
  // What of an output two whole runs share, where they may differ (null: all).
  std::string (*comparable)(const std::string &) = nullptr;
  // The same for what the target prints on standard output.
  std::string (*comparable_out)(const std::string &) = nullptr;
  // Its outputs are written all together or not at all: a failed run leaves
  // none of them, not even whole ones.
  bool all_or_nothing = false;
  // A run (without faults) that leaves an earlier set of outputs in the
  // output folder before each run of the target (null: none). A failed run
  // must leave it byte for byte; a run that succeeds, exactly its own outputs.
  std::vector<std::string> (*previous)(const Folders &) = nullptr;
};

// The report's element ids are random (drawn afresh in every run): a page is
// compared with them blanked out.
std::string without_element_ids(const std::string &page) {
  static const std::regex id("(ShowHide\\('|id=\")[A-Za-z]*[0-9]+");
  return std::regex_replace(page, id, "$1#");
}

// An output set's record lists its files with their identities (inode, size,
// time), which differ from run to run: compared without them. The report's
// element ids are blanked too.
std::string without_identities(const std::string &output) {
  static const std::regex identity("(\noutput\t[^\t\n]*)\t[0-9]+\t[0-9]+\t[0-9.]+");
  return std::regex_replace(without_element_ids(output), identity, "$1\t#");
}

// meta_maps prints the time it took: its summary is compared without it.
std::string without_times(const std::string &summary) {
  static const std::regex time("Time: [^\n]*\n");
  return std::regex_replace(summary, time, "Time: ...\n");
}

// The files of a meta_maps fit: its maps (for p coefficients, with the t
// statistic's name and the df map when `t`; the permutation test's maps of
// the coefficients `tested` and its null distribution), then the report and
// the record.
std::vector<std::string> fit_outputs(int p, bool t, bool report, const std::vector<int> &tested = {}) {
  std::vector<std::string> names = {"m_tau2.nii.gz", "m_q.nii.gz", "m_qp.nii.gz", "m_k.nii.gz", "m_i2.nii.gz",
                                    "m_h2.nii.gz"};
  if (p > 1) names.insert(names.end(), {"m_qm.nii.gz", "m_qmp.nii.gz"});
  if (t) names.push_back("m_df.nii.gz");
  for (int j = 0; j < p; j++)
    for (const char *map : {"beta", t ? "t" : "z", "se", "p", "ci_lb", "ci_ub"})
      names.push_back("m_" + std::string(map) + std::to_string(j) + ".nii.gz");
  if (p == 1) names.insert(names.end(), {"m_pi_lb.nii.gz", "m_pi_ub.nii.gz"});
  names.push_back("m_iter.nii.gz");
  for (int j = 0; j < p; j++) names.push_back("m_pfdr" + std::to_string(j) + ".nii.gz");
  for (int j : tested)
    for (const char *map : {"pperm", "pfwe", "tfce", "ptfce", "pclust"})
      names.push_back("m_" + std::string(map) + std::to_string(j) + ".nii.gz");
  if (!tested.empty()) names.push_back("m_null.csv");
  if (report) names.push_back("m_report.html");
  names.push_back("m_outputs.txt");
  return names;
}

const Target kTargets[] = {
    // The tools.
    {"neighbour_index_connectivity_3",
     [](const Folders &s) -> std::vector<std::string> {
       return {VOVID_NEIGHBOUR_INDEX, s.in("template.nii.gz"), s.out("index.bin"), "3"};
     },
     {"index.bin"}, Ending::kFatal, true},
    {"neighbour_index_connectivity_6",
     [](const Folders &s) -> std::vector<std::string> {
       return {VOVID_NEIGHBOUR_INDEX, s.in("template.nii.gz"), s.out("index.bin"), "6"};
     },
     {"index.bin"}, Ending::kFatal, true},
    {"cluster_report",
     [](const Folders &s) -> std::vector<std::string> {
       return {VOVID_CLUSTER_REPORT, s.in("map.nii.gz"), "2", s.out("page.html"), "--probability",
               s.in("probability.nii.gz"), "--atlas", s.in("atlas.nii.gz")};
     },
     {"page.html"}, Ending::kFatal, true, without_element_ids},
    {"cluster_report_background",
     [](const Folders &s) -> std::vector<std::string> {
       return {VOVID_CLUSTER_REPORT, s.in("map.nii.gz"), "3", s.out("page.html"), "--probability",
               s.in("probability.nii.gz"), "--background", s.in("template.nii.gz")};
     },
     {"page.html"}, Ending::kFatal, true, without_element_ids},
    // Loads in child processes, fits in threads, writes each map and the
    // report in a child process of its own, all or nothing.
    // Over an earlier set of more maps (two moderators), which it replaces as
    // a whole or leaves as it was.
    {"meta_maps",
     [](const Folders &s) -> std::vector<std::string> {
       return {VOVID_META_MAPS, s.in("studies.csv"), s.out("m"), "--moderators", "age", "--mask",
               s.in("study_mask.nii.gz"), "--report", "3", "--threads", "2"};
     },
     fit_outputs(2, false, true), Ending::kFatal, true, without_identities, without_times, true,
     [](const Folders &s) -> std::vector<std::string> {
       return {VOVID_META_MAPS, s.in("studies.csv"), s.out("m"), "--moderators", "age,dose"};
     }},
    // The same, loading the images on one thread.
    {"meta_maps_one_thread",
     [](const Folders &s) -> std::vector<std::string> {
       return {VOVID_META_MAPS, s.in("studies.csv"), s.out("m"), "--moderators", "age", "--threads", "1"};
     },
     fit_outputs(2, false, false), Ending::kFatal, true, without_identities, without_times, true,
     [](const Folders &s) -> std::vector<std::string> {
       return {VOVID_META_MAPS, s.in("studies.csv"), s.out("m"), "--moderators", "age,dose", "--report", "3"};
     }},
    // A permutation test without moderators (sign flips of the intercept), its
    // maps, null distribution and report by the voxel family-wise p joining
    // the set, over an earlier set without a test.
    {"meta_maps_sign_flips",
     [](const Folders &s) -> std::vector<std::string> {
       return {VOVID_META_MAPS, s.in("studies.csv"), s.out("m"), "--mask", s.in("study_mask.nii.gz"),
               "--permutations", "64", "--report", "fwe", "--threads", "2"};
     },
     fit_outputs(1, false, true, {0}), Ending::kFatal, true, without_identities, without_times, true,
     [](const Folders &s) -> std::vector<std::string> {
       return {VOVID_META_MAPS, s.in("studies.csv"), s.out("m"), "--moderators", "age,dose"};
     }},
    // Permuted moderator rows, testing two moderators, on one thread, over an
    // earlier set of sign flips, whose test maps of the intercept leave.
    {"meta_maps_moderator_rows",
     [](const Folders &s) -> std::vector<std::string> {
       return {VOVID_META_MAPS, s.in("studies.csv"), s.out("m"), "--moderators", "age,dose", "--min-studies", "5",
               "--permutations", "30", "--seed", "9", "--tfce", "1,2,26", "--cluster-z", "2", "--report", "tfce",
               "--threads", "1"};
     },
     fit_outputs(3, false, true, {1, 2}), Ending::kFatal, true, without_identities, without_times, true,
     [](const Folders &s) -> std::vector<std::string> {
       return {VOVID_META_MAPS, s.in("studies.csv"), s.out("m"), "--permutations", "16", "--threads", "1"};
     }},
    // t images of two groups, a text moderator coded as categories, DL with
    // Knapp and Hartung's tests; over an earlier REML set.
    {"meta_maps_t_factor_knha",
     [](const Folders &s) -> std::vector<std::string> {
       return {VOVID_META_MAPS, s.in("t_studies.csv"), s.out("m"), "--moderators", "site", "--factors", "site",
               "--method", "DL", "--test", "knha", "--report", "2"};
     },
     fit_outputs(3, true, true), Ending::kFatal, true, without_identities, without_times, true,
     [](const Folders &s) -> std::vector<std::string> {
       return {VOVID_META_MAPS, s.in("studies.csv"), s.out("m")};
     }},
    // z images combined by Stouffer's method weighted by sqrt(n); over an
    // earlier set of fitted maps.
    {"meta_maps_combine",
     [](const Folders &s) -> std::vector<std::string> {
       return {VOVID_META_MAPS, s.in("z_studies.csv"), s.out("m"), "--combine", "stouffer", "--report", "3",
               "--threads", "2"};
     },
     {"m_z.nii.gz", "m_p.nii.gz", "m_k.nii.gz", "m_pfdr.nii.gz", "m_report.html", "m_outputs.txt"}, Ending::kFatal,
     true, without_identities, without_times, true,
     [](const Folders &s) -> std::vector<std::string> {
       return {VOVID_META_MAPS, s.in("studies.csv"), s.out("m")};
     }},
    // A permutation test of t images refitted by DL with Knapp and Hartung's
    // tests (sign flips of Hedges' g), over an earlier REML set.
    {"meta_maps_permutations_dl_knha",
     [](const Folders &s) -> std::vector<std::string> {
       return {VOVID_META_MAPS, s.in("t_studies.csv"), s.out("m"), "--method", "DL", "--test", "knha",
               "--permutations", "40", "--report", "tfce", "--threads", "2"};
     },
     fit_outputs(1, true, true, {0}), Ending::kFatal, true, without_identities, without_times, true,
     [](const Folders &s) -> std::vector<std::string> {
       return {VOVID_META_MAPS, s.in("studies.csv"), s.out("m")};
     }},
    // Sign flips of the studies' z combined by Stouffer's method, over an
    // earlier set of fitted maps with a test.
    {"meta_maps_permutations_combine",
     [](const Folders &s) -> std::vector<std::string> {
       return {VOVID_META_MAPS, s.in("z_studies.csv"), s.out("m"), "--combine", "stouffer", "--permutations", "40",
               "--report", "fwe", "--threads", "2"};
     },
     {"m_z.nii.gz", "m_p.nii.gz", "m_k.nii.gz", "m_pfdr.nii.gz", "m_pperm0.nii.gz", "m_pfwe0.nii.gz",
      "m_tfce0.nii.gz", "m_ptfce0.nii.gz", "m_pclust0.nii.gz", "m_null.csv", "m_report.html", "m_outputs.txt"},
     Ending::kFatal, true, without_identities, without_times, true,
     [](const Folders &s) -> std::vector<std::string> {
       return {VOVID_META_MAPS, s.in("studies.csv"), s.out("m"), "--permutations", "16"};
     }},
    // Library functions that write files.
    {"Zv_save_nifti", [](const Folders &s) { return s.driver("save_nifti"); }, {"image.nii.gz"}, Ending::kFatal, true},
    {"Zv_save_nifti_threads", [](const Folders &s) { return s.driver("save_nifti_threads"); }, {"image.nii.gz"},
     Ending::kFatal, true},
    {"Zv_save_binary_masked", [](const Folders &s) { return s.driver("save_binary_masked"); }, {"masked.bin"},
     Ending::kReturns, true},
    {"Zv_save_binary", [](const Folders &s) { return s.driver("save_binary"); }, {"raw.bin"}, Ending::kReturns, true},
    {"Zv_save_binary_Z", [](const Folders &s) { return s.driver("save_binary_Z"); }, {"packed.binZ"},
     Ending::kReturns, true},
    {"Zv_cp", [](const Folders &s) { return s.driver("cp"); }, {"copy.bin"}, Ending::kReturns, true},
    {"Zv_t_or_z_to_p_one_map", [](const Folders &s) { return s.driver("pvalue_map"); }, {"p.nii.gz"},
     Ending::kFatal, true},
    {"Zv_t_or_z_to_p_two_maps", [](const Folders &s) { return s.driver("pvalue_maps"); },
     {"p.nii.gz", "p_neg.nii.gz"}, Ending::kFatal, true},
    {"Zv_output_set", [](const Folders &s) { return s.driver("output_set"); },
     {"set_a.txt", "set_b.txt", "set_e.txt", "set_outputs.txt"}, Ending::kReturns, true, without_identities, nullptr,
     true, [](const Folders &s) { return s.driver("output_set_previous"); }},
    // Library paths that allocate work memory.
    {"Zv_smooth3d", [](const Folders &s) { return s.driver("smooth"); }, {}, Ending::kFatal, false},
    {"Zv_trilinear_interp", [](const Folders &s) { return s.driver("resample"); }, {}, Ending::kFatal, false},
    {"Zv_nearest_region", [](const Folders &s) { return s.driver("nearest_region"); }, {}, Ending::kFatal, false},
    {"Zv_cluster_sorted_voxels", [](const Folders &s) { return s.driver("group_points"); }, {}, Ending::kFatal,
     false},
    {"Zv_factor", [](const Folders &s) { return s.driver("factor"); }, {}, Ending::kFatal, false},
    {"sorting_and_ordering", [](const Folders &s) { return s.driver("sort"); }, {}, Ending::kFatal, false},
    {"Zv_load_nifti", [](const Folders &s) { return s.driver("load_nifti"); }, {}, Ending::kFatal, false},
    {"Zv_load_nifti_one_e", [](const Folders &s) { return s.driver("load_nifti_one_e"); }, {}, Ending::kReturns,
     false},
    {"Zv_connected_components_labeling", [](const Folders &s) { return s.driver("components"); }, {},
     Ending::kFatal, false},
    {"Zv_reml", [](const Folders &s) { return s.driver("reml"); }, {}, Ending::kFatal, false},
    // Library paths that return an error when memory is refused.
    {"Zv_tfce_and_cluster_extents", [](const Folders &s) { return s.driver("tfce"); }, {}, Ending::kReturns, false},
    {"Zv_meta_permutation", [](const Folders &s) { return s.driver("meta_permutation"); }, {}, Ending::kReturns,
     false},
    {"Zv_meta_permutation_write_null", [](const Folders &s) { return s.driver("permutation_null"); }, {"null.csv"},
     Ending::kReturns, true},
    {"Zv_p_adjust_bh", [](const Folders &s) { return s.driver("p_adjust_bh"); }, {}, Ending::kReturns, false},
    {"Zv_table_read", [](const Folders &s) { return s.driver("read_table"); }, {}, Ending::kReturns, false},
    {"Zv_studies_from_table", [](const Folders &s) { return s.driver("study_list"); }, {}, Ending::kReturns, false},
    {"Zv_load_image_block", [](const Folders &s) { return s.driver("load_block"); }, {}, Ending::kReturns, false},
    {"Zv_meta_maps_fit", [](const Folders &s) { return s.driver("meta_maps_fit"); }, {}, Ending::kReturns, false},
    {"Zv_meta_combine", [](const Folders &s) { return s.driver("meta_combine"); }, {}, Ending::kReturns, false},
};

// Fault points visited one by one up to this many per target and family;
// beyond it a seeded sample of this size (the first and last ones always).
// A run under AddressSanitizer costs ten times more: there a smaller sample
// checks that the failure paths are also clean of sanitizer reports.
constexpr long kMaxPoints = vt::kAddressSanitizer ? 16 : 250;
// Points also visited with every later call failing too.
constexpr long kPersistentPoints = vt::kAddressSanitizer ? 2 : 16;
// A run that takes longer than this is a hang.
constexpr unsigned kSecondsPerRun = 30;

enum Family { kIo, kAlloc };
const char *const kFamilyNames[] = {"io", "alloc"};

struct Case {
  int target;
  Family family;
};

void PrintTo(const Case &c, std::ostream *os) { *os << kTargets[c.target].name << ", " << kFamilyNames[c.family]; }

std::vector<Case> all_cases() {
  std::vector<Case> cases;
  for (int t = 0; t < static_cast<int>(sizeof kTargets / sizeof kTargets[0]); t++) {
    if (kTargets[t].writes) cases.push_back({t, kIo});
    cases.push_back({t, kAlloc});
  }
  return cases;
}

// What one run of a target left: how it ended and what it printed, and what
// the shim reports.
struct Outcome : vt::Child {
  std::string fault;   // "NAME N" of the fault made, empty when none was
  long counts[2] = {-1, -1};
};

std::string read_text(const std::string &path) { return vt::read_file(path); }

// What an output holds, for comparing two runs: a gzip file's data, checked
// to its last CRC (a cut or corrupt stream holds a marker and its bytes), any
// other file's bytes. The gzip members' encoding is left aside: ISA-L has
// been seen to encode one member differently in one run of several hundred of
// a tool, with the same data.
std::string output_content(const std::string &path) {
  if (path.size() < 3 || path.compare(path.size() - 3, 3, ".gz") != 0) return vt::read_file(path);
  gzFile f = gzopen(path.c_str(), "rb");
  if (f == nullptr) return "(unreadable)";
  std::string data;
  char buffer[65536];
  int got;
  while ((got = gzread(f, buffer, sizeof buffer)) > 0) data.append(buffer, static_cast<size_t>(got));
  bool whole = got == 0 && gzclose(f) == Z_OK;
  if (got != 0) gzclose(f);
  return whole ? data : "(cut or corrupt gzip stream) " + vt::read_file(path);
}

// Runs argv with the shim preloaded and the given settings added to the
// environment, standard input empty; standard output, error and the shim's
// log are collected.
Outcome run_target(const std::vector<std::string> &argv, const std::vector<std::string> &settings,
               const std::string &scratch) {
  const std::string log_path = scratch + "/log";
  unlink(log_path.c_str());
  std::vector<std::string> environment;
  // The shim comes first in the preload list, ahead of a sanitizer's runtime,
  // which would otherwise refuse to start.
  std::string asan_options = "verify_asan_link_order=0";
  for (char **e = environ; *e != nullptr; e++) {
    std::string entry = *e;
    if (entry.rfind("LD_PRELOAD=", 0) == 0 || entry.rfind("VOVID_FAULT_", 0) == 0) continue;
    if (entry.rfind("ASAN_OPTIONS=", 0) == 0) {
      asan_options = entry.substr(13) + ":" + asan_options;
      continue;
    }
    environment.push_back(entry);
  }
  environment.push_back("ASAN_OPTIONS=" + asan_options);
  environment.push_back(std::string("LD_PRELOAD=") + VOVID_FAULT_SHIM);
  environment.push_back("VOVID_FAULT_LOG=" + log_path);
  environment.insert(environment.end(), settings.begin(), settings.end());

  std::vector<char *> args, envp;
  for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  for (const std::string &e : environment) envp.push_back(const_cast<char *>(e.c_str()));
  envp.push_back(nullptr);

  Outcome r{vt::run_in_child([&] {
    alarm(kSecondsPerRun);
    execve(args[0], args.data(), envp.data());
    _exit(127);
  })};
  std::string log = read_text(log_path);
  size_t at = log.find("fault ");
  if (at != std::string::npos) r.fault = log.substr(at + 6, log.find('\n', at) - at - 6);
  size_t counts = log.rfind("counts ");
  if (counts != std::string::npos) sscanf(log.c_str() + counts, "counts %ld %ld", &r.counts[0], &r.counts[1]);
  return r;
}

// Removes what a folder holds, folders a run left in it included.
void empty_folder(const std::string &folder) {
  for (const std::string &name : vt::folder_entries(folder)) {
    const std::string path = folder + "/" + name;
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      empty_folder(path);
      rmdir(path.c_str());
    } else {
      unlink(path.c_str());
    }
  }
}

// The previous version of an output, and its permissions, which differ from
// those a new file gets.
std::string previous_content(const std::string &name) { return "previous " + name + "\n"; }
constexpr mode_t kPreviousMode = 0640;

void write_previous(const Target &target, const Folders &setup) {
  for (const std::string &name : target.outputs) {
    vt::write_file(setup.out(name), previous_content(name));
    chmod(setup.out(name).c_str(), kPreviousMode);
  }
}

mode_t mode_of(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The fault points to visit: all of 1..count, or the first and last few and
// a seeded sample between them.
std::vector<long> points_to_visit(long count, const std::string &seed_text) {
  std::vector<long> points;
  if (count <= kMaxPoints) {
    for (long n = 1; n <= count; n++) points.push_back(n);
    return points;
  }
  std::set<long> chosen;
  const long edge = kMaxPoints / 8;
  for (long n = 1; n <= edge; n++) chosen.insert(n);
  for (long n = count - edge + 1; n <= count; n++) chosen.insert(n);
  unsigned seed = static_cast<unsigned>(std::hash<std::string>{}(seed_text));
  if (const char *extra = getenv("VOVID_FAULT_SEED")) seed ^= static_cast<unsigned>(strtoul(extra, nullptr, 10));
  std::mt19937 random(seed);
  std::uniform_int_distribution<long> pick(edge + 1, count - edge);
  while (static_cast<long>(chosen.size()) < kMaxPoints) chosen.insert(pick(random));
  points.assign(chosen.begin(), chosen.end());
  return points;
}

// Small inputs on one 2 mm grid: a mask, a statistic map with a few clusters,
// probabilities and atlas values, and a file to copy; and a tiny study set on
// a grid of its own. Written without the library, by the test support's own
// NIfTI writer.
void write_inputs(const std::string &folder) {
  const short nx = 24, ny = 20, nz = 20;
  const int n = nx * ny * nz;
  const float step[3] = {-2, 2, 2}, origin[3] = {24, -20, -20};
  std::mt19937 random(7);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<double> mask(n), map(n, 0.0), probability(n), atlas(n);
  for (int j = 0; j < n; j++) {
    mask[j] = unit(random) < 0.7 ? 1.0 : 0.0;
    probability[j] = 0.5 + 0.49 * unit(random);
    atlas[j] = static_cast<double>((j / 37) % 60) + (j % 3 == 0 ? 0.17 : 0.0);
  }
  // Clusters of different sizes, with several peaks in the larger ones.
  const int blobs[][4] = {{5, 5, 5, 3}, {15, 12, 8, 2}, {18, 4, 14, 1}, {8, 15, 15, 2}, {20, 16, 4, 0}};
  for (const auto &b : blobs)
    for (int z = b[2] - b[3]; z <= b[2] + b[3]; z++)
      for (int y = b[1] - b[3]; y <= b[1] + b[3]; y++)
        for (int x = b[0] - b[3]; x <= b[0] + b[3]; x++) map[x + nx * (y + ny * z)] = 2.0 + 3.0 * unit(random);
  vt::write_image(folder + "/template", vt::Form::Gz, vt::make_header(nx, ny, nz, 1, 2, step, origin), mask);
  const nifti_1_header floats = vt::make_header(nx, ny, nz, 1, 16, step, origin);
  vt::write_image(folder + "/map", vt::Form::Gz, floats, map);
  vt::write_image(folder + "/probability", vt::Form::Gz, floats, probability);
  vt::write_image(folder + "/atlas", vt::Form::Gz, floats, atlas);

  // Six studies on an 8 x 7 x 6 grid with two moderators: a region of positive
  // effects and one of negative effects (both clusters at |z| >= 3), noise
  // elsewhere; a mask that leaves one corner out.
  const short sx = 8, sy = 7, sz = 6;
  const int sn = sx * sy * sz;
  const nifti_1_header study_grid = vt::make_header(sx, sy, sz, 1, 16, step, origin);
  std::string table = "study,effect,variance,age,dose\n";
  for (int i = 0; i < 6; i++) {
    std::vector<double> effect(sn), variance(sn);
    for (int j = 0; j < sn; j++) {
      int x = j % sx, y = (j / sx) % sy;
      double signal = x < 3 && y < 3 ? 1.5 : x > 4 && y > 3 ? -1.5 : 0.0;
      variance[j] = 0.05 + 0.05 * unit(random);
      effect[j] = signal + 0.01 * i + 0.6 * (unit(random) - 0.5);
    }
    std::string name = std::to_string(i);
    vt::write_image(folder + "/effect" + name, vt::Form::Gz, study_grid, effect);
    vt::write_image(folder + "/variance" + name, vt::Form::Gz, study_grid, variance);
    table += "s" + name + ",effect" + name + ".nii.gz,variance" + name + ".nii.gz," + std::to_string(30 + 7 * i) +
             "," + std::to_string(i * i % 5 + 1) + "\n";
  }
  vt::write_file(folder + "/studies.csv", table);
  // The same images as t statistics of two groups at three sites, and as z
  // scores with sample sizes.
  std::string t_table = "study,t,n1,n2,site\n", z_table = "study,z,n\n";
  for (int i = 0; i < 6; i++) {
    std::string name = std::to_string(i);
    t_table += "s" + name + ",effect" + name + ".nii.gz," + std::to_string(10 + 3 * i) + "," +
               std::to_string(12 + i) + "," + "ABCCAB"[i] + "\n";
    z_table += "s" + name + ",effect" + name + ".nii.gz," + std::to_string(20 + 5 * i) + "\n";
  }
  vt::write_file(folder + "/t_studies.csv", t_table);
  vt::write_file(folder + "/z_studies.csv", z_table);
  std::vector<double> study_mask(sn, 1.0);
  study_mask[sn - 1] = 0.0;
  vt::write_image(folder + "/study_mask", vt::Form::Gz, study_grid, study_mask);

  std::string bytes(600000, '\0');
  for (size_t i = 0; i < bytes.size(); i++) bytes[i] = static_cast<char>((i * 7919) >> 3);
  vt::write_file(folder + "/source.bin", bytes);
}

std::string canonical(const std::string &path) {
  char resolved[4096];
  return realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : path;
}

std::string tail(const std::string &text) { return text.size() > 400 ? "..." + text.substr(text.size() - 400) : text; }

class FaultInjection : public ::testing::TestWithParam<Case> {
 protected:
  static void SetUpTestSuite() {
    inputs_ = new vt::TempDir;
    write_inputs(inputs_->path());
  }
  static void TearDownTestSuite() {
    delete inputs_;
    inputs_ = nullptr;
  }
  static vt::TempDir *inputs_;
};

vt::TempDir *FaultInjection::inputs_ = nullptr;

std::string comparable(const Target &target, const std::string &bytes) {
  return target.comparable != nullptr ? target.comparable(bytes) : bytes;
}

// Judges one faulted run against the clean one; an empty text when it ended
// as it must.
// A folder's entries and the bytes of each (a folder or other entry that is
// not a regular file: a marker).
using Snapshot = std::vector<std::pair<std::string, std::string>>;

Snapshot snapshot(const std::string &folder) {
  Snapshot s;
  for (const std::string &name : vt::folder_entries(folder)) {
    struct stat st;
    const std::string path = folder + "/" + name;
    s.push_back({name, lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? vt::read_file(path) : "(not a file)"});
  }
  return s;
}

// Leaves the target's earlier set in the output folder (after emptying it)
// and returns what the folder then holds; empty for a target without one.
Snapshot prepare(const Target &target, const Folders &setup) {
  empty_folder(setup.output);
  if (target.previous == nullptr) return {};
  vt::Child c = vt::run_program(target.previous(setup));
  EXPECT_EQ(c.status, 0) << "the earlier set: " << c.out << c.err;
  return snapshot(setup.output);
}

// previous: the run started with a previous version of every output in place.
std::string judge(const Target &target, Family family, const Folders &setup, const Outcome &clean,
                  const std::vector<std::string> &clean_outputs, const Snapshot &before, const Outcome &r,
                  bool previous) {
  if (!r.exited) return "ended by signal " + std::to_string(r.signal) + (r.signal == SIGALRM ? " (a hang)" : "");
  if (r.err.find("Sanitizer") != std::string::npos || r.err.find("runtime error") != std::string::npos)
    return "a sanitizer report: " + tail(r.err);
  // A failed run leaves the earlier set byte for byte; where the file system
  // failed even the way back, the next run in the folder restores it.
  if (r.status != 0 && target.previous != nullptr) {
    Snapshot after = snapshot(setup.output);
    if (after != before && (r.out + r.err).find("puts them back") != std::string::npos) {
      vt::Child recovery = vt::run_program(setup.driver("output_set_recover"));
      if (recovery.status != 0) return "the recovery of the earlier set failed: " + recovery.out + recovery.err;
      after = snapshot(setup.output);
    }
    for (const auto &entry : after) {
      auto was = std::find_if(before.begin(), before.end(), [&](const auto &e) { return e.first == entry.first; });
      if (was == before.end()) return "a failed run left " + entry.first + " beside the earlier set";
      if (was->second != entry.second) return "a failed run changed " + entry.first + " of the earlier set";
    }
    if (after.size() != before.size()) return "a failed run lost files of the earlier set";
  }
  if (previous) {
    for (const std::string &name : target.outputs) {
      if (access(setup.out(name).c_str(), F_OK) != 0) return "the previous " + name + " is gone";
      if (r.status == 0 && mode_of(setup.out(name)) != kPreviousMode)
        return "the new " + name + " has the permissions " + std::to_string(mode_of(setup.out(name))) +
               " instead of the previous one's";
    }
  }
  // Nothing partial: every file left is the clean one (or the previous one,
  // which a failed run keeps), and nothing else is left.
  for (const std::string &name : target.previous != nullptr && r.status != 0 ? std::vector<std::string>()
                                                                             : vt::folder_entries(setup.output)) {
    auto known = std::find(target.outputs.begin(), target.outputs.end(), name);
    if (known == target.outputs.end()) return "left an unexpected file " + name;
    if (previous && r.status != 0 && vt::read_file(setup.out(name)) == previous_content(name)) continue;
    if (r.status != 0 && target.all_or_nothing) return "a failed run left a new " + name;
    const std::string left = comparable(target, output_content(setup.out(name)));
    const std::string &whole = clean_outputs[known - target.outputs.begin()];
    if (left != whole) {
      size_t at = std::mismatch(left.begin(), left.end(), whole.begin(), whole.end()).first - left.begin();
      return "left a partial " + name + " (" + std::to_string(left.size()) + " of " + std::to_string(whole.size()) +
             " bytes, differing from byte " + std::to_string(at) + ": \"" + left.substr(at, 60) + "\" for \"" +
             whole.substr(at, 60) + "\"), status " + std::to_string(r.status);
    }
  }
  if (r.status == 0) {
    if (family == kIo && !r.fault.empty()) return "ended with status 0 after a failed write or close";
    for (const std::string &name : target.outputs)
      if (access(setup.out(name).c_str(), F_OK) != 0) return "ended with status 0 without " + name;
    const auto printed = [&target](const std::string &out) {
      return target.comparable_out != nullptr ? target.comparable_out(out) : out;
    };
    if (printed(r.out) != printed(clean.out)) return "ended with status 0 but printed " + tail(r.out);
    return "";
  }
  if (target.ending == Ending::kReturns && r.status == 3) return "";
  if (r.status != 1) return "ended with status " + std::to_string(r.status) + ": " + tail(r.out + r.err);
  // The library's own fatal messages go to standard output, a tool's to
  // standard error.
  const std::string printed = r.out + r.err;
  if (family == kAlloc) {
    if (printed.find("Insufficient memory") == std::string::npos)
      return "a failed allocation ended without \"Insufficient memory\": " + tail(printed);
    return "";
  }
  for (const std::string &name : target.outputs)
    if (printed.find(setup.out(name)) != std::string::npos) return "";
  // A set's commit may fail on a file of the earlier set it moves aside.
  for (const auto &entry : before)
    if (printed.find(setup.out(entry.first)) != std::string::npos) return "";
  return "the message does not name the output: " + tail(printed);
}

TEST_P(FaultInjection, EveryFaultPointEndsCleanly) {
  const Case c = GetParam();
  const Target &target = kTargets[c.target];
  vt::TempDir output, scratch;
  Folders setup{canonical(inputs_->path()), canonical(output.path())};
  const std::vector<std::string> argv = target.command(setup);
  const std::string watched = "VOVID_FAULT_DIR=" + setup.output;

  // The clean run: its output, and how many fault points it passes.
  prepare(target, setup);
  Outcome clean = run_target(argv, {watched}, scratch.path());
  ASSERT_TRUE(clean.exited && clean.status == 0) << "clean run: status " << clean.status << ", signal "
                                                  << clean.signal << "\n" << clean.out << clean.err;
  ASSERT_EQ(clean.err.find("Sanitizer"), std::string::npos) << clean.err;
  ASSERT_GT(clean.counts[c.family], 0) << "the shim saw no " << kFamilyNames[c.family] << " call";
  ASSERT_EQ(vt::folder_entries(setup.output), [&] {
    std::vector<std::string> sorted = target.outputs;
    std::sort(sorted.begin(), sorted.end());
    return sorted;
  }()) << "the clean run's files";
  std::vector<std::string> clean_outputs;
  for (const std::string &name : target.outputs)
    clean_outputs.push_back(comparable(target, output_content(setup.out(name))));
  empty_folder(setup.output);

  const std::string family = std::string("VOVID_FAULT_CLASS=") + kFamilyNames[c.family];
  std::vector<std::string> problems;
  size_t visited = 0;
  // Over previous outputs a run may make other calls (a replaced file is
  // synchronised before it takes the name): their fault points are counted by
  // a clean run of their own, which must give the same outputs with the
  // previous outputs' permissions. A target that writes a set is visited over
  // its earlier set instead.
  for (bool previous : {false, true}) {
    if (previous && (target.outputs.empty() || target.previous != nullptr)) continue;
    long count = clean.counts[c.family];
    if (previous) {
      empty_folder(setup.output);
      write_previous(target, setup);
      Outcome over = run_target(argv, {watched}, scratch.path());
      std::string problem = judge(target, c.family, setup, clean, clean_outputs, {}, over, true);
      ASSERT_TRUE(problem.empty()) << "clean run over previous outputs: " << problem;
      count = over.counts[c.family];
      empty_folder(setup.output);
    }
    const std::vector<long> points = points_to_visit(
        count, std::string(target.name) + kFamilyNames[c.family] + (previous ? " over previous outputs" : ""));
    auto visit = [&](long n, bool persistent) {
      std::vector<std::string> settings = {watched, family, "VOVID_FAULT_AT=" + std::to_string(n)};
      if (persistent) settings.push_back("VOVID_FAULT_PERSIST=1");
      // Persistent write faults report a lost write (EIO) everywhere.
      if (persistent && c.family == kIo) settings.push_back("VOVID_FAULT_ERRNO=EIO");
      const Snapshot before = prepare(target, setup);
      if (previous) write_previous(target, setup);
      Outcome r = run_target(argv, settings, scratch.path());
      std::string problem = judge(target, c.family, setup, clean, clean_outputs, before, r, previous);
      if (!problem.empty())
        problems.push_back(std::string(persistent ? "from " : "at ") + kFamilyNames[c.family] + " call " +
                           std::to_string(n) + (previous ? " over previous outputs" : "") + " (" +
                           (r.fault.empty() ? "no fault made" : r.fault) + "): " + problem);
      empty_folder(setup.output);
    };
    for (long n : points) visit(n, false);
    for (long k = 0; k < kPersistentPoints && k < count; k++)
      visit(1 + k * count / std::min(count, kPersistentPoints), true);
    visited += points.size();
    printf("%s: %zu %s fault points of %ld visited%s\n", target.name, points.size(), kFamilyNames[c.family], count,
           previous ? " over previous outputs" : "");
  }

  std::string report;
  for (size_t i = 0; i < problems.size() && i < 20; i++) report += "  " + problems[i] + "\n";
  EXPECT_TRUE(problems.empty()) << problems.size() << " of " << visited << " + persistent fault points ended wrongly:\n"
                                << report;
}

std::string case_name(const ::testing::TestParamInfo<Case> &info) {
  return std::string(kTargets[info.param.target].name) + "_" + kFamilyNames[info.param.family];
}

INSTANTIATE_TEST_SUITE_P(Targets, FaultInjection, ::testing::ValuesIn(all_cases()), case_name);

}  // namespace
