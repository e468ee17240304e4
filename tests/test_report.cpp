// Atlas labels and the HTML cluster report.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <ctime>
#include <map>
#include <pthread.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <regex>
#include <set>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <string>
#include <utility>
#include <vector>

#include "support.h"

// ---------------------------------------------------------------------------
// Reproducible element ids. The random generator mixes the calendar time and
// the processor clock into its seeds; this test program supplies both, so
// that while g_fixed_entropy is set they stand still and two processes forked
// from one state draw the same ids. Otherwise they are read from the system.
// ---------------------------------------------------------------------------
namespace {
// While this flag is true, time and clock below return constants instead of reading the system
// clocks. It is set in the parent just before run_in_child and cleared after, so each forked child
// inherits the value it had at the fork. Two children forked from one state then seed the random
// generator alike and draw the same element ids.
bool g_fixed_entropy = false;
}  // namespace

// With C linkage, this definition takes the place of the C library's time for the program's calls.
// When fixed it returns one constant without touching the clock. Otherwise it returns the
// CLOCK_REALTIME seconds. Like the standard function, it also stores the result through where, but
// only when where is not null.
extern "C" time_t time(time_t *where) noexcept {
  // Zeroed so the struct holds defined values even on the path that skips clock_gettime.
  struct timespec now = {0, 0};
  if (!g_fixed_entropy) clock_gettime(CLOCK_REALTIME, &now);
  time_t seconds = g_fixed_entropy ? static_cast<time_t>(1700000000) : now.tv_sec;
  if (where != nullptr) *where = seconds;
  return seconds;
}

// When fixed it returns a constant tick count. Otherwise it converts the process CPU time to clock
// ticks. If clock_gettime fails it returns (clock_t)-1, the value standard clock uses for an
// unavailable time.
extern "C" clock_t clock() noexcept {
  if (g_fixed_entropy) return static_cast<clock_t>(271828);
  struct timespec used;
  if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &used) != 0) return static_cast<clock_t>(-1);
  // Seconds become whole ticks and nanoseconds are divided by the nanoseconds per tick. With
  // CLOCKS_PER_SEC at 1,000,000 the divisor is 1000, so 2 s and 500,000,000 ns give 2,000,000 +
  // 500,000 = 2,500,000 ticks.
  return static_cast<clock_t>(used.tv_sec) * CLOCKS_PER_SEC +
         static_cast<clock_t>(used.tv_nsec / (1000000000L / CLOCKS_PER_SEC));
}

namespace {


// ---------------------------------------------------------------------------
// Atlas labels
// ---------------------------------------------------------------------------

std::string label_of(float value) {
  // The label may use 76 bytes. Eight guard bytes follow, so an overlong write lands where it can
  // be seen.
  char buffer[76 + 8];
  // Fills every byte, guards included, with '#'. Any byte the label function writes then differs
  // from the fill.
  memset(buffer, '#', sizeof buffer);
  Zv_get_mni_label(buffer, value);
  // Each guard byte must still hold '#'. A failure names the value whose label ran past 76 bytes.
  for (size_t i = 76; i < sizeof buffer; i++) EXPECT_EQ(buffer[i], '#') << "written past 76 bytes for " << value;
  // The string stops at the first NUL, which the label function must place within its 76 bytes.
  return buffer;
}

// The cases pin the value encoding. The whole part picks the region; 0, 180, negatives, NaN and
// huge values are undefined. The fraction times 100, rounded, gives the Brodmann area, and an area
// that rounds to 0 is left off.
TEST(AtlasLabels, NamesAndBrodmannAreas) {
  struct Case {
    float value;
    const char *name;
  };
  // Worked cases. 1.125 has fraction .125, so 12.5 rounds to BA 13. 1.004 gives 0.4, which rounds
  // to 0, so no area. 1.999 stays code 1 with 99.9 shown as BA 100, not code 2. -0.5 has whole
  // part 0, so it is undefined with BA -50. 178.5 gives BA 50.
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
  // The streamed value names the failing case, since several expected names repeat.
  for (const Case &c : cases) EXPECT_EQ(label_of(c.value), c.name) << "value " << c.value;
}

// Every code from 1 to 179 must name a real region. Each name must be short, printable and unlike
// every other.
TEST(AtlasLabels, EveryCodeHasAPlainName) {
  std::set<std::string> names;
  for (int code = 1; code < 180; code++) {
    std::string name = label_of(static_cast<float>(code));
    EXPECT_NE(name, "(undefined)") << code;
    // A name of at most 66 characters leaves room in 76 bytes for a suffix such as ", BA 100" (8
    // characters) and the terminating NUL: 66 + 8 + 1 = 75.
    EXPECT_LE(name.size(), 66u) << code;
    // Allows only printable ASCII, from space (32) to tilde (126).
    for (char ch : name) EXPECT_TRUE(ch >= 32 && ch < 127) << code;
    names.insert(name);
  }
  // 179 distinct names for 179 codes means no two codes share a name.
  EXPECT_EQ(names.size(), 179u);  // no name is repeated
}

// The region names by code, 0 to 179, typed as the table defines them.
const char *const kRegionNames[180] = {
      "(undefined)",
      "Left precentral gyrus",  // 1
      "Right precentral gyrus",  // 2
      "Left superior frontal gyrus, dorsolateral",  // 3
      "Right superior frontal gyrus, dorsolateral",  // 4
      "Left superior frontal gyrus, orbital part",  // 5
      "Right superior frontal gyrus, orbital part",  // 6
      "Left middle frontal gyrus",  // 7
      "Right middle frontal gyrus",  // 8
      "Left middle frontal gyrus, orbital part",  // 9
      "Right middle frontal gyrus, orbital part",  // 10
      "Left inferior frontal gyrus, opercular part",  // 11
      "Right inferior frontal gyrus, opercular part",  // 12
      "Left inferior frontal gyrus, triangular part",  // 13
      "Right inferior frontal gyrus, triangular part",  // 14
      "Left inferior frontal gyrus, orbital part",  // 15
      "Right inferior frontal gyrus, orbital part",  // 16
      "Left rolandic operculum",  // 17
      "Right rolandic operculum",  // 18
      "Left supplementary motor area",  // 19
      "Right supplementary motor area",  // 20
      "Left olfactory cortex",  // 21
      "Right olfactory cortex",  // 22
      "Left superior frontal gyrus, medial",  // 23
      "Right superior frontal gyrus, medial",  // 24
      "Left superior frontal gyrus, medial orbital",  // 25
      "Right superior frontal gyrus, medial orbital",  // 26
      "Left gyrus rectus",  // 27
      "Right gyrus rectus",  // 28
      "Left insula",  // 29
      "Right insula",  // 30
      "Left anterior cingulate / paracingulate gyri",  // 31
      "Right anterior cingulate / paracingulate gyri",  // 32
      "Left median cingulate / paracingulate gyri",  // 33
      "Right median cingulate / paracingulate gyri",  // 34
      "Left posterior cingulate gyrus",  // 35
      "Right posterior cingulate gyrus",  // 36
      "Left hippocampus",  // 37
      "Right hippocampus",  // 38
      "Left parahippocampal gyrus",  // 39
      "Right parahippocampal gyrus",  // 40
      "Left amygdala",  // 41
      "Right amygdala",  // 42
      "Left calcarine fissure / surrounding cortex",  // 43
      "Right calcarine fissure / surrounding cortex",  // 44
      "Left cuneus cortex",  // 45
      "Right cuneus cortex",  // 46
      "Left lingual gyrus",  // 47
      "Right lingual gyrus",  // 48
      "Left superior occipital gyrus",  // 49
      "Right superior occipital gyrus",  // 50
      "Left middle occipital gyrus",  // 51
      "Right middle occipital gyrus",  // 52
      "Left inferior occipital gyrus",  // 53
      "Right inferior occipital gyrus",  // 54
      "Left fusiform gyrus",  // 55
      "Right fusiform gyrus",  // 56
      "Left postcentral gyrus",  // 57
      "Right postcentral gyrus",  // 58
      "Left superior parietal gyrus",  // 59
      "Right superior parietal gyrus",  // 60
      "Left inferior parietal (excluding supramarginal and angular) gyri",  // 61
      "Right inferior parietal (excluding supramarginal and angular) gyri",  // 62
      "Left supramarginal gyrus",  // 63
      "Right supramarginal gyrus",  // 64
      "Left angular gyrus",  // 65
      "Right angular gyrus",  // 66
      "Left precuneus",  // 67
      "Right precuneus",  // 68
      "Left paracentral lobule",  // 69
      "Right paracentral lobule",  // 70
      "Left caudate nucleus",  // 71
      "Right caudate nucleus",  // 72
      "Left lenticular nucleus, putamen",  // 73
      "Right lenticular nucleus, putamen",  // 74
      "Left lenticular nucleus, pallidum",  // 75
      "Right lenticular nucleus, pallidum",  // 76
      "Left thalamus",  // 77
      "Right thalamus",  // 78
      "Left heschl gyrus",  // 79
      "Right heschl gyrus",  // 80
      "Left superior temporal gyrus",  // 81
      "Right superior temporal gyrus",  // 82
      "Left temporal pole, superior temporal gyrus",  // 83
      "Right temporal pole, superior temporal gyrus",  // 84
      "Left middle temporal gyrus",  // 85
      "Right middle temporal gyrus",  // 86
      "Left temporal pole, middle temporal gyrus",  // 87
      "Right temporal pole, middle temporal gyrus",  // 88
      "Left inferior temporal gyrus",  // 89
      "Right inferior temporal gyrus",  // 90
      "Left cerebellum, crus I",  // 91
      "Right cerebellum, crus I",  // 92
      "Left cerebellum, crus II",  // 93
      "Right cerebellum, crus II",  // 94
      "Left cerebellum, hemispheric lobule III",  // 95
      "Right cerebellum, hemispheric lobule III",  // 96
      "Left cerebellum, hemispheric lobule IV / V",  // 97
      "Right cerebellum, hemispheric lobule IV / V",  // 98
      "Left cerebellum, hemispheric lobule VI",  // 99
      "Right cerebellum, hemispheric lobule VI",  // 100
      "Left cerebellum, hemispheric lobule VIIB",  // 101
      "Right cerebellum, hemispheric lobule VIIB",  // 102
      "Left cerebellum, hemispheric lobule VIII",  // 103
      "Right cerebellum, hemispheric lobule VIII",  // 104
      "Left cerebellum, hemispheric lobule IX",  // 105
      "Right cerebellum, hemispheric lobule IX",  // 106
      "Left cerebellum, hemispheric lobule X",  // 107
      "Right cerebellum, hemispheric lobule X",  // 108
      "Cerebellum, vermic lobule I / II",  // 109
      "Cerebellum, vermic lobule III",  // 110
      "Cerebellum, vermic lobule IV / V",  // 111
      "Cerebellum, vermic lobule VI",  // 112
      "Cerebellum, vermic lobule VII",  // 113
      "Cerebellum, vermic lobule VIII",  // 114
      "Cerebellum, vermic lobule IX",  // 115
      "Cerebellum, vermic lobule X",  // 116
      "Anterior commissure",  // 117
      "Left anterior thalamic projections",  // 118
      "Right anterior thalamic projections",  // 119
      "Left arcuate network, anterior segment",  // 120
      "Right arcuate network, anterior segment",  // 121
      "Left arcuate network, long segment",  // 122
      "Right arcuate network, long segment",  // 123
      "Left arcuate network, posterior segment",  // 124
      "Right arcuate network, posterior segment",  // 125
      "Left striatum",  // 126
      "Left median network, cingulum",  // 127
      "Right striatum",  // 128
      "Left inferior network, uncinate fasciculus",  // 129
      "Right median network, cingulum",  // 130
      "Right inferior network, uncinate fasciculus",  // 131
      "Corpus callosum",  // 132
      "Left cortico-spinal projections",  // 133
      "Right cortico-spinal projections",  // 134
      "Left face U tract",  // 135
      "Right face U tract",  // 136
      "Left frontal aslant tract",  // 137
      "Right frontal aslant tract",  // 138
      "Middle cerebellar peduncles",  // 139
      "Left frontal inferior longitudinal fasciculus",  // 140
      "Right frontal inferior longitudinal fasciculus",  // 141
      "Left frontal orbito-polar tract",  // 142
      "Right frontal orbito-polar tract",  // 143
      "Left frontal superior longitudinal",  // 144
      "Right frontal superior longitudinal",  // 145
      "Left fronto-insular tract 1",  // 146
      "Right fronto-insular tract 1",  // 147
      "Left fronto-insular tract 2",  // 148
      "Right fronto-insular tract 2",  // 149
      "Left fronto-insular tract 3",  // 150
      "Right fronto-insular tract 3",  // 151
      "Left fronto-insular tract 4",  // 152
      "Right fronto-insular tract 4",  // 153
      "Left fronto-insular tract 5",  // 154
      "Right fronto-insular tract 5",  // 155
      "Left fronto-marginal tract",  // 156
      "Right fronto-marginal tract",  // 157
      "Left hand inferior U tract",  // 158
      "Right hand inferior U tract",  // 159
      "Left hand middle U tract",  // 160
      "Right hand middle U tract",  // 161
      "Left hand superior U tract",  // 162
      "Right hand superior U tract",  // 163
      "Left inferior network, inferior fronto-occipital fasciculus",  // 164
      "Right inferior network, inferior fronto-occipital fasciculus",  // 165
      "Left inferior network, inferior longitudinal fasciculus",  // 166
      "Right inferior network, inferior longitudinal fasciculus",  // 167
      "Left optic radiations",  // 168
      "Right optic radiations",  // 169
      "Left paracentral U tract",  // 170
      "Right paracentral U tract",  // 171
      "Left pons",  // 172
      "Right pons",  // 173
      "Left superior longitudinal fasciculus I",  // 174
      "Right superior longitudinal fasciculus I",  // 175
      "Left superior longitudinal fasciculus II",  // 176
      "Right superior longitudinal fasciculus II",  // 177
      "Left superior longitudinal fasciculus III",  // 178
      "Right superior longitudinal fasciculus III",  // 179
};

// Checks the whole table against the label function. It also checks that a fraction of .25 appends
// ", BA 25" to every code. This includes code 0, which gives "(undefined), BA 25".
TEST(AtlasLabels, EveryCodeGivesItsOwnNameOfTheWholeTable) {
  for (int code = 0; code < 180; code++) {
    // Every integer from 0 to 179 is exact as a float, so the label sees the code itself and no
    // fraction.
    EXPECT_EQ(label_of(static_cast<float>(code)), kRegionNames[code]) << "code " << code;
    // The same name carries a Brodmann area.
    EXPECT_EQ(label_of(static_cast<float>(code) + 0.25f), std::string(kRegionNames[code]) + ", BA 25")
        << "code " << code;
  }
}

// ---------------------------------------------------------------------------
// Breakdown sort: the carried quick-sort's order, ties included
// ---------------------------------------------------------------------------

TEST(BreakdownSort, FollowsTheCarriedQuickSort) {
  // Each case holds keys to sort in descending order in place. The companion floats start as the
  // initial positions and move with their keys. The expected companions pin the exact order of
  // ties, which is not stable. In the mixed case the 3s come out from positions 5, 2, 0, not 0, 2,
  // 5.
  struct Case {
    const char *name;
    std::vector<int> keys;
    std::vector<int> sorted;
    std::vector<int> companion;  // initial positions after sorting
  };
  // With all keys equal the first element ends last (companions 1, 2, 3, 4, 0). Ascending keys
  // come out reversed. A single key stays put.
  const Case cases[] = {
      {"mixed with ties", {3, 5, 3, 1, 5, 3}, {5, 5, 3, 3, 3, 1}, {1, 4, 5, 2, 0, 3}},
      {"all equal", {7, 7, 7, 7, 7}, {7, 7, 7, 7, 7}, {1, 2, 3, 4, 0}},
      {"ascending", {1, 2, 3, 4}, {4, 3, 2, 1}, {3, 2, 1, 0}},
      {"single", {9}, {9}, {0}},
      {"negative keys", {-2, 4, -9}, {4, -2, -9}, {1, 0, 2}},
  };
  // Each case works on a copy, because the sort rewrites the keys in place.
  for (const Case &c : cases) {
    std::vector<int> keys = c.keys;
    std::vector<float> companion(keys.size());
    // Companion i starts as i, so after the sort it tells which initial position each key came
    // from.
    for (size_t i = 0; i < keys.size(); i++) companion[i] = static_cast<float>(i);
    // The sort takes inclusive bounds: pointers to the first and the last element, not one past
    // the end.
    Zv_threshold_add_breakdown_sort_int_desc(&keys[0], &keys[keys.size() - 1], &companion[0],
                                             &companion[keys.size() - 1]);
    EXPECT_EQ(keys, c.sorted) << c.name;
    for (size_t i = 0; i < keys.size(); i++) EXPECT_EQ(companion[i], c.companion[i]) << c.name << " at " << i;
  }
  // A range whose last pointer lies one before its first is empty. The call must leave both values
  // as they were.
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
  // Bundles the size and both arrays, so one pointer can carry the whole job to the thread.
  struct Work {
    int n = 10000;
    std::vector<int> keys;
    std::vector<float> companion;
  } work;
  // Ten thousand equal keys make one long run of ties.
  work.keys.assign(work.n, 1);
  for (int i = 0; i < work.n; i++) work.companion.push_back(static_cast<float>(i));
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // A 64 KiB stack holds far fewer frames than 10,000 nested calls would need. Deep recursion on
  // ties would overflow it and end the process.
  pthread_attr_setstacksize(&attr, 64 * 1024);
  pthread_t thread;
  // A lambda with no captures converts to the plain function pointer that pthread_create requires.
  auto body = [](void *arg) -> void * {
    Work *w = static_cast<Work *>(arg);
    Zv_threshold_add_breakdown_sort_int_desc(&w->keys[0], &w->keys[w->n - 1], &w->companion[0],
                                             &w->companion[w->n - 1]);
    return nullptr;
  };
  // Creation must succeed. Otherwise the join and the checks would read arrays that the sort never
  // touched.
  ASSERT_EQ(pthread_create(&thread, &attr, body, &work), 0);
  // Joining before the checks makes the thread's writes visible here.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  // The same rotation as the small all-equal case. Position i holds companion i + 1 for i from 0
  // to 9998, and companion 0 ends last.
  for (int i = 0; i < work.n - 1; i++) ASSERT_EQ(work.companion[i], static_cast<float>(i + 1)) << i;
  EXPECT_EQ(work.companion[work.n - 1], 0.0f);
}

// ---------------------------------------------------------------------------
// Report pieces
// ---------------------------------------------------------------------------

using vt::stream_text;

// The opening tag that starts each table in the report.
const char kTable[] = "<table border=\"0\" cellspacing=\"0\" width=\"100%\">";
// A spacer row. The report writes one after each table's header row and one before each closing
// tag.
const char kBlank[] = "<tr><td>&nbsp;</td></tr>";

// The section prints the regions of the count-sorted order in two groups. Defined regions come
// first and undefined ones after, each group keeping its sorted order. So a count of 1 for code 7
// comes before the count of 2 for code 0.
TEST(Breakdown, CountsDistinctValuesWithUndefinedRegionsLast) {
  // Cluster 2's atlas values in storage order; other voxels carry label 1.
  std::vector<float> atlas = {3, 200, 99, 3, 5, 0, 5, 0, 7, 0.12f};
  // Only index 2 belongs to cluster 1. Its atlas value 99 must not appear among cluster 2's rows.
  std::vector<float> labels = {2, 2, 1, 2, 2, 2, 2, 2, 2, 2};
  // stream_text gathers what the callback writes to its stream into a string for exact comparison.
  std::string text = stream_text([&](FILE *f) {
    // The voxel count covers the whole volume (10). The cluster size, 9, is cluster 2's real
    // count.
    Zv_threshold_add_breakdown(static_cast<int>(atlas.size()), labels.data(), atlas.data(), 2, 9, f);
  });
  // Counts 2, 1, 2, 2, 1, 1 for 3, 200, 5, 0, 7, 0.12; the sort leaves the
  // values in the order 0, 5, 3, 7, 0.12, 200.
  std::string row = "<tr><td style=\"text-align:justify\">";
  // Rows in order: codes 5, 3 and 7 named; then 0, plain undefined; then 0.12, undefined with BA
  // 12 from its fraction; then 200, undefined because it is beyond the table.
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
  // NaN never compares equal to itself, so grouping by equality alone would give three NaN rows.
  // -0.0 and 0.0 compare equal, so they fall in one group of two.
  std::vector<float> atlas = {NAN, 2, -0.0f, NAN, 0.0f, NAN};
  std::vector<float> labels(6, 1.0f);
  // The voxel count is 6, cluster 1, and the size is 6 for all six voxels.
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
  // Eight distinct codes in one cluster, with a stated size of 1. Rows still appear for codes 2
  // and 8, so values beyond the stated size are counted. No name from outside the input, such as a
  // cerebellum region, shows up.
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
  // The run is skipped under AddressSanitizer, whose own address-space needs clash with the limit
  // below.
  if (vt::kAddressSanitizer) GTEST_SKIP() << "no address-space limit under AddressSanitizer";
  // Two million voxels of one cluster, each with its own atlas value: the
  // entries need far more than 24 MB.
  const int n = 2000000;
  std::vector<float> atlas(n), labels(n, 1.0f);
  // Each value j * 0.5 is distinct, so every one of the two million voxels needs its own entry.
  for (int j = 0; j < n; j++) atlas[j] = 0.5f * static_cast<float>(j);
  // The work runs in a child process. There the address-space limit and the exit on failure cannot
  // harm the test program, and the status and output are collected.
  vt::Child c = vt::run_in_child([&] {
    // Allows 24 MiB (24 << 20 = 25,165,824 bytes) beyond the address space already in use.
    vt::limit_address_space_to_current_plus(24L << 20);
    FILE *sink = fopen("/dev/null", "w");
    // The output goes to /dev/null. Only the exit and the message on standard output count here.
    Zv_threshold_add_breakdown(n, labels.data(), atlas.data(), 1, n, sink);
  });
  // The child must end by exit, not by a signal. The message is checked on standard output.
  EXPECT_TRUE(c.exited) << "signal " << c.signal;
  EXPECT_EQ(c.status, 1);
  EXPECT_EQ(c.out, "\n\nWARNING: Insufficient memory\n.\nThe program will close as this problem could cause fatal errors.\n");
}

// One peak row, checked in each mode. Mode 0 prints voxel indexes and no description. Modes 1 to 3
// print millimetres and the atlas name. Modes 2 and 3 add a P cell and write "p" and "1-p" on
// standard output. Mode 3 negates the value. A size of 0 drops the voxel-count cell.
TEST(PeakRow, ModesChooseCoordinatesColumnsAndSign) {
  short imgdim[3] = {6, 5, 4};
  float pixdim[3] = {2, 2, 2};
  float nifti0[3] = {-10, -20, -30};
  std::vector<float> probability(120, 0.5f), atlas(120, 0.0f);
  int index = 4 + 6 * (3 + 5 * 2);  // (4, 3, 2), at (-2, -14, -26) mm
  atlas[index] = 45.17f;
  // A probability of 0.875 puts 1 - p = 0.125 in the P cell, printed with nine decimals.
  probability[index] = 0.875f;
  struct Case {
    int mode;
    int size;
    const char *row;
    const char *out;
  };
  // Mode -4 writes what mode 1 writes, and mode 9 what mode 2 writes. This pins how out-of-range
  // modes are read.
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
    // Modes 2 and 3 print on standard output. A child keeps that apart from the test's own output,
    // and the HTML goes to standard error so the two streams can be checked on their own.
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
  // With p = 1.0, 1 - p is 0, which shows as "~0" instead of a number.
  std::string row = stream_text([&](FILE *f) {
    Zv_threshold_add_peak(probability.data(), atlas.data(), index, 2.5f, 0, imgdim, pixdim, nifti0, f, 2);
  });
  EXPECT_NE(row.find("<td>2.500</td><td>~0</td>"), std::string::npos) << row;
  // A negative index has no atlas value (undefined) and no probability: the
  // P cell and the standard-output line show a missing number, and nothing
  // before the probability map is read. The map sits after a sentinel that
  // such a read would show.
  std::vector<float> padded(1 + probability.size(), 0.25f);
  // A 0.25 sentinel comes first, and the probability map begins one element later. A read at index
  // -1 would find 0.25 and show 0.750000000 instead of nan.
  std::copy(probability.begin(), probability.end(), padded.begin() + 1);
  // Each mode lists the row's tail after the coordinate cell, and the expected standard output.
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
        // The map is passed from one past the sentinel, with index -1, value 1.0 and size 0, so
        // there is no voxel-count cell.
        Zv_threshold_add_peak(padded.data() + 1, atlas.data(), -1, 1.0f, 0, imgdim, pixdim, nifti0, f, m.mode);
      });
      fputs(text.c_str(), stderr);
    });
    EXPECT_EQ(child.status, 0) << "negative index, mode " << m.mode;
    std::string cells = m.cells;
    // Only the tail is compared, because the coordinate cell for index -1 is not pinned. The
    // length is checked first so substr cannot be given a bad start.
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
  // The same grid as the file's other fixtures: 120 voxels with x fastest.
  short imgdim[3] = {6, 5, 4};
  float pixdim[3] = {2, 2, 2};
  float nifti0[3] = {-10, -20, -30};
  std::vector<float> map, probability, atlas, labels;
  // The sentinel -9 shows whether the report wrote a top peak at all.
  int top[4] = {-9, -9, -9, -9};
  // The linear index x + 6 * (y + 5 * z). For example, (4, 3, 2) gives 4 + 6 * 13 = 82.
  static int at(int i, int j, int k) { return i + 6 * (j + 5 * k); }
  Fixture() : map(120, 0.0f), probability(120, 0.0f), atlas(120, 0.0f), labels(120, 0.0f) {
    map[at(4, 3, 2)] = 5.0f;
    map[at(1, 1, 1)] = 2.0f;
    map[at(2, 1, 1)] = 1.5f;
    map[at(1, 2, 1)] = 1.0f;
    // A probability of exactly 1 at cluster 1's peak makes its P cell "~0". Every unset voxel has
    // probability 0.
    probability[at(4, 3, 2)] = 1.0f;
    // 0.75 at cluster 2's peak gives a P of 0.250000000.
    probability[at(1, 1, 1)] = 0.75f;
    // Cluster 1 maps to code 45 with BA 17. Cluster 2 has codes 1, 200, 1, so its breakdown has
    // two voxels of the left precentral gyrus and one undefined.
    atlas[at(4, 3, 2)] = 45.17f;
    atlas[at(1, 1, 1)] = 1.0f;
    atlas[at(2, 1, 1)] = 200.0f;
    atlas[at(1, 2, 1)] = 1.0f;
  }
  // HTML on the child's standard error, standard output as the report left it.
  vt::Child run(int mode) {
    // The lambda runs in the child, so the report's standard output and any exit inside it stay
    // there.
    return vt::run_in_child([this, mode] {
      int K = 0;
      std::string html = stream_text([&](FILE *f) {
        K = Zv_connected_components_labeling_report(120, map.data(), probability.data(), labels.data(), top,
                                                    atlas.data(), imgdim, pixdim, nifti0, f, nullptr, mode);
      });
      fputs(html.c_str(), stderr);
      // Status 0 only when both clusters were found and ordered by decreasing sum (5 before 4.5),
      // and (2, 1, 1) got label 2. Anything else exits with 7, which the callers see as a nonzero
      // status.
      exit(K == 2 && top[0] == at(4, 3, 2) && top[1] == at(1, 1, 1) && labels[at(2, 1, 1)] == 2.0f ? 0 : 7);
    });
  }
};

// Element ids replaced by cID, after checking that each toggle link and its
// block share one id drawn from 1..100,000,000.
std::string without_ids(const std::string &html) {
  // Both forms of use are matched in page order: the onclick argument 'cN') and the attribute
  // id="cN".
  std::vector<long> ids;
  std::regex use("'c([0-9]+)'\\)|id=\"c([0-9]+)\"");
  for (std::sregex_iterator it(html.begin(), html.end(), use), end; it != end; ++it)
    ids.push_back(std::stol((*it)[1].matched ? (*it)[1].str() : (*it)[2].str()));
  EXPECT_FALSE(ids.empty());
  // Every id must lie within the range 1 to 100,000,000.
  for (long v : ids) EXPECT_TRUE(v >= 1 && v <= 100000000) << v;
  // Heading: three uses of one id; each cluster block: two uses of one id.
  if (ids.size() >= 3) {
    // The heading's two links and its block id come first and must agree. After them the uses come
    // in link-and-block pairs, one pair per cluster.
    EXPECT_EQ(ids[0], ids[1]);
    EXPECT_EQ(ids[1], ids[2]);
    for (size_t i = 3; i + 1 < ids.size(); i += 2) EXPECT_EQ(ids[i], ids[i + 1]);
  }
  // Ids are random, so they are replaced by cID before whole pages are compared byte for byte.
  std::string out = std::regex_replace(html, std::regex("'c[0-9]+'\\)"), "'cID')");
  return std::regex_replace(out, std::regex("id=\"c[0-9]+\""), "id=\"cID\"");
}

// The heading: a table with a toggle link whose text is the heading sentence.
const std::string kHeadingOpen =
    "<div class=\"e\"><table width=\"100%\" class=\"t\"><tr valign=\"top\"><td style=\"text-align:left\"><a "
    "href=\"javascript:void(0)\" onclick=\"ShowHide('cID')\" class=\"h\">";
// The heading's second link and the opening tag of the block it shows and hides.
const std::string kHeadingClose =
    "</a></td><td style=\"text-align:right\"><a href=\"javascript:void(0)\" onclick=\"ShowHide('cID')\">Show / "
    "Hide</a></td></tr></table><div id=\"cID\" class=\"b\">";
// A row spanning five columns that holds a cluster's hidden block, which starts out not displayed.
const std::string kBlockOpen =
    "<tr><td colspan=\"5\" style=\"text-align:justify\"><div class=\"l\"><a href=\"javascript:void(0)\" "
    "onclick=\"ShowHide('cID')\">Show / Hide additional cluster information</a><div id=\"cID\" "
    "style=\"display:none\" class=\"b\">";
const std::string kBlockClose = "</div></div></td></tr>";
// Closes the cluster table, then the heading's block, then the outer div.
const std::string kClose = std::string(kBlank) + "</table></div></div>";

// The full section in mode 2. Cluster 1 (sum 5) comes before cluster 2 (sum 4.5). The heading
// takes the smallest size (1), the smallest nonzero value (1.000) and the lowest highest peak
// (2.000).
TEST(ClusterReport, WholeSectionWithProbabilities) {
  Fixture fx;
  // Mode 2 needs a child because it writes "p" lines on standard output.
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
  // Cluster 2's peak (1, 1, 1) lies at -10 + 2, -20 + 2, -30 + 2 = -8, -18, -28 mm.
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
  // Each peak is printed twice, once in the cluster row and once in its local-peaks table, so each
  // "p" line appears twice and in cluster order.
  EXPECT_EQ(c.out,
            "p 1.000000 1-p 0.000000\np 1.000000 1-p 0.000000\np 0.750000 1-p 0.250000\np 0.750000 1-p 0.250000\n");
}

// Checks fragments of the page that depend on the mode. Mode 0 has voxel coordinates and no P,
// description or breakdown. Mode 1 has a description and a breakdown but no P. Mode 3 negates
// every number and turns &ge; into &le;.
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
  // Each mode starts from a fresh fixture, because the report writes labels into the arrays it
  // receives.
  for (const Case &c : cases) {
    Fixture fx;
    vt::Child child = fx.run(c.mode);
    ASSERT_EQ(child.status, 0) << "mode " << c.mode;
    std::string html = without_ids(child.err);
    for (const std::string &s : c.present) EXPECT_NE(html.find(s), std::string::npos) << "mode " << c.mode << ": " << s;
    for (const std::string &s : c.absent) EXPECT_EQ(html.find(s), std::string::npos) << "mode " << c.mode << ": " << s;
    // Modes 0 and 1 print nothing on standard output.
    if (c.mode < 2) EXPECT_EQ(child.out, "") << "mode " << c.mode;
  }
}

// Four clusters whose smallest size and lowest highest peak belong to
// neither the first nor the last cluster listed (by decreasing sum):
//   1: 4, 4 (sum 8, size 2, peak 4)        2: 6 (sum 6, size 1, peak 6)
//   3: 1.25 four times (sum 5, size 4, peak 1.25)
//   4: 2, 0.5 (sum 2.5, size 2, peak 2)
// The smallest value of the map, 0.5, is below every highest peak. On an
// 8 x 8 x 6 grid the clusters lie inside, three voxels apart, so that no
// neighbour found by linear offset joins two of them.
struct FourClusters {
  // An 8 x 8 x 6 grid, 384 voxels.
  static constexpr int n = 8 * 8 * 6;
  short imgdim[3] = {8, 8, 6};
  float pixdim[3] = {2, 2, 2};
  float nifti0[3] = {-10, -20, -30};
  std::vector<float> map, probability, atlas, labels;
  static int at(int i, int j, int k) { return i + 8 * (j + 8 * k); }
  // Every voxel has probability 0.5 and atlas code 1, so only the values and the clusters differ.
  FourClusters() : map(n, 0.0f), probability(n, 0.5f), atlas(n, 1.0f), labels(n, 0.0f) {
    // Cluster 1: two voxels of 4, adjacent along x.
    map[at(1, 1, 1)] = map[at(2, 1, 1)] = 4.0f;
    map[at(5, 1, 1)] = 6.0f;
    map[at(1, 4, 1)] = map[at(2, 4, 1)] = map[at(1, 5, 1)] = map[at(2, 5, 1)] = 1.25f;
    map[at(1, 1, 4)] = 2.0f;
    // The 0.5 in cluster 4 is the smallest value on the map. It sets the heading's voxel threshold
    // but is no cluster's highest peak.
    map[at(2, 1, 4)] = 0.5f;
  }
  // The section's HTML with ids replaced, and its standard output, from a child.
  std::pair<std::string, std::string> run(int mode) {
    vt::Child c = vt::run_in_child([this, mode] {
      // This array is not initialised. The check reads only K, which the report returns.
      int top[4];
      int K = 0;
      std::string html = stream_text([&](FILE *f) {
        K = Zv_connected_components_labeling_report(n, map.data(), probability.data(), labels.data(), top,
                                                    atlas.data(), imgdim, pixdim, nifti0, f, nullptr, mode);
      });
      fputs(html.c_str(), stderr);
      // Status 0 only when all four clusters are found.
      exit(K == 4 ? 0 : 7);
    });
    EXPECT_EQ(c.status, 0) << "mode " << mode;
    return {without_ids(c.err), c.out};
  }
};

TEST(ClusterReport, HeadingTakesTheSmallestClusterAndTheLowestHighestPeak) {
  struct Case {
    int mode;
    const char *heading;
  } cases[] = {
      {1, " Blobs of &ge; 1 voxels with all voxels (value) &ge; 0.500 and all peaks (value) &ge; 1.250 "},
      {2, " Blobs of &ge; 1 voxels with all voxels DEZ-Z &ge; 0.500 and all peaks DEZ-Z &ge; 1.250 "},
      {3, " Blobs of &ge; 1 voxels with all voxels DEZ-Z &le; -0.500 and all peaks DEZ-Z &le; -1.250 "},
  };
  for (const Case &c : cases) {
    FourClusters fx;
    std::string html = fx.run(c.mode).first;
    // Only the heading part of the page is compared. The length is that of the expected heading.
    EXPECT_EQ(html.substr(0, kHeadingOpen.size() + strlen(c.heading) + kHeadingClose.size()),
              kHeadingOpen + c.heading + kHeadingClose)
        << "mode " << c.mode;
  }
}

TEST(ClusterReport, ModesAboveThreeReadAsTwoAndNegativeModesAsOne) {
  // Statistic label, P column, relation word and sign: a mode above 3 writes
  // exactly what mode 2 writes, a negative mode what mode 1 writes.
  FourClusters fx;
  // Reference pages for modes 2 and 1, each checked for its own label before the remapped modes
  // are compared with it.
  const std::pair<std::string, std::string> two = fx.run(2), one = fx.run(1);
  ASSERT_NE(two.first.find("DEZ-Z &ge; 0.500"), std::string::npos) << two.first;
  ASSERT_NE(one.first.find("(value) &ge; 0.500"), std::string::npos) << one.first;
  for (int mode : {4, 5, 1000}) {
    std::pair<std::string, std::string> got = fx.run(mode);
    EXPECT_EQ(got.first, two.first) << "mode " << mode;
    EXPECT_EQ(got.second, two.second) << "mode " << mode;
  }
  for (int mode : {-1, -3}) {
    std::pair<std::string, std::string> got = fx.run(mode);
    EXPECT_EQ(got.first, one.first) << "mode " << mode;
    EXPECT_EQ(got.second, one.second) << "mode " << mode;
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
  // Two NaNs away from both clusters. Neither may start a cluster nor lower the thresholds.
  Fixture fx;
  fx.map[Fixture::at(3, 3, 3)] = NAN;
  fx.map[Fixture::at(0, 0, 3)] = NAN;
  vt::Child c = fx.run(1);
  ASSERT_EQ(c.status, 0);
  // The thresholds stay at the fixture's 1.000 and 2.000.
  EXPECT_NE(c.err.find("all voxels (value) &ge; 1.000 and all peaks (value) &ge; 2.000"), std::string::npos) << c.err;
  // No cell anywhere on the page may print a NaN.
  EXPECT_EQ(c.err.find("nan"), std::string::npos);
}

}  // namespace

// On a larger random map every cluster's hidden block holds exactly what the
// public functions give over the whole volume: its local peaks and breakdown.
TEST(ClusterReport, BlocksMatchThePiecesOverTheWholeVolume) {
  // A random 14 x 12 x 10 map with an x step of -2 mm, so x coordinates run down from 20 mm.
  short imgdim[3] = {14, 12, 10};
  float pixdim[3] = {-2, 2, 2}, nifti0[3] = {20, -10, -8};
  int n = 14 * 12 * 10;
  // A fixed seed keeps the map the same on each run.
  std::mt19937 rng(3);
  std::vector<float> map(n, 0.0f), probability(n, 0.5f), atlas(n), labels(n, 0.0f);
  for (int v = 0; v < n; v++) {
    // About one voxel in ten gets one of the values 0.5, 1.5, ..., 8.5.
    if (rng() % 10 == 0) map[v] = 0.5f + static_cast<float>(rng() % 9);
    // Atlas codes 0, 30, 60, 90 or 120, half of them with .25 added for BA 25. Breakdowns then
    // have repeated and undefined values.
    atlas[v] = static_cast<float>(rng() % 5) * 30.0f + (rng() % 2 ? 0.25f : 0.0f);
  }
  // Sized to n, enough for any number of clusters.
  std::vector<int> top(n, -1);
  int K = 0;
  std::string html = stream_text([&](FILE *f) {
    K = Zv_connected_components_labeling_report(n, map.data(), probability.data(), labels.data(), top.data(),
                                                atlas.data(), imgdim, pixdim, nifti0, f, nullptr, 1);
  });
  // More than three clusters, so the per-cluster comparison covers several blocks.
  ASSERT_GT(K, 3);
  for (int k = 1; k <= K; k++) {
    int size = 0;
    // The cluster's size, counted from the labels the report wrote.
    for (float l : labels) size += l == k;
    // A cluster cannot have more local peaks than voxels, so size entries are enough.
    std::vector<int> indexes(size);
    std::vector<float> values(size);
    int P = Zv_threshold_find_local_peaks(indexes.data(), values.data(), n, labels.data(), map.data(), k, imgdim);
    ASSERT_GE(P, 1) << "cluster " << k;
    // The report's top peak for cluster k must be the first peak the public search returns.
    EXPECT_EQ(top[k - 1], indexes[0]) << "cluster " << k;
    std::string peaks = stream_text([&](FILE *f) {
      Zv_threshold_report_local_peaks(n, probability.data(), P, indexes.data(), values.data(), atlas.data(), imgdim,
                                      pixdim, nifti0, k, size, f, "(value)", 1);
    });
    std::string breakdown =
        stream_text([&](FILE *f) { Zv_threshold_add_breakdown(n, labels.data(), atlas.data(), k, size, f); });
    // A cluster's hidden block begins right after the class attribute that ends its opening div
    // tag. It holds exactly the peaks table and then the breakdown, followed by the block's
    // closing tags.
    EXPECT_NE(html.find("class=\"b\">" + peaks + breakdown + "</div></div></td></tr>"), std::string::npos)
        << "cluster " << k;
  }
}

// ---------------------------------------------------------------------------
// Element ids on a large page, and the section against the written procedure
// ---------------------------------------------------------------------------

namespace {

// The ids of the collapsible blocks in page order: the heading's, then one per
// cluster, after checking that each toggle link names its block's id (the
// heading has two links, each cluster block one).
std::vector<int> block_ids(const std::string &html) {
  // Collects the digits after each prefix with atoi, which stops at the first character that is
  // not a digit.
  std::vector<int> blocks, links;
  auto collect = [&html](const std::string &before, std::vector<int> &into) {
    // The next search starts one past the previous match, so each occurrence is found once.
    for (size_t at = html.find(before); at != std::string::npos; at = html.find(before, at + 1))
      into.push_back(atoi(html.c_str() + at + before.size()));
  };
  // This prefix matches the heading's block and every cluster's block, in page order.
  collect("<div id=\"c", blocks);
  collect("ShowHide('c", links);
  // The heading has two links and one block, and each cluster one of each, so there is one more
  // link than blocks.
  EXPECT_EQ(links.size(), blocks.size() + 1);
  if (!blocks.empty() && links.size() == blocks.size() + 1) {
    EXPECT_EQ(links[0], blocks[0]);
    EXPECT_EQ(links[1], blocks[0]);
    // Link b + 1 belongs to block b, because the heading's extra link shifts the pairs by one.
    for (size_t b = 1; b < blocks.size(); b++) EXPECT_EQ(links[b + 1], blocks[b]) << "block " << b;
  }
  return blocks;
}

// One number per line, the form numbers_in reads back.
std::string joined(const std::vector<int> &values) {
  std::string text;
  for (int v : values) text += std::to_string(v) + "\n";
  return text;
}

// strtol skips the newlines between numbers. The loop ends when no digits remain, so an empty text
// gives an empty list.
std::vector<int> numbers_in(const std::string &text) {
  std::vector<int> values;
  for (const char *p = text.c_str(); *p != '\0';) {
    char *end;
    long v = strtol(p, &end, 10);
    if (end == p) break;
    values.push_back(static_cast<int>(v));
    p = end;
  }
  return values;
}

// Isolated voxels at even positions of an 80 x 90 x 36 grid: 32,400 clusters
// of one voxel. Every id is distinct on the page, and the ids are the draws
// of Zv_runif_int(100000000) in order, a draw that repeats an id already on
// the page being replaced by the next draw.
TEST(ReportIds, DistinctOnAPageOfTensOfThousandsOfClusters) {
  short imgdim[3] = {80, 90, 36};
  float pixdim[3] = {2, 2, 2}, nifti0[3] = {0, 0, 0};
  const int n = 80 * 90 * 36;
  std::vector<float> map(n, 0.0f), labels(n, 0.0f), zeros(n, 0.0f);
  int clusters = 0;
  // Even positions on each axis give 40 * 45 * 18 = 32,400 voxels, none adjacent to another. Their
  // values cycle from 1 to 97.
  for (int k = 0; k < 36; k += 2)
    for (int j = 0; j < 90; j += 2)
      for (int i = 0; i < 80; i += 2, clusters++) map[i + 80 * (j + 90 * k)] = 1.0f + static_cast<float>(clusters % 97);
  ASSERT_EQ(clusters, 32400);
  // One top peak per cluster.
  std::vector<int> top(clusters);

  // Set before the fork, so the page's child and the draws' child start the generator from the
  // same fixed state.
  g_fixed_entropy = true;
  // Mode 0 with zero probability and atlas arrays. Only the ids and how they nest are of interest.
  vt::Child page = vt::run_in_child([&] {
    std::string html = stream_text([&](FILE *f) {
      Zv_connected_components_labeling_report(n, map.data(), zeros.data(), labels.data(), top.data(), zeros.data(),
                                              imgdim, pixdim, nifti0, f, nullptr, 0);
    });
    // Sends the ids to standard output, one per line, where the parent reads them.
    fputs(joined(block_ids(html)).c_str(), stdout);
    // A failed expectation in the child does not reach the parent. Exit 3 carries it as a nonzero
    // status.
    if (::testing::Test::HasFailure()) exit(3);
  });
  // The same draws from the same state, as written: one id after another.
  const int draws = 2 * clusters;
  // Twice as many draws as the page needs leaves spare draws for the ones skipped as repeats.
  vt::Child written = vt::run_in_child([draws] {
    std::vector<int> ids;
    for (int d = 0; d < draws; d++) ids.push_back(Zv_runif_int(100000000));
    fputs(joined(ids).c_str(), stdout);
  });
  // Cleared at once, so later children and this process use the real clocks again.
  g_fixed_entropy = false;
  ASSERT_EQ(page.status, 0) << page.err;
  ASSERT_EQ(written.status, 0);

  std::vector<int> ids = numbers_in(page.out), sequence = numbers_in(written.out);
  // One id for the heading's block and one for each cluster.
  ASSERT_EQ(ids.size(), static_cast<size_t>(clusters + 1));
  ASSERT_EQ(sequence.size(), static_cast<size_t>(draws));
  std::set<int> distinct(ids.begin(), ids.end());
  EXPECT_EQ(distinct.size(), ids.size()) << "an id is used twice on the page";

  std::vector<int> expected;
  std::set<int> used;
  int repeats = 0;
  // The expected ids are the draws in order, each draw already taken being skipped. This stops
  // once there are as many as the page has.
  for (int d = 0; d < draws && expected.size() < ids.size(); d++) {
    if (used.insert(sequence[d]).second)
      expected.push_back(sequence[d]);
    else
      repeats++;
  }
  // Draws as written do repeat on a page this size: the test sees the case.
  EXPECT_GT(repeats, 0);
  // The page must use exactly these ids in this order. This rules out both repeats and any other
  // way of replacing them.
  EXPECT_EQ(ids, expected);
}

// The section as written, step by step, from the public pieces, each
// working over the whole volume, with ids drawn again when already used.
int written_report(int n, float *map, float *probability, float *labels, int *top, float *atlas, short *imgdim,
                   float *pixdim, float *nifti0, FILE *stream, int mode) {
  // Every id drawn so far. draw repeats until it gets an id not yet in the set.
  std::set<int> used;
  auto draw = [&used] {
    int id;
    do id = Zv_runif_int(100000000);
    while (!used.insert(id).second);
    return id;
  };
  // The heading's id is drawn before any cluster's, matching its place on the page.
  const int heading = draw();
  // Only modes of 2 and above show DEZ-Z, so negative modes get "(value)" as mode 1 does.
  const char *label = mode >= 2 ? "DEZ-Z" : "(value)";
  // Only mode 3 uses &le;, so modes above 3 keep &ge; as mode 2 does.
  const char *relation = mode == 3 ? "&le;" : "&ge;";
  int count = 0;
  float voxel_threshold = INFINITY;
  // Counts every voxel that is not exactly zero, negatives and NaN included, because NaN != 0 is
  // true. It also takes their minimum, which NaN never lowers because every comparison with NaN is
  // false.
  for (int j = 0; j < n; j++)
    if (map[j] != 0.0f) {
      count++;
      if (map[j] < voxel_threshold) voxel_threshold = map[j];
    }
  // One entry per counted voxel plus one, enough for any number of clusters the count allows.
  std::vector<int> sizes(count + 1);
  std::vector<float> sums(count + 1);
  // Labelling runs only when some voxel is nonzero. Otherwise K is 0 and the arrays stay
  // untouched.
  int K = count > 0 ? Zv_connected_components_labeling(n, count, map, labels, sizes.data(), sums.data(), imgdim) : 0;
  std::vector<std::vector<int>> peak_indexes(K);
  std::vector<std::vector<float>> peak_values(K);
  std::vector<int> peak_count(K);
  float peak_threshold = INFINITY;
  for (int k = 0; k < K; k++) {
    // A cluster's peaks fit in as many entries as the cluster has voxels.
    peak_indexes[k].resize(sizes[k]);
    peak_values[k].resize(sizes[k]);
    peak_count[k] = Zv_threshold_find_local_peaks(peak_indexes[k].data(), peak_values[k].data(), n, labels, map,
                                                  k + 1, imgdim);
    // The first peak found is the cluster's top peak. The lowest of these sets the heading's peak
    // threshold.
    top[k] = peak_indexes[k][0];
    if (peak_values[k][0] < peak_threshold) peak_threshold = peak_values[k][0];
  }
  // Mode 3 shows both thresholds negated, so 1.0 and 2.0 print as -1.000 and -2.000.
  if (mode == 3) {
    voxel_threshold = -voxel_threshold;
    peak_threshold = -peak_threshold;
  }
  // The heading's fixed text is split where the ids go: the first link's argument, the second
  // link's argument and the block id.
  const char *a1 =
      "<div class=\"e\"><table width=\"100%\" class=\"t\"><tr valign=\"top\"><td style=\"text-align:left\"><a "
      "href=\"javascript:void(0)\" onclick=\"ShowHide('";
  const char *a3 = "')\" class=\"h\">";
  const char *a11 =
      "</a></td><td style=\"text-align:right\"><a href=\"javascript:void(0)\" onclick=\"ShowHide('";
  const char *a13 = "')\">Show / Hide</a></td></tr></table><div id=\"";
  const char *a15 = "\" class=\"b\">";
  if (K > 0) {
    int smallest = *std::min_element(sizes.begin(), sizes.begin() + K);
    fprintf(stream, "%sc%i%s Blobs of &ge; %i voxels with all voxels %s %s %.3f and all peaks %s %s %.3f %sc%i%sc%i%s",
            a1, heading, a3, smallest, label, relation, voxel_threshold, label, relation, peak_threshold, a11, heading,
            a13, heading, a15);
  } else {
    fprintf(stream, "%sc%i%s Blobs of &ge; ??? voxels with all voxels %s %s ??? and all peaks %s %s ??? %sc%i%sc%i%s",
            a1, heading, a3, label, relation, label, relation, a11, heading, a13, heading, a15);
  }
  fputs(kTable, stream);
  // Every nonzero mode, negatives included, shows MNI coordinates and a description column. Only
  // modes above 1 add P.
  if (mode != 0) {
    fprintf(stream, "<tr><td class=\"h\"><i>%s coordinate</i></td><td class=\"h\"><i>%s</i></td>", "MNI", label);
    if (mode > 1) fputs("<td class=\"h\"><i>P</i></td>", stream);
    fputs("<td class=\"h\">Voxels</td>", stream);
    fputs("<td class=\"h\" style=\"text-align:justify\">Description</td>", stream);
  } else {
    fprintf(stream, "<tr><td class=\"h\"><i>%s coordinate</i></td><td class=\"h\"><i>%s</i></td>", "Volume", label);
    fputs("<td class=\"h\">Voxels</td>", stream);
  }
  fputs("</tr>", stream);
  fputs(kBlank, stream);
  // With no cluster the table gets one "(none)" row in place of cluster rows.
  if (K == 0) fputs("<tr><td>(none)</td></tr>", stream);
  for (int k = 0; k < K; k++) {
    // The cluster's row, with its top peak, the value at that peak and its size.
    Zv_threshold_add_peak(probability, atlas, top[k], peak_values[k][0], sizes[k], imgdim, pixdim, nifti0, stream,
                          mode);
    fputs("<tr><td colspan=\"5\" style=\"text-align:justify\">", stream);
    // Each cluster's id is drawn after the rows before it, in page order.
    int id = draw();
    fprintf(stream, "%sc%i%sc%i%s", "<div class=\"l\"><a href=\"javascript:void(0)\" onclick=\"ShowHide('", id,
            "')\">Show / Hide additional cluster information</a><div id=\"", id,
            "\" style=\"display:none\" class=\"b\">");
    Zv_threshold_report_local_peaks(n, probability, peak_count[k], peak_indexes[k].data(), peak_values[k].data(),
                                    atlas, imgdim, pixdim, nifti0, k + 1, sizes[k], stream, label, mode);
    // Mode 0 leaves the breakdown out, so its hidden block holds only the local-peaks table.
    if (mode != 0) Zv_threshold_add_breakdown(n, labels, atlas, k + 1, sizes[k], stream);
    fputs("</div></div>", stream);
    fputs("</td></tr>", stream);
  }
  fputs(kBlank, stream);
  fputs("</table>", stream);
  fputs("</div></div>", stream);
  // Returns the number of clusters, as the report does.
  return K;
}

// A named map with random probability and atlas arrays, for comparing the report with
// written_report.
struct TrickyMap {
  std::string name;
  short imgdim[3];
  std::vector<float> map, probability, atlas;
  int n() const { return imgdim[0] * imgdim[1] * imgdim[2]; }
  // The linear index x + nx * (y + ny * z), with x fastest.
  int at(int i, int j, int k) const { return i + imgdim[0] * (j + imgdim[1] * k); }
};

// Starts with an all-zero map. Each voxel's probability and atlas value are drawn from the shared
// generator in a fixed order.
TrickyMap blank_map(const std::string &name, short nx, short ny, short nz, std::mt19937 &rng) {
  TrickyMap m;
  m.name = name;
  m.imgdim[0] = nx;
  m.imgdim[1] = ny;
  m.imgdim[2] = nz;
  int n = m.n();
  m.map.assign(n, 0.0f);
  m.probability.resize(n);
  m.atlas.resize(n);
  for (int j = 0; j < n; j++) {
    // Probabilities with exact ones (shown as ~0) and NaN; atlas codes with
    // Brodmann fractions, undefined codes (0, 200) and NaN, so that
    // breakdowns have ties and undefined rows.
    unsigned r = rng() % 20;
    // One in twenty probabilities is exactly 1 and one in twenty is NaN. The rest are thousandths
    // from 0 to 0.999.
    m.probability[j] = r == 0 ? 1.0f : r == 1 ? NAN : static_cast<float>(rng() % 1000) / 1000.0f;
    unsigned a = rng() % 12;
    // Of twelve cases: 0, 200 and NaN one each; codes 1 to 6 with .17 (BA 17) in one; plain codes
    // 1 to 6 in the other eight.
    m.atlas[j] = a == 0 ? 0.0f : a == 1 ? 200.0f : a == 2 ? NAN : static_cast<float>(1 + rng() % 6) + (a == 3 ? 0.17f : 0.0f);
  }
  return m;
}

std::vector<TrickyMap> tricky_maps() {
  // One generator with a fixed seed feeds every map in turn. Changing how many draws one map takes
  // changes all the maps after it.
  std::mt19937 rng(20240611);
  std::vector<TrickyMap> maps;

  // Plateaus of equal values (every voxel of a flat cluster is a peak), two
  // identical blobs (equal sums), and equal peak values across clusters.
  TrickyMap ties = blank_map("ties and plateaus", 9, 8, 7, rng);
  // A 3 x 2 x 2 block of 2.0 whose every voxel is a peak of equal value.
  for (int k = 1; k < 3; k++)
    for (int j = 1; j < 3; j++)
      for (int i = 1; i < 4; i++) ties.map[ties.at(i, j, k)] = 2.0f;
  // A second block of the same shape and values: equal sums (12 * 2 = 24) and equal peaks.
  for (int k = 4; k < 6; k++)
    for (int j = 4; j < 6; j++)
      for (int i = 5; i < 8; i++) ties.map[ties.at(i, j, k)] = 2.0f;
  // Voxels of 3.0 two apart along x on the last row of the last slice.
  for (int i = 0; i < 9; i += 2) ties.map[ties.at(i, 7, 6)] = 3.0f;
  // Two voxels of 3.0, adjacent along y, share their peak value with the row above.
  ties.map[ties.at(4, 1, 5)] = 3.0f;
  ties.map[ties.at(4, 2, 5)] = 3.0f;
  maps.push_back(ties);

  // Random values with NaN and negative values between and inside blobs,
  // and the first and last voxels of the volume set.
  TrickyMap noisy = blank_map("NaN and negative values", 10, 9, 8, rng);
  // About 30% get values from 0.5 to 7.5, 10% get -1 to -3, 10% get NaN, and the rest stay 0.
  for (float &v : noisy.map) {
    unsigned r = rng() % 10;
    v = r < 3 ? 0.5f + static_cast<float>(rng() % 8) : r == 3 ? -1.0f - static_cast<float>(rng() % 3) : r == 4 ? NAN : 0.0f;
  }
  // The first and last voxels of the volume test the edges of the neighbour search.
  noisy.map.front() = 4.0f;
  noisy.map.back() = 4.0f;
  maps.push_back(noisy);

  // Long clusters interleaved along the storage order: lines along z, y and
  // x, lines on the first and last slices and at the row ends (which the
  // linear offsets join to the next row's start), values rising and falling.
  TrickyMap lines = blank_map("many long interleaved clusters", 12, 10, 15, rng);
  // Lines along z at every third x and y, with values that rise and fall as (i + j + k) % 5
  // cycles.
  for (int k = 0; k < 15; k++)
    for (int j = 0; j < 10; j += 3)
      for (int i = 0; i < 12; i += 3) lines.map[lines.at(i, j, k)] = 1.0f + static_cast<float>((i + j + k) % 5);
  // A line along y at x = 1 on the first slice.
  for (int j = 0; j < 10; j++) lines.map[lines.at(1, j, 0)] = 2.5f;
  // A line along x on the last slice.
  for (int i = 0; i < 12; i++) lines.map[lines.at(i, 8, 14)] = 1.5f + static_cast<float>(i % 3);
  // (11, 4, 7) is index 11 + 12 * 74 = 899 and (0, 5, 7) is index 900. They end one row and start
  // the next, so they are neighbours in storage but not in space.
  lines.map[lines.at(11, 4, 7)] = 6.0f;
  lines.map[lines.at(0, 5, 7)] = 6.0f;
  maps.push_back(lines);

  // Dense random maps on ordinary and degenerate grids (one column, one row,
  // two voxels a side), where neighbour offsets coincide or point forward.
  struct Grid {
    const char *name;
    short nx, ny, nz;
    // In tenths, so 3 makes about 30% of voxels positive.
    unsigned density;  // in tenths
  } grids[] = {{"random 14 x 12 x 10", 14, 12, 10, 3}, {"random 7 x 5 x 13, dense", 7, 5, 13, 6},
               {"one column", 1, 6, 9, 5},            {"one row", 8, 1, 7, 5},
               {"two voxels a side", 2, 2, 2, 7},       {"one slice", 9, 8, 1, 4}};
  for (const Grid &g : grids) {
    TrickyMap m = blank_map(g.name, g.nx, g.ny, g.nz, rng);
    for (float &v : m.map) {
      unsigned r = rng() % 10;
      // Positive values are multiples of 0.25 from 0.25 to 3.0, which gives many ties. Draw 9
      // gives -0.5, and the rest stay 0.
      v = r < g.density ? 0.25f * static_cast<float>(1 + rng() % 12) : r == 9 ? -0.5f : 0.0f;
    }
    maps.push_back(m);
  }

  // Nothing to report: only zeros, negatives and NaN.
  TrickyMap none = blank_map("no positive voxel", 5, 4, 3, rng);
  // Index 3 gets a negative and index 17 a NaN, both inside the 60 voxels, so nothing positive
  // remains.
  none.map[3] = -2.0f;
  none.map[17] = NAN;
  maps.push_back(none);
  return maps;
}

// On tricky maps, in every mode, the section is byte for byte the written
// procedure's: the page, the lines on standard output, the cluster labels
// and the top peaks.
TEST(ReportIdentity, EqualsTheWrittenProcedureOnTrickyMaps) {
  // A negative x step and a 3 mm z step, so coordinates go beyond the plain 2 mm grid.
  float pixdim[3] = {-2, 2, 3}, nifti0[3] = {40, -30, -20};
  for (const TrickyMap &m : tricky_maps()) {
    // Modes -2 and 7 check that out-of-range modes are read the same way by both.
    for (int mode : {0, 1, 2, 3, -2, 7}) {
      vt::Child run[2];
      // Set before each fork, so both children draw the same ids.
      g_fixed_entropy = true;
      for (int which = 0; which < 2; which++) {
        run[which] = vt::run_in_child([&] {
          // m is const, so its data() cannot be passed as float*. A copy gives writable arrays.
          TrickyMap copy = m;
          int n = copy.n();
          std::vector<float> labels(n, 0.0f);
          // top holds n + 1 entries set to -7, which any number of clusters fits.
          std::vector<int> top(n + 1, -7);
          int K = 0;
          std::string html = stream_text([&](FILE *f) {
            // Child 0 runs written_report and child 1 the library's report, on identical inputs.
            K = which == 0 ? written_report(n, copy.map.data(), copy.probability.data(), labels.data(), top.data(),
                                            copy.atlas.data(), copy.imgdim, pixdim, nifti0, f, mode)
                           : Zv_connected_components_labeling_report(n, copy.map.data(), copy.probability.data(),
                                                                     labels.data(), top.data(), copy.atlas.data(),
                                                                     copy.imgdim, pixdim, nifti0, f, nullptr, mode);
          });
          // Flushes the "p" lines onto standard output before the child ends.
          fflush(stdout);
          // The returned count, the top peaks and every label follow the page. A difference in any
          // of them shows in the comparison.
          std::string state = "K " + std::to_string(K) + "\ntop";
          for (int k = 0; k < K; k++) state += " " + std::to_string(top[k]);
          state += "\nlabels";
          for (float l : labels) state += " " + std::to_string(static_cast<int>(l));
          fputs((html + "\n" + state + "\n").c_str(), stderr);
        });
      }
      g_fixed_entropy = false;
      std::string what = m.name + ", mode " + std::to_string(mode);
      ASSERT_EQ(run[0].status, 0) << what;
      ASSERT_EQ(run[1].status, 0) << what;
      // Both the page with its state and the standard output must match byte for byte.
      EXPECT_EQ(run[1].err, run[0].err) << what;
      EXPECT_EQ(run[1].out, run[0].out) << what;
      // Every map but the empty one must yield clusters, so the comparison also covers cluster
      // rows.
      if (m.name != "no positive voxel") EXPECT_EQ(run[0].err.find("\nK 0\n"), std::string::npos) << what;
    }
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// The cluster_report tool, as a black box
// ---------------------------------------------------------------------------

namespace {

// Finds the tool next to the test's own folder. A test at /build/tests/test_report gives
// /build/tests/../cluster_report.
std::string tool_path() {
  char self[4096];
  // readlink does not add a NUL, so one byte is kept free and the terminator is written below.
  ssize_t size = readlink("/proc/self/exe", self, sizeof self - 1);
  // If the link cannot be read, the bare name is returned.
  if (size <= 0) return "cluster_report";
  self[size] = '\0';
  std::string dir(self);
  dir = dir.substr(0, dir.rfind('/'));
  return dir + "/../cluster_report";
}

// A float image with the given values, by default 6 x 5 x 4 with 2 mm voxels
// and voxel (0, 0, 0) at (-10, -20, -30) mm.
struct Grid {
  // 6 x 5 x 4 with 2 mm steps, the grid of Fixture, so Fixture::at indexes these images too.
  int nx = 6, ny = 5, nz = 4;
  float step[3] = {2, 2, 2};
  float origin[3] = {-10, -20, -30};
};
std::string write_small(const vt::TempDir &dir, const std::string &name, const std::vector<double> &values,
                        const Grid &g = Grid()) {
  // One volume of the given dimensions, with the step and origin from the grid.
  nifti_1_header h = vt::make_header(g.nx, g.ny, g.nz, 1, 16, g.step, g.origin);
  // Written gzip-compressed. The names the tool reports end in .nii.gz.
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
  // Arguments: map, mode 1, page path, then the atlas as an option.
  vt::Child c = vt::run_program({tool_path(), m, "1", page, "--atlas", a});
  ASSERT_EQ(c.status, 0) << c.out << c.err;
  // The tool's only output is the page path and the cluster count.
  EXPECT_EQ(c.out, page + ": 2 clusters\n");
  std::string html = vt::read_file(page);
  // rfind from position 0 matches only at the start, so the page must begin with the doctype.
  EXPECT_EQ(html.rfind("<!DOCTYPE html>", 0), 0u);
  EXPECT_NE(html.find("function ShowHide(id)"), std::string::npos);
  for (const char *style : {".e {", ".t {", ".h {", ".b {", ".l {"})
    EXPECT_NE(html.find(style), std::string::npos) << style;
  EXPECT_NE(html.find("<tr><td>-2,-14,-26</td><td>5.000</td><td>1</td><td style=\"text-align:justify\">Left cuneus "
                      "cortex, BA 17</td></tr>\n"),
            std::string::npos);
  // The last 16 characters are exactly "</body>\n</html>\n".
  EXPECT_EQ(html.substr(html.size() - 16), "</body>\n</html>\n");
}

// The page's title and heading name the map's file (not its folder) and the
// mode with what it shows, escaped as HTML.
TEST(ClusterReportTool, PageNamesItsMapAndMode) {
  vt::TempDir dir;
  std::vector<double> map(120, 0.0), probability(120, 0.5);
  map[Fixture::at(4, 3, 2)] = 5.0;
  // Modes 2 and 3 need a probability map. Every case passes one, which modes 0 and 1 accept as
  // well.
  std::string q = write_small(dir, "q", probability);
  struct Case {
    const char *file, *mode, *title;
  } cases[] = {
      {"zmap", "0", "Clusters of zmap.nii.gz (mode 0: voxel indexes)"},
      {"tstat", "1", "Clusters of tstat.nii.gz (mode 1: millimetre coordinates)"},
      {"a&b", "2", "Clusters of a&amp;b.nii.gz (mode 2: Z scores with P values)"},
      {"neg", "3", "Clusters of neg.nii.gz (mode 3: negated Z scores with P values)"},
  };
  for (const Case &c : cases) {
    std::string m = write_small(dir, c.file, map), page = dir.file("page.html");
    vt::Child child = vt::run_program({tool_path(), m, c.mode, page, "--probability", q});
    ASSERT_EQ(child.status, 0) << c.title << child.out << child.err;
    std::string html = vt::read_file(page);
    EXPECT_NE(html.find(std::string("<title>") + c.title + "</title>"), std::string::npos) << c.title;
    EXPECT_NE(html.find(std::string("<h1>") + c.title + "</h1>"), std::string::npos) << c.title;
  }
}

// A page that cannot be written whole ends with status 1 and one line on
// standard error that names it and gives the system's reason; the page that
// was there before stays byte for byte, with its permissions, and where there
// was none no partial page is left. A link to a device is written through
// and left alone.
TEST(ClusterReportTool, PageThatCannotBeWrittenIsReportedAndTheFormerPageKept) {
  vt::TempDir dir;
  std::vector<double> map(120, 0.0);
  map[Fixture::at(4, 3, 2)] = 5.0;
  std::string m = write_small(dir, "map", map);
  // Writes through this link reach /dev/full, where they fail with ENOSPC.
  ASSERT_EQ(symlink("/dev/full", dir.file("full.html").c_str()), 0);
  // The expected reasons come from strerror, so they match the text the system gives the tool.
  const std::string too_large = strerror(EFBIG), no_space = strerror(ENOSPC), missing = strerror(ENOENT);
  const std::string former = "<html>the page of an earlier run</html>\n";
  struct Case {
    const char *name;
    std::string page;
    bool former_page;  // a page is there before the run
    long size_limit;   // largest file the tool may write, 0 for none
    std::string message;
  } cases[] = {
      {"file-size limit", dir.file("limited.html"), false, 512,
       "The page '" + dir.file("limited.html") + "' could not be written (" + too_large + ")"},
      {"file-size limit over a former page", dir.file("former.html"), true, 512,
       "The page '" + dir.file("former.html") + "' could not be written (" + too_large + ")"},
      {"link to a full device", dir.file("full.html"), false, 0,
       "The page '" + dir.file("full.html") + "' could not be written (" + no_space + ")"},
      {"missing folder", dir.file("no/such/page.html"), false, 0,
       "The page '" + dir.file("no/such/page.html") + "' cannot be created (" + missing + ")"},
  };
  for (const Case &c : cases) {
    if (c.former_page) {
      vt::write_file(c.page, former);
      // Unusual permissions, so the check below can tell the former page's mode from a default
      // one.
      ASSERT_EQ(chmod(c.page.c_str(), 0604), 0);
    }
    const std::string tool = tool_path();
    vt::Child child = vt::run_in_child([&] {
      // The limit is set in the child before exec, so only the tool is bound by it. A 512-byte
      // page cannot be written whole.
      if (c.size_limit > 0) vt::limit_file_size(c.size_limit);
      unsetenv("VOVID_BACKTRACE");
      const char *argv[] = {tool.c_str(), m.c_str(), "1", c.page.c_str(), nullptr};
      // The tool runs in place of the child so it inherits the file-size limit. _exit(127) marks a
      // failed exec.
      execv(argv[0], const_cast<char **>(argv));
      _exit(127);
    });
    EXPECT_EQ(child.status, 1) << c.name;
    EXPECT_EQ(child.err, "cluster_report: " + c.message + "\n") << c.name;
    EXPECT_EQ(child.out, "") << c.name;
    struct stat st;
    if (c.former_page) {
      EXPECT_EQ(vt::read_file(c.page), former) << c.name;
      // The former page keeps its content and its mode 0604.
      EXPECT_EQ(stat(c.page.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u, 0604u) << c.name;
    } else if (c.size_limit == 0 && c.page == dir.file("full.html")) {
      // lstat does not follow the link, so this checks that the link itself is still there.
      EXPECT_EQ(lstat(c.page.c_str(), &st), 0) << c.name << ": the link is gone";
    } else {
      // Where no page existed, none may be left.
      EXPECT_NE(access(c.page.c_str(), F_OK), 0) << c.name << ": a partial page was left";
    }
    // Only the map and the pages set up beforehand may remain. No leftover file from the tool may
    // stay in the folder.
    for (const std::string &name : vt::folder_entries(dir.path()))
      EXPECT_TRUE(name == "former.html" || name == "full.html" || name == "map.nii.gz") << c.name << ": left " << name;
  }
}

// A page written over a former one takes its place and its permissions.
TEST(ClusterReportTool, NewPageReplacesTheFormerOneWithItsPermissions) {
  vt::TempDir dir;
  std::vector<double> map(120, 0.0);
  map[Fixture::at(4, 3, 2)] = 5.0;
  std::string m = write_small(dir, "map", map);
  const std::string page = dir.file("page.html");
  vt::write_file(page, "former page");
  // Mode 0600 must carry over to the new page.
  ASSERT_EQ(chmod(page.c_str(), 0600), 0);
  vt::Child c = vt::run_program({tool_path(), m, "1", page});
  ASSERT_EQ(c.status, 0) << c.err;
  EXPECT_EQ(vt::read_file(page).rfind("<!DOCTYPE html>", 0), 0u);
  struct stat st;
  ASSERT_EQ(stat(page.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Exactly the map and the page remain, with nothing left beside them.
  EXPECT_EQ(vt::folder_entries(dir.path()), (std::vector<std::string>{"map.nii.gz", "page.html"}));
}

// The summary line counts its clusters in words that agree with the number.
TEST(ClusterReportTool, SummaryCountsClustersInTheSingularAndThePlural) {
  vt::TempDir dir;
  struct Case {
    const char *name;
    std::vector<int> voxels;  // positive voxels, none of them neighbours
    const char *count;
  } cases[] = {
      {"none", {}, "0 clusters"},
      {"one", {Fixture::at(4, 3, 2)}, "1 cluster"},
      {"two", {Fixture::at(4, 3, 2), Fixture::at(1, 1, 0)}, "2 clusters"},
  };
  for (const Case &c : cases) {
    std::vector<double> map(120, 0.0);
    // The voxels are placed so that none is a neighbour of another, making each its own cluster.
    for (int v : c.voxels) map[static_cast<size_t>(v)] = 3.0;
    std::string m = write_small(dir, std::string("map_") + c.name, map);
    std::string page = dir.file(std::string("page_") + c.name + ".html");
    vt::Child child = vt::run_program({tool_path(), m, "0", page});
    EXPECT_EQ(child.status, 0) << c.name << ": " << child.err;
    // Zero and two take "clusters", one takes "cluster".
    EXPECT_EQ(child.out, page + ": " + c.count + "\n") << c.name;
  }
}

TEST(ClusterReportTool, RefusesBadArguments) {
  vt::TempDir dir;
  std::vector<double> map(120, 0.0);
  map[7] = 1.0;
  std::string m = write_small(dir, "map", map);
  Grid five;
  five.nx = 5;
  // 5 x 5 x 4 gives 100 voxels against the map's 120.
  std::string small = write_small(dir, "small", std::vector<double>(100, 1.0), five);
  struct Case {
    const char *name;
    std::vector<std::string> args;
    int status;
    std::string out;  // expected part of standard output
    std::string err;  // expected part of standard error
  };
  // Usage errors end with status 2. An image on another grid ends with 1.
  const Case cases[] = {
      {"no arguments", {}, 2, "", "Usage: "},
      {"mode not a number", {m, "two", dir.file("p.html")}, 2, "",
       "cluster_report: the mode is 0, 1, 2 or 3, not 'two'\n"},
      {"mode above 3", {m, "4", dir.file("p.html")}, 2, "", "cluster_report: the mode is 0, 1, 2 or 3, not '4'\n"},
      {"negative mode", {m, "-1", dir.file("p.html"), "--probability", m}, 2, "",
       "cluster_report: the mode is 0, 1, 2 or 3, not '-1'\n"},
      {"mode with a fraction", {m, "2.5", dir.file("p.html"), "--probability", m}, 2, "",
       "cluster_report: the mode is 0, 1, 2 or 3, not '2.5'\n"},
      {"unknown option", {m, "1", dir.file("p.html"), "--colour", "red"}, 2, "", "Usage: "},
      {"P values without probabilities", {m, "2", dir.file("p.html")}, 2, "",
       "cluster_report: mode 2 shows P values: give the probability map with --probability\n"},
      {"atlas of fewer voxels", {m, "1", dir.file("p.html"), "--atlas", small}, 1, "",
       "cluster_report: The atlas '" + small +
           "' is not on the map's grid (dimensions 5 x 5 x 4 against 6 x 5 x 4): both must share one grid\n"},
      {"option without its image", {m, "1", dir.file("p.html"), "--background"}, 2, "", "Usage: "},
  };
  for (const Case &c : cases) {
    std::vector<std::string> argv = {tool_path()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    vt::Child child = vt::run_program(argv);
    EXPECT_EQ(child.status, c.status) << c.name;
    // Both checks search for a part, and an empty part is found in any text.
    EXPECT_NE(child.out.find(c.out), std::string::npos) << c.name << ": " << child.out;
    EXPECT_NE(child.err.find(c.err), std::string::npos) << c.name << ": " << child.err;
    // No refusal may add a backtrace to standard error.
    EXPECT_EQ(child.err.find("BACKTRACE ---"), std::string::npos) << c.name << ": " << child.err;
  }
}

// Every image given beside the map must lie on the map's grid: the same voxel
// count is not enough, and neither are the same dimensions with another sform.
TEST(ClusterReportTool, RefusesImagesOnAnotherGrid) {
  vt::TempDir dir;
  std::vector<double> map(120, 0.0), ones(120, 1.0);
  map[Fixture::at(4, 3, 2)] = 5.0;
  std::string m = write_small(dir, "map", map);
  // 5 x 6 x 4 is 120 voxels, the map's count, but with rows of another length.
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
  // The shifted grid's y row ends in -16 instead of -20. The flipped grid's x row is (-2 0 0 0)
  // instead of (2 0 0 -10).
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
      // Mode 2 needs --probability, so the map is always given with it. For the probability case
      // the option appears twice, and the error names the other image.
      vt::Child c = vt::run_program({tool_path(), m, "2", page, "--probability", m, o.option, other});
      std::string name = std::string(o.option) + " " + g.why;
      EXPECT_EQ(c.status, 1) << name << ": " << c.out << c.err;
      std::string want = std::string("cluster_report: The ") + o.what + " '" + other + "' is not on the map's grid " +
                         g.why + ": both must share one grid\n";
      EXPECT_EQ(c.err, want) << name;
      // A refusal must come before any page is written.
      EXPECT_NE(access(page.c_str(), F_OK), 0) << name << ": a page was written";
    }
  }
  // The same grid passes, for each option.
  for (const auto &o : options) {
    std::string page = dir.file("same.html");
    // The map itself passes as the image for each option.
    vt::Child c = vt::run_program({tool_path(), m, "2", page, "--probability", m, o.option, m});
    EXPECT_EQ(c.status, 0) << o.option << ": " << c.out << c.err;
  }
}

TEST(ClusterReportTool, AnswersHelpAndVersion) {
  vt::Child help = vt::run_program({tool_path(), "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("Usage: ", 0), 0u) << help.out;
  // The help text must name every option.
  for (const char *option : {"--probability", "--atlas", "--background", "--help", "--version"})
    EXPECT_NE(help.out.find(option), std::string::npos) << option;
  EXPECT_EQ(help.err, "");
  vt::Child version = vt::run_program({tool_path(), "--version"});
  EXPECT_EQ(version.status, 0);
  // The version line joins the tool name with Zv_version, which must equal the build's
  // VOVID_PROJECT_VERSION.
  EXPECT_EQ(version.out, std::string("cluster_report ") + Zv_version() + "\n");
  EXPECT_EQ(std::string(Zv_version()), VOVID_PROJECT_VERSION);
  EXPECT_EQ(version.err, "");
  // A wrong invocation still prints the same usage, on standard error.
  vt::Child wrong = vt::run_program({tool_path(), "--helpful"});
  EXPECT_EQ(wrong.status, 2);
  EXPECT_EQ(wrong.out, "");
  // A wrong option prints the same usage text as --help, but on standard error and with status 2.
  EXPECT_EQ(wrong.err, help.out);
}

}  // namespace
