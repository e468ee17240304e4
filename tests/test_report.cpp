// Atlas labels and the HTML cluster report.
#include <gtest/gtest.h>

#include <cmath>
#include <pthread.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <regex>
#include <set>
#include <sys/resource.h>
#include <unistd.h>
#include <string>
#include <vector>

#include "support.h"

namespace {


// ---------------------------------------------------------------------------
// Atlas labels
// ---------------------------------------------------------------------------

std::string label_of(float value) {
  char buffer[76 + 8];
  memset(buffer, '#', sizeof buffer);
  Zv_get_mni_label(buffer, value);
  for (size_t i = 76; i < sizeof buffer; i++) EXPECT_EQ(buffer[i], '#') << "written past 76 bytes for " << value;
  return buffer;
}

TEST(AtlasLabels, NamesAndBrodmannAreas) {
  struct Case {
    float value;
    const char *name;
  };
  const Case cases[] = {
      {0.0f, "(undefined)"},
      {180.0f, "(undefined)"},
      {179.0f, "Right superior longitudinal fasciculus III"},
      {1.0f, "Left precentral gyrus"},
      {1.999f, "Left precentral gyrus, BA 100"},
      {1.004f, "Left precentral gyrus"},
      {1.125f, "Left precentral gyrus, BA 13"},
      {45.17f, "Left cuneus cortex, BA 17"},
      {0.06f, "(undefined), BA 6"},
      {-1.0f, "(undefined)"},
      {-0.5f, "(undefined), BA -50"},
      {2.0f, "Right precentral gyrus"},
      {61.0f, "Left inferior parietal (excluding supramarginal and angular) gyri"},
      {62.999f, "Right inferior parietal (excluding supramarginal and angular) gyri, BA 100"},
      {108.0f, "Right cerebellum, hemispheric lobule X"},
      {109.0f, "Cerebellum, vermic lobule I / II"},
      {116.0f, "Cerebellum, vermic lobule X"},
      {117.0f, "Anterior commissure"},
      {126.0f, "Left striatum"},
      {127.0f, "Left median network, cingulum"},
      {128.0f, "Right striatum"},
      {131.0f, "Right inferior network, uncinate fasciculus"},
      {132.0f, "Corpus callosum"},
      {139.0f, "Middle cerebellar peduncles"},
      {165.0f, "Right inferior network, inferior fronto-occipital fasciculus"},
      {178.5f, "Left superior longitudinal fasciculus III, BA 50"},
      {NAN, "(undefined)"},
      {1e10f, "(undefined)"},
      {-3e9f, "(undefined)"},
  };
  for (const Case &c : cases) EXPECT_EQ(label_of(c.value), c.name) << "value " << c.value;
}

TEST(AtlasLabels, EveryCodeHasAPlainName) {
  std::set<std::string> names;
  for (int code = 1; code < 180; code++) {
    std::string name = label_of(static_cast<float>(code));
    EXPECT_NE(name, "(undefined)") << code;
    EXPECT_LE(name.size(), 66u) << code;
    for (char ch : name) EXPECT_TRUE(ch >= 32 && ch < 127) << code;
    names.insert(name);
  }
  EXPECT_EQ(names.size(), 179u);  // no name is repeated
}

// ---------------------------------------------------------------------------
// Breakdown sort: the carried quick-sort's order, ties included
// ---------------------------------------------------------------------------

TEST(BreakdownSort, FollowsTheCarriedQuickSort) {
  struct Case {
    const char *name;
    std::vector<int> keys;
    std::vector<int> sorted;
    std::vector<int> companion;  // initial positions after sorting
  };
  const Case cases[] = {
      {"mixed with ties", {3, 5, 3, 1, 5, 3}, {5, 5, 3, 3, 3, 1}, {1, 4, 5, 2, 0, 3}},
      {"all equal", {7, 7, 7, 7, 7}, {7, 7, 7, 7, 7}, {1, 2, 3, 4, 0}},
      {"ascending", {1, 2, 3, 4}, {4, 3, 2, 1}, {3, 2, 1, 0}},
      {"single", {9}, {9}, {0}},
      {"negative keys", {-2, 4, -9}, {4, -2, -9}, {1, 0, 2}},
  };
  for (const Case &c : cases) {
    std::vector<int> keys = c.keys;
    std::vector<float> companion(keys.size());
    for (size_t i = 0; i < keys.size(); i++) companion[i] = static_cast<float>(i);
    Zv_threshold_add_breakdown_sort_int_desc(&keys[0], &keys[keys.size() - 1], &companion[0],
                                             &companion[keys.size() - 1]);
    EXPECT_EQ(keys, c.sorted) << c.name;
    for (size_t i = 0; i < keys.size(); i++) EXPECT_EQ(companion[i], c.companion[i]) << c.name << " at " << i;
  }
  int one = 4;
  float other = 1.5f;
  Zv_threshold_add_breakdown_sort_int_desc(&one, &one - 1, &other, &other - 1);
  EXPECT_EQ(one, 4);
  EXPECT_EQ(other, 1.5f);
}

// Long runs of equal counts keep the procedure's order without deep
// recursion: the sort runs on a thread with a 64 KiB stack, far less than
// one frame per element would need.
TEST(BreakdownSort, LongRunOfEqualCountsNeedsLittleStack) {
  struct Work {
    int n = 10000;
    std::vector<int> keys;
    std::vector<float> companion;
  } work;
  work.keys.assign(work.n, 1);
  for (int i = 0; i < work.n; i++) work.companion.push_back(static_cast<float>(i));
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 64 * 1024);
  pthread_t thread;
  auto body = [](void *arg) -> void * {
    Work *w = static_cast<Work *>(arg);
    Zv_threshold_add_breakdown_sort_int_desc(&w->keys[0], &w->keys[w->n - 1], &w->companion[0],
                                             &w->companion[w->n - 1]);
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, body, &work), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  for (int i = 0; i < work.n - 1; i++) ASSERT_EQ(work.companion[i], static_cast<float>(i + 1)) << i;
  EXPECT_EQ(work.companion[work.n - 1], 0.0f);
}

// ---------------------------------------------------------------------------
// Report pieces
// ---------------------------------------------------------------------------

// Text written into a stream by `write`.
template <typename F>
std::string stream_text(F write) {
  char *data = nullptr;
  size_t size = 0;
  FILE *f = open_memstream(&data, &size);
  write(f);
  fclose(f);
  std::string text(data, size);
  free(data);
  return text;
}

const char kTable[] = "<table border=\"0\" cellspacing=\"0\" width=\"100%\">";
const char kBlank[] = "<tr><td>&nbsp;</td></tr>";

TEST(Breakdown, CountsDistinctValuesWithUndefinedRegionsLast) {
  // Cluster 2's atlas values in storage order; other voxels carry label 1.
  std::vector<float> atlas = {3, 200, 99, 3, 5, 0, 5, 0, 7, 0.12f};
  std::vector<float> labels = {2, 2, 1, 2, 2, 2, 2, 2, 2, 2};
  std::string text = stream_text([&](FILE *f) {
    Zv_threshold_add_breakdown(static_cast<int>(atlas.size()), labels.data(), atlas.data(), 2, 9, f);
  });
  // Counts 2, 1, 2, 2, 1, 1 for 3, 200, 5, 0, 7, 0.12; the sort leaves the
  // values in the order 0, 5, 3, 7, 0.12, 200.
  std::string row = "<tr><td style=\"text-align:justify\">";
  std::string want = std::string("<p>Cluster breakdown:</p>") + kTable +
                     "<tr><td class=\"h\" style=\"text-align:justify\">Brain region</td><td class=\"h\">Voxels</td></tr>" +
                     kBlank + row + "Left superior frontal gyrus, orbital part</td><td>2</td></tr>" + row +
                     "Left superior frontal gyrus, dorsolateral</td><td>2</td></tr>" + row +
                     "Left middle frontal gyrus</td><td>1</td></tr>" + row + "(undefined)</td><td>2</td></tr>" + row +
                     "(undefined), BA 12</td><td>1</td></tr>" + row + "(undefined)</td><td>1</td></tr>" + kBlank +
                     "</table>";
  EXPECT_EQ(text, want);
}

// NaN atlas values count together as one undefined region; the two zeros
// are one value.
TEST(Breakdown, NaNValuesShareOneRow) {
  std::vector<float> atlas = {NAN, 2, -0.0f, NAN, 0.0f, NAN};
  std::vector<float> labels(6, 1.0f);
  std::string text = stream_text([&](FILE *f) { Zv_threshold_add_breakdown(6, labels.data(), atlas.data(), 1, 6, f); });
  std::string row = "<tr><td style=\"text-align:justify\">";
  // Counts 3, 1, 2 for NaN, 2, 0; sorted 3, 2, 1: NaN, 0, 2.
  EXPECT_NE(text.find(std::string(kBlank) + row + "Right precentral gyrus</td><td>1</td></tr>" + row +
                      "(undefined)</td><td>3</td></tr>" + row + "(undefined)</td><td>2</td></tr>" + kBlank),
            std::string::npos)
      << text;
}

// A cluster size smaller than the real count cannot overrun the entries.
TEST(Breakdown, UnderstatedClusterSizeIsHarmless) {
  std::vector<float> atlas = {1, 2, 3, 4, 5, 6, 7, 8};
  std::vector<float> labels(8, 1.0f);
  std::string text = stream_text([&](FILE *f) { Zv_threshold_add_breakdown(8, labels.data(), atlas.data(), 1, 1, f); });
  EXPECT_NE(text.find("Right middle frontal gyrus</td><td>1</td></tr>"), std::string::npos);
  EXPECT_EQ(text.find("Right cerebellum"), std::string::npos);
  EXPECT_NE(text.find("Right precentral gyrus</td><td>1</td></tr>"), std::string::npos);
}

// Running out of memory for the entries ends the process with the
// allocators' message and status 1.
TEST(Breakdown, RunningOutOfMemoryIsReportedAsInsufficientMemory) {
  if (vt::kAddressSanitizer) GTEST_SKIP() << "no address-space limit under AddressSanitizer";
  // Two million voxels of one cluster, each with its own atlas value: the
  // entries need far more than 24 MB.
  const int n = 2000000;
  std::vector<float> atlas(n), labels(n, 1.0f);
  for (int j = 0; j < n; j++) atlas[j] = 0.5f * static_cast<float>(j);
  vt::Child c = vt::run_in_child([&] {
    vt::limit_address_space_to_current_plus(24L << 20);
    FILE *sink = fopen("/dev/null", "w");
    Zv_threshold_add_breakdown(n, labels.data(), atlas.data(), 1, n, sink);
  });
  EXPECT_TRUE(c.exited) << "signal " << c.signal;
  EXPECT_EQ(c.status, 1);
  EXPECT_EQ(c.out, "\n\nWARNING: Insufficient memory\n.\nThe program will close as this problem could cause fatal errors.\n");
}

TEST(PeakRow, ModesChooseCoordinatesColumnsAndSign) {
  short imgdim[3] = {6, 5, 4};
  float pixdim[3] = {2, 2, 2};
  float nifti0[3] = {-10, -20, -30};
  std::vector<float> probability(120, 0.5f), atlas(120, 0.0f);
  int index = 4 + 6 * (3 + 5 * 2);  // (4, 3, 2), at (-2, -14, -26) mm
  atlas[index] = 45.17f;
  probability[index] = 0.875f;
  struct Case {
    int mode;
    int size;
    const char *row;
    const char *out;
  };
  const Case cases[] = {
      {0, 7, "<tr><td>4,3,2</td><td>2.500</td><td>7</td></tr>\n", ""},
      {0, 0, "<tr><td>4,3,2</td><td>2.500</td></tr>\n", ""},
      {1, 7, "<tr><td>-2,-14,-26</td><td>2.500</td><td>7</td><td style=\"text-align:justify\">Left cuneus cortex, BA 17</td></tr>\n", ""},
      {-4, 0, "<tr><td>-2,-14,-26</td><td>2.500</td><td style=\"text-align:justify\">Left cuneus cortex, BA 17</td></tr>\n", ""},
      {2, 7, "<tr><td>-2,-14,-26</td><td>2.500</td><td>0.125000000</td><td>7</td><td style=\"text-align:justify\">Left cuneus cortex, BA 17</td></tr>\n",
       "p 0.875000 1-p 0.125000\n"},
      {3, 0, "<tr><td>-2,-14,-26</td><td>-2.500</td><td>0.125000000</td><td style=\"text-align:justify\">Left cuneus cortex, BA 17</td></tr>\n",
       "p 0.875000 1-p 0.125000\n"},
      {9, 0, "<tr><td>-2,-14,-26</td><td>2.500</td><td>0.125000000</td><td style=\"text-align:justify\">Left cuneus cortex, BA 17</td></tr>\n",
       "p 0.875000 1-p 0.125000\n"},
  };
  for (const Case &c : cases) {
    vt::Child child = vt::run_in_child([&] {
      std::string row = stream_text([&](FILE *f) {
        Zv_threshold_add_peak(probability.data(), atlas.data(), index, 2.5f, c.size, imgdim, pixdim, nifti0, f, c.mode);
      });
      fputs(row.c_str(), stderr);
    });
    EXPECT_EQ(child.status, 0) << "mode " << c.mode;
    EXPECT_EQ(child.err, c.row) << "mode " << c.mode;
    EXPECT_EQ(child.out, c.out) << "mode " << c.mode;
  }
  // A probability of exactly 1 shows as ~0.
  probability[index] = 1.0f;
  std::string row = stream_text([&](FILE *f) {
    Zv_threshold_add_peak(probability.data(), atlas.data(), index, 2.5f, 0, imgdim, pixdim, nifti0, f, 2);
  });
  EXPECT_NE(row.find("<td>2.500</td><td>~0</td>"), std::string::npos) << row;
  // A negative index has no atlas value (undefined) and no probability: the
  // P cell and the standard-output line show a missing number, and nothing
  // before the probability map is read. The map sits after a sentinel that
  // such a read would show.
  std::vector<float> padded(1 + probability.size(), 0.25f);
  std::copy(probability.begin(), probability.end(), padded.begin() + 1);
  const struct {
    int mode;
    const char *cells;
    const char *out;
  } missing[] = {
      {1, "<td>1.000</td><td style=\"text-align:justify\">(undefined)</td></tr>\n", ""},
      {2, "<td>1.000</td><td>nan</td><td style=\"text-align:justify\">(undefined)</td></tr>\n", "p nan 1-p nan\n"},
      {3, "<td>-1.000</td><td>nan</td><td style=\"text-align:justify\">(undefined)</td></tr>\n", "p nan 1-p nan\n"},
  };
  for (const auto &m : missing) {
    vt::Child child = vt::run_in_child([&] {
      std::string text = stream_text([&](FILE *f) {
        Zv_threshold_add_peak(padded.data() + 1, atlas.data(), -1, 1.0f, 0, imgdim, pixdim, nifti0, f, m.mode);
      });
      fputs(text.c_str(), stderr);
    });
    EXPECT_EQ(child.status, 0) << "negative index, mode " << m.mode;
    std::string cells = m.cells;
    ASSERT_GE(child.err.size(), cells.size()) << "negative index, mode " << m.mode;
    EXPECT_EQ(child.err.substr(child.err.size() - cells.size()), cells) << "negative index, mode " << m.mode;
    EXPECT_EQ(child.out, m.out) << "negative index, mode " << m.mode;
  }
}

// ---------------------------------------------------------------------------
// The whole section
// ---------------------------------------------------------------------------

// Grid 6 x 5 x 4 with 2 mm voxels, voxel (0, 0, 0) at (-10, -20, -30) mm.
// Cluster 1: one voxel of 5 at (4, 3, 2); cluster 2: 2, 1.5 and 1 at
// (1, 1, 1), (2, 1, 1) and (1, 2, 1) (sum 4.5, size 3, peak 2 alone).
struct Fixture {
  short imgdim[3] = {6, 5, 4};
  float pixdim[3] = {2, 2, 2};
  float nifti0[3] = {-10, -20, -30};
  std::vector<float> map, probability, atlas, labels;
  int top[4] = {-9, -9, -9, -9};
  static int at(int i, int j, int k) { return i + 6 * (j + 5 * k); }
  Fixture() : map(120, 0.0f), probability(120, 0.0f), atlas(120, 0.0f), labels(120, 0.0f) {
    map[at(4, 3, 2)] = 5.0f;
    map[at(1, 1, 1)] = 2.0f;
    map[at(2, 1, 1)] = 1.5f;
    map[at(1, 2, 1)] = 1.0f;
    probability[at(4, 3, 2)] = 1.0f;
    probability[at(1, 1, 1)] = 0.75f;
    atlas[at(4, 3, 2)] = 45.17f;
    atlas[at(1, 1, 1)] = 1.0f;
    atlas[at(2, 1, 1)] = 200.0f;
    atlas[at(1, 2, 1)] = 1.0f;
  }
  // HTML on the child's standard error, standard output as the report left it.
  vt::Child run(int mode) {
    return vt::run_in_child([this, mode] {
      int K = 0;
      std::string html = stream_text([&](FILE *f) {
        K = Zv_connected_components_labeling_report(120, map.data(), probability.data(), labels.data(), top,
                                                    atlas.data(), imgdim, pixdim, nifti0, f, nullptr, mode);
      });
      fputs(html.c_str(), stderr);
      exit(K == 2 && top[0] == at(4, 3, 2) && top[1] == at(1, 1, 1) && labels[at(2, 1, 1)] == 2.0f ? 0 : 7);
    });
  }
};

// Element ids replaced by cID, after checking that each toggle link and its
// block share one id drawn from 1..100,000,000.
std::string without_ids(const std::string &html) {
  std::vector<long> ids;
  std::regex use("'c([0-9]+)'\\)|id=\"c([0-9]+)\"");
  for (std::sregex_iterator it(html.begin(), html.end(), use), end; it != end; ++it)
    ids.push_back(std::stol((*it)[1].matched ? (*it)[1].str() : (*it)[2].str()));
  EXPECT_FALSE(ids.empty());
  for (long v : ids) EXPECT_TRUE(v >= 1 && v <= 100000000) << v;
  // Heading: three uses of one id; each cluster block: two uses of one id.
  if (ids.size() >= 3) {
    EXPECT_EQ(ids[0], ids[1]);
    EXPECT_EQ(ids[1], ids[2]);
    for (size_t i = 3; i + 1 < ids.size(); i += 2) EXPECT_EQ(ids[i], ids[i + 1]);
  }
  std::string out = std::regex_replace(html, std::regex("'c[0-9]+'\\)"), "'cID')");
  return std::regex_replace(out, std::regex("id=\"c[0-9]+\""), "id=\"cID\"");
}

const std::string kHeadingOpen =
    "<div class=\"e\"><table width=\"100%\" class=\"t\"><tr valign=\"top\"><td style=\"text-align:left\"><a "
    "href=\"javascript:void(0)\" onclick=\"ShowHide('cID')\" class=\"h\">";
const std::string kHeadingClose =
    "</a></td><td style=\"text-align:right\"><a href=\"javascript:void(0)\" onclick=\"ShowHide('cID')\">Show / "
    "Hide</a></td></tr></table><div id=\"cID\" class=\"b\">";
const std::string kBlockOpen =
    "<tr><td colspan=\"5\" style=\"text-align:justify\"><div class=\"l\"><a href=\"javascript:void(0)\" "
    "onclick=\"ShowHide('cID')\">Show / Hide additional cluster information</a><div id=\"cID\" "
    "style=\"display:none\" class=\"b\">";
const std::string kBlockClose = "</div></div></td></tr>";
const std::string kClose = std::string(kBlank) + "</table></div></div>";

TEST(ClusterReport, WholeSectionWithProbabilities) {
  Fixture fx;
  vt::Child c = fx.run(2);
  ASSERT_EQ(c.status, 0) << c.out;
  std::string d = "<td style=\"text-align:justify\">";
  std::string peaks_head = std::string("<p>Local peaks:</p>") + kTable +
                           "<tr><td class=\"h\"><i>MNI coordinate</i></td><td class=\"h\"><i>DEZ-Z</i></td><td "
                           "class=\"h\"><i>P</i></td><td class=\"h\" style=\"text-align:justify\">Description</td></tr>" +
                           kBlank;
  std::string breakdown_head = std::string("<p>Cluster breakdown:</p>") + kTable +
                               "<tr><td class=\"h\" style=\"text-align:justify\">Brain region</td><td "
                               "class=\"h\">Voxels</td></tr>" +
                               kBlank;
  std::string want =
      kHeadingOpen +
      " Blobs of &ge; 1 voxels with all voxels DEZ-Z &ge; 1.000 and all peaks DEZ-Z &ge; 2.000 " + kHeadingClose +
      kTable +
      "<tr><td class=\"h\"><i>MNI coordinate</i></td><td class=\"h\"><i>DEZ-Z</i></td><td class=\"h\"><i>P</i></td>"
      "<td class=\"h\">Voxels</td><td class=\"h\" style=\"text-align:justify\">Description</td></tr>" +
      kBlank +
      // Cluster 1.
      "<tr><td>-2,-14,-26</td><td>5.000</td><td>~0</td><td>1</td>" + d + "Left cuneus cortex, BA 17</td></tr>\n" +
      kBlockOpen + peaks_head + "<tr><td>-2,-14,-26</td><td>5.000</td><td>~0</td>" + d +
      "Left cuneus cortex, BA 17</td></tr>\n" + kBlank + "</table>" + breakdown_head + "<tr>" + d +
      "Left cuneus cortex, BA 17</td><td>1</td></tr>" + kBlank + "</table>" + kBlockClose +
      // Cluster 2.
      "<tr><td>-8,-18,-28</td><td>2.000</td><td>0.250000000</td><td>3</td>" + d + "Left precentral gyrus</td></tr>\n" +
      kBlockOpen + peaks_head + "<tr><td>-8,-18,-28</td><td>2.000</td><td>0.250000000</td>" + d +
      "Left precentral gyrus</td></tr>\n" + kBlank + "</table>" + breakdown_head + "<tr>" + d +
      "Left precentral gyrus</td><td>2</td></tr><tr>" + d + "(undefined)</td><td>1</td></tr>" + kBlank + "</table>" +
      kBlockClose + kClose;
  EXPECT_EQ(without_ids(c.err), want);
  EXPECT_EQ(c.out,
            "p 1.000000 1-p 0.000000\np 1.000000 1-p 0.000000\np 0.750000 1-p 0.250000\np 0.750000 1-p 0.250000\n");
}

TEST(ClusterReport, ModeFragments) {
  struct Case {
    int mode;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  const Case cases[] = {
      {0,
       {" Blobs of &ge; 1 voxels with all voxels (value) &ge; 1.000 and all peaks (value) &ge; 2.000 ",
        "<tr><td class=\"h\"><i>Volume coordinate</i></td><td class=\"h\"><i>(value)</i></td><td "
        "class=\"h\">Voxels</td></tr>",
        "<tr><td>4,3,2</td><td>5.000</td><td>1</td></tr>\n",
        "<tr><td>1,1,1</td><td>2.000</td><td>3</td></tr>\n",
        // The hidden block holds only the local-peaks table.
        "style=\"display:none\" class=\"b\"><p>Local peaks:</p>" + std::string(kTable) +
            "<tr><td class=\"h\"><i>Volume coordinate</i></td><td class=\"h\"><i>(value)</i></td></tr>" + kBlank +
            "<tr><td>4,3,2</td><td>5.000</td></tr>\n" + kBlank + "</table></div></div>"},
       {"Cluster breakdown", "Description", "<i>P</i>"}},
      {1,
       {" Blobs of &ge; 1 voxels with all voxels (value) &ge; 1.000 and all peaks (value) &ge; 2.000 ",
        "<tr><td>-2,-14,-26</td><td>5.000</td><td>1</td><td style=\"text-align:justify\">Left cuneus cortex, BA "
        "17</td></tr>\n",
        "Cluster breakdown"},
       {"<i>P</i>", "DEZ-Z"}},
      {3,
       {" Blobs of &ge; 1 voxels with all voxels DEZ-Z &le; -1.000 and all peaks DEZ-Z &le; -2.000 ",
        "<tr><td>-2,-14,-26</td><td>-5.000</td><td>~0</td><td>1</td>",
        "<tr><td>-8,-18,-28</td><td>-2.000</td><td>0.250000000</td><td>3</td>", "<td class=\"h\"><i>P</i></td>"},
       {"&ge; -", "&le; 1"}},
  };
  for (const Case &c : cases) {
    Fixture fx;
    vt::Child child = fx.run(c.mode);
    ASSERT_EQ(child.status, 0) << "mode " << c.mode;
    std::string html = without_ids(child.err);
    for (const std::string &s : c.present) EXPECT_NE(html.find(s), std::string::npos) << "mode " << c.mode << ": " << s;
    for (const std::string &s : c.absent) EXPECT_EQ(html.find(s), std::string::npos) << "mode " << c.mode << ": " << s;
    if (c.mode < 2) EXPECT_EQ(child.out, "") << "mode " << c.mode;
  }
}

TEST(ClusterReport, MapWithoutPositiveVoxels) {
  Fixture fx;
  std::fill(fx.map.begin(), fx.map.end(), 0.0f);
  fx.map[7] = -2.0f;
  fx.map[9] = NAN;
  int K = -1;
  std::string html = stream_text([&](FILE *f) {
    K = Zv_connected_components_labeling_report(120, fx.map.data(), fx.probability.data(), fx.labels.data(), fx.top,
                                                fx.atlas.data(), fx.imgdim, fx.pixdim, fx.nifti0, f, nullptr, 1);
  });
  EXPECT_EQ(K, 0);
  EXPECT_EQ(fx.top[0], -9);
  std::string want =
      kHeadingOpen + " Blobs of &ge; ??? voxels with all voxels (value) &ge; ??? and all peaks (value) &ge; ??? " +
      kHeadingClose + kTable +
      "<tr><td class=\"h\"><i>MNI coordinate</i></td><td class=\"h\"><i>(value)</i></td><td class=\"h\">Voxels</td>"
      "<td class=\"h\" style=\"text-align:justify\">Description</td></tr>" +
      kBlank + "<tr><td>(none)</td></tr>" + kClose;
  EXPECT_EQ(without_ids(html), want);
}

// NaN voxels join no cluster and do not set the voxel threshold.
TEST(ClusterReport, NaNVoxelsAreLeftOut) {
  Fixture fx;
  fx.map[Fixture::at(3, 3, 3)] = NAN;
  fx.map[Fixture::at(0, 0, 3)] = NAN;
  vt::Child c = fx.run(1);
  ASSERT_EQ(c.status, 0);
  EXPECT_NE(c.err.find("all voxels (value) &ge; 1.000 and all peaks (value) &ge; 2.000"), std::string::npos) << c.err;
  EXPECT_EQ(c.err.find("nan"), std::string::npos);
}

}  // namespace

// On a larger random map every cluster's hidden block holds exactly what the
// public functions give over the whole volume: its local peaks and breakdown.
TEST(ClusterReport, BlocksMatchThePiecesOverTheWholeVolume) {
  short imgdim[3] = {14, 12, 10};
  float pixdim[3] = {-2, 2, 2}, nifti0[3] = {20, -10, -8};
  int n = 14 * 12 * 10;
  std::mt19937 rng(3);
  std::vector<float> map(n, 0.0f), probability(n, 0.5f), atlas(n), labels(n, 0.0f);
  for (int v = 0; v < n; v++) {
    if (rng() % 10 == 0) map[v] = 0.5f + static_cast<float>(rng() % 9);
    atlas[v] = static_cast<float>(rng() % 5) * 30.0f + (rng() % 2 ? 0.25f : 0.0f);
  }
  std::vector<int> top(n, -1);
  int K = 0;
  std::string html = stream_text([&](FILE *f) {
    K = Zv_connected_components_labeling_report(n, map.data(), probability.data(), labels.data(), top.data(),
                                                atlas.data(), imgdim, pixdim, nifti0, f, nullptr, 1);
  });
  ASSERT_GT(K, 3);
  for (int k = 1; k <= K; k++) {
    int size = 0;
    for (float l : labels) size += l == k;
    std::vector<int> indexes(size);
    std::vector<float> values(size);
    int P = Zv_threshold_find_local_peaks(indexes.data(), values.data(), n, labels.data(), map.data(), k, imgdim);
    ASSERT_GE(P, 1) << "cluster " << k;
    EXPECT_EQ(top[k - 1], indexes[0]) << "cluster " << k;
    std::string peaks = stream_text([&](FILE *f) {
      Zv_threshold_report_local_peaks(n, probability.data(), P, indexes.data(), values.data(), atlas.data(), imgdim,
                                      pixdim, nifti0, k, size, f, "(value)", 1);
    });
    std::string breakdown =
        stream_text([&](FILE *f) { Zv_threshold_add_breakdown(n, labels.data(), atlas.data(), k, size, f); });
    EXPECT_NE(html.find("class=\"b\">" + peaks + breakdown + "</div></div></td></tr>"), std::string::npos)
        << "cluster " << k;
  }
}

// ---------------------------------------------------------------------------
// The cluster_report tool, as a black box
// ---------------------------------------------------------------------------

namespace {

std::string tool_path() {
  char self[4096];
  ssize_t size = readlink("/proc/self/exe", self, sizeof self - 1);
  if (size <= 0) return "cluster_report";
  self[size] = '\0';
  std::string dir(self);
  dir = dir.substr(0, dir.rfind('/'));
  return dir + "/../cluster_report";
}

// A float image with the given values, by default 6 x 5 x 4 with 2 mm voxels
// and voxel (0, 0, 0) at (-10, -20, -30) mm.
struct Grid {
  int nx = 6, ny = 5, nz = 4;
  float step[3] = {2, 2, 2};
  float origin[3] = {-10, -20, -30};
};
std::string write_small(const vt::TempDir &dir, const std::string &name, const std::vector<double> &values,
                        const Grid &g = Grid()) {
  nifti_1_header h = vt::make_header(g.nx, g.ny, g.nz, 1, 16, g.step, g.origin);
  return vt::write_image(dir.file(name), vt::Form::Gz, h, values);
}

TEST(ClusterReportTool, WritesAWholePage) {
  vt::TempDir dir;
  std::vector<double> map(120, 0.0), atlas(120, 0.0);
  map[Fixture::at(4, 3, 2)] = 5.0;
  map[Fixture::at(1, 1, 1)] = 2.0;
  atlas[Fixture::at(4, 3, 2)] = 45.17;
  std::string m = write_small(dir, "map", map), a = write_small(dir, "atlas", atlas);
  std::string page = dir.file("page.html");
  vt::Child c = vt::run_program({tool_path(), m, "1", page, "--atlas", a});
  ASSERT_EQ(c.status, 0) << c.out << c.err;
  EXPECT_EQ(c.out, page + ": 2 clusters\n");
  std::string html = vt::read_file(page);
  EXPECT_EQ(html.rfind("<!DOCTYPE html>", 0), 0u);
  EXPECT_NE(html.find("function ShowHide(id)"), std::string::npos);
  for (const char *style : {".e {", ".t {", ".h {", ".b {", ".l {"})
    EXPECT_NE(html.find(style), std::string::npos) << style;
  EXPECT_NE(html.find("<tr><td>-2,-14,-26</td><td>5.000</td><td>1</td><td style=\"text-align:justify\">Left cuneus "
                      "cortex, BA 17</td></tr>\n"),
            std::string::npos);
  EXPECT_EQ(html.substr(html.size() - 16), "</body>\n</html>\n");
}

TEST(ClusterReportTool, RefusesBadArguments) {
  vt::TempDir dir;
  std::vector<double> map(120, 0.0);
  map[7] = 1.0;
  std::string m = write_small(dir, "map", map);
  Grid five;
  five.nx = 5;
  std::string small = write_small(dir, "small", std::vector<double>(100, 1.0), five);
  struct Case {
    const char *name;
    std::vector<std::string> args;
    int status;
    std::string out;  // expected part of standard output
    std::string err;  // expected part of standard error
  };
  const Case cases[] = {
      {"no arguments", {}, 2, "", "Usage: "},
      {"mode not a number", {m, "two", dir.file("p.html")}, 2, "", "Usage: "},
      {"unknown option", {m, "1", dir.file("p.html"), "--colour", "red"}, 2, "", "Usage: "},
      {"P values without probabilities", {m, "2", dir.file("p.html")}, 2, "",
       "Mode 2 shows P values: give the probability map with --probability"},
      {"atlas of fewer voxels", {m, "1", dir.file("p.html"), "--atlas", small}, 1,
       "The atlas '" + small + "' is not on the map's grid (dimensions 5 x 5 x 4 against 6 x 5 x 4)", ""},
      {"option without its image", {m, "1", dir.file("p.html"), "--background"}, 2, "", "Usage: "},
  };
  for (const Case &c : cases) {
    std::vector<std::string> argv = {tool_path()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    vt::Child child = vt::run_program(argv);
    EXPECT_EQ(child.status, c.status) << c.name;
    EXPECT_NE(child.out.find(c.out), std::string::npos) << c.name << ": " << child.out;
    EXPECT_NE(child.err.find(c.err), std::string::npos) << c.name << ": " << child.err;
  }
}

// Every image given beside the map must lie on the map's grid: the same voxel
// count is not enough, and neither are the same dimensions with another sform.
TEST(ClusterReportTool, RefusesImagesOnAnotherGrid) {
  vt::TempDir dir;
  std::vector<double> map(120, 0.0), ones(120, 1.0);
  map[Fixture::at(4, 3, 2)] = 5.0;
  std::string m = write_small(dir, "map", map);
  Grid transposed;  // 5 x 6 x 4: as many voxels, rows of another length
  transposed.nx = 5;
  transposed.ny = 6;
  Grid shifted;  // same dimensions, origin 4 mm further along y
  shifted.origin[1] = -16;
  Grid flipped;  // same dimensions, x runs the other way
  flipped.step[0] = -2;
  flipped.origin[0] = 0;
  struct Case {
    Grid grid;
    const char *why;
  };
  const Case grids[] = {
      {transposed, "(dimensions 5 x 6 x 4 against 6 x 5 x 4)"},
      {shifted, "(sform row y (0 2 0 -16) against (0 2 0 -20))"},
      {flipped, "(sform row x (-2 0 0 0) against (2 0 0 -10))"},
  };
  const struct {
    const char *option, *what;
  } options[] = {{"--probability", "probability map"}, {"--atlas", "atlas"}, {"--background", "background"}};
  for (const Case &g : grids) {
    std::string other = write_small(dir, "other", ones, g.grid);
    for (const auto &o : options) {
      std::string page = dir.file("page.html");
      vt::Child c = vt::run_program({tool_path(), m, "2", page, "--probability", m, o.option, other});
      std::string name = std::string(o.option) + " " + g.why;
      EXPECT_EQ(c.status, 1) << name << ": " << c.out << c.err;
      std::string want = std::string("The ") + o.what + " '" + other + "' is not on the map's grid " + g.why +
                         ": both must share one grid";
      EXPECT_NE(c.out.find(want), std::string::npos) << name << ": " << c.out;
      EXPECT_NE(access(page.c_str(), F_OK), 0) << name << ": a page was written";
    }
  }
  // The same grid passes, for each option.
  for (const auto &o : options) {
    std::string page = dir.file("same.html");
    vt::Child c = vt::run_program({tool_path(), m, "2", page, "--probability", m, o.option, m});
    EXPECT_EQ(c.status, 0) << o.option << ": " << c.out << c.err;
  }
}

TEST(ClusterReportTool, AnswersHelpAndVersion) {
  vt::Child help = vt::run_program({tool_path(), "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("Usage: ", 0), 0u) << help.out;
  for (const char *option : {"--probability", "--atlas", "--background", "--help", "--version"})
    EXPECT_NE(help.out.find(option), std::string::npos) << option;
  EXPECT_EQ(help.err, "");
  vt::Child version = vt::run_program({tool_path(), "--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, std::string("cluster_report ") + Zv_version() + "\n");
  EXPECT_EQ(std::string(Zv_version()), VOVID_PROJECT_VERSION);
  EXPECT_EQ(version.err, "");
  // A wrong invocation still prints the same usage, on standard error.
  vt::Child wrong = vt::run_program({tool_path(), "--helpful"});
  EXPECT_EQ(wrong.status, 2);
  EXPECT_EQ(wrong.out, "");
  EXPECT_EQ(wrong.err, help.out);
}

}  // namespace
