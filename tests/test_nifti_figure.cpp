// The cluster report page: the section's fragments kept byte for byte around
// the figure, the title, the page's own parts, and its failures. The figure's
// pixels, markers and slices are compared with NumPy in
// tests/figure/report_figure.py; the page's behaviour in a browser in
// tests/browser/report_page.py.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "support.h"

// rand() as the library sees it in this program: while a script is set, its
// values in turn, then the C library's own again. It makes the element ids
// that the report draws repeat on purpose.
namespace {
const std::vector<int> *g_rand_script = nullptr;
size_t g_rand_next = 0;
}  // namespace

extern "C" int rand() {
  using Rand = int (*)();
  static const Rand own = reinterpret_cast<Rand>(dlsym(RTLD_NEXT, "rand"));
  if (g_rand_script != nullptr && g_rand_next < g_rand_script->size()) return (*g_rand_script)[g_rand_next++];
  return own();
}

namespace {

using vt::stream_text;

// The section's element ids are drawn afresh on every run (the generator
// mixes in the clock): each "c<digits>" id becomes "cID".
std::string without_ids(const std::string &html) {
  std::string out = std::regex_replace(html, std::regex("'c[0-9]+'\\)"), "'cID')");
  return std::regex_replace(out, std::regex("id=\"c[0-9]+\""), "id=\"cID\"");
}

// A 9 x 8 x 7 grid of 2 mm voxels (x running right to left, as on the
// standard grid) with two clusters and one negative voxel.
struct Maps {
  short imgdim[3] = {9, 8, 7};
  float pixdim[3] = {-2, 2, 2};
  float nifti0[3] = {8, -7, -6};
  static const int n = 9 * 8 * 7;
  std::vector<float> map, probability, atlas, background;
  static int at(int i, int j, int k) { return i + 9 * (j + 8 * k); }
  Maps() : map(n, 0.0f), probability(n, 0.9f), atlas(n, 0.0f), background(n, 0.0f) {
    map[at(3, 3, 3)] = 5.0f;
    map[at(4, 3, 3)] = 4.0f;
    map[at(6, 5, 4)] = 3.0f;
    map[at(2, 5, 4)] = -1.0f;
    atlas[at(3, 3, 3)] = 45.17f;
    atlas[at(6, 5, 4)] = 2.0f;
    for (int j = 0; j < n; j++) background[j] = static_cast<float>(j % 13);
  }
};

// What a child process wrote: the HTML on standard error, the report's own
// lines on standard output; the labels and top peaks it found are checked
// against each other by the caller through the exit status.
vt::Child section_alone(Maps m, int mode) {
  return vt::run_in_child([&] {
    std::vector<float> labels(Maps::n, 0.0f);
    std::vector<int> top(Maps::n, -1);
    std::string html = stream_text([&](FILE *f) {
      Zv_connected_components_labeling_report(Maps::n, m.map.data(), m.probability.data(), labels.data(), top.data(),
                                              m.atlas.data(), m.imgdim, m.pixdim, m.nifti0, f, nullptr, mode);
    });
    fputs(html.c_str(), stderr);
    exit(top[0] == Maps::at(3, 3, 3) ? 0 : 7);
  });
}

// With fixture_peaks, the child fails unless it found the fixture's two
// clusters and their peaks.
vt::Child whole_page(Maps m, int mode, bool with_background, const char *title = "Cluster report",
                     bool fixture_peaks = true) {
  return vt::run_in_child([&] {
    std::vector<float> labels(Maps::n, 0.0f);
    std::vector<int> top(Maps::n, -1);
    int K = 0;
    std::string html = stream_text([&](FILE *f) {
      K = Zv_cluster_report_page(f, title, Maps::n, m.map.data(), m.probability.data(), labels.data(), top.data(),
                                 m.atlas.data(), with_background ? m.background.data() : nullptr, m.imgdim,
                                 m.pixdim, m.nifti0, mode);
    });
    fputs(html.c_str(), stderr);
    bool found = K == 2 && top[0] == Maps::at(3, 3, 3) && top[1] == Maps::at(6, 5, 4) &&
                 labels[Maps::at(4, 3, 3)] == 1.0f;
    exit(!fixture_peaks || found ? 0 : 7);
  });
}

// The page holds the section exactly as the library's section function
// writes it, but for its fresh element ids, between the page's own wrapper
// and scripts, and the report's lines on standard output are the same.
TEST(ReportPage, HoldsTheSectionByteForByte) {
  for (int mode : {0, 1, 2, 3}) {
    for (bool with_background : {false, true}) {
      Maps m;
      vt::Child alone = section_alone(m, mode);
      vt::Child page = whole_page(m, mode, with_background);
      std::string name = "mode " + std::to_string(mode) + (with_background ? ", background" : "");
      ASSERT_EQ(alone.status, 0) << name;
      ASSERT_EQ(page.status, 0) << name << ": " << page.out;
      ASSERT_GT(alone.err.size(), 1000u) << name;
      std::string section = without_ids(alone.err), html = without_ids(page.err);
      std::string open = "<div id=\"clusters\" class=\"clusters\">", close = "</div>\n<script>\nZvFigure.sliceViews = ";
      size_t at = html.find(open + section + close);
      EXPECT_NE(at, std::string::npos) << name;
      EXPECT_EQ(html.find(section, at + open.size() + 1), std::string::npos) << name << ": the section twice";
      // The figure comes first.
      EXPECT_LT(html.find("<div id=\"figure\""), at) << name;
      // A skip link leads past the figure to the section.
      size_t skip = html.find("<a class=\"zv-skip\" href=\"#clusters\">");
      EXPECT_LT(skip, html.find("<div id=\"figure\"")) << name;
      EXPECT_EQ(page.out, alone.out) << name;
    }
  }
}

TEST(ReportPage, IsOnePageWithItsTitleEscaped) {
  Maps m;
  vt::Child c = whole_page(m, 1, true, "Map <A> & \"B\"");
  ASSERT_EQ(c.status, 0) << c.out;
  const std::string &html = c.err;
  EXPECT_EQ(html.rfind("<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n", 0), 0u);
  EXPECT_NE(html.find("<title>Map &lt;A&gt; &amp; &quot;B&quot;</title>"), std::string::npos);
  EXPECT_NE(html.find("<h1>Map &lt;A&gt; &amp; &quot;B&quot;</h1>"), std::string::npos);
  // The caller closes the page.
  EXPECT_EQ(html.find("</body>"), std::string::npos);
  EXPECT_EQ(html.find("</html>"), std::string::npos);
  // Everything the section's fragments rely on is there: the style classes
  // and ShowHide.
  EXPECT_NE(html.find("function ShowHide(id)"), std::string::npos);
  for (const char *style : {".e {", ".t {", ".h {", ".b {", ".l {"})
    EXPECT_NE(html.find(style), std::string::npos) << style;
  // Three projections and a legend, self-contained; the convention stated.
  for (const char *view : {"sagittal", "coronal", "axial"}) {
    EXPECT_NE(html.find(std::string("<img id=\"projection-") + view + "\""), std::string::npos) << view;
    // The map's coloured pixels alone lie above the markers' canvas.
    size_t canvas = html.find(std::string("<canvas id=\"markers-") + view + "\"");
    EXPECT_LT(canvas, html.find(std::string("<img id=\"data-") + view + "\" class=\"zv-data\"")) << view;
    EXPECT_NE(html.find(std::string("<div id=\"view-") + view + "\" class=\"zv-view\""), std::string::npos) << view;
  }
  // Two clusters, of 2 voxels and 1, with their markers after the figure.
  EXPECT_NE(html.find("var ZvFigure = {zoom: "), std::string::npos);
  EXPECT_NE(html.find(", sizes: [2,1],\nmarkers: ["), std::string::npos);
  EXPECT_NE(html.find("ZvFigureSetup(ZvFigure, '');"), std::string::npos);
  EXPECT_NE(html.find("<img id=\"legend-scale\""), std::string::npos);
  EXPECT_NE(html.find("neurological convention"), std::string::npos);
  EXPECT_EQ(html.find("src=\"http"), std::string::npos);
  EXPECT_EQ(html.find("src=\"file"), std::string::npos);
  // The legend's range: the smallest and largest positive value.
  EXPECT_NE(html.find("<span id=\"legend-low\">3.000</span>"), std::string::npos);
  EXPECT_NE(html.find("<span id=\"legend-high\">5.000</span>"), std::string::npos);
}

TEST(ReportPage, Mode3LegendShowsNegatedValues) {
  Maps m;
  vt::Child c = whole_page(m, 3, false);
  ASSERT_EQ(c.status, 0) << c.out;
  EXPECT_NE(c.err.find("<span class=\"zv-label\">DEZ-Z</span><span>threshold</span>"
                       "<span id=\"legend-low\">-3.000</span>"),
            std::string::npos);
  EXPECT_NE(c.err.find("<span id=\"legend-high\">-5.000</span>"), std::string::npos);
}

// The colour bar's ticks: multiples of 1, 2 or 5 times a power of ten, about
// five, strictly inside the range from the smallest to the largest value,
// each placed along the 256-pixel bar (from x = 1) where its value lies, and
// labelled as the table prints values (negated in mode 3). Expected positions
// are (t - lo) / (hi - lo) * 256 + 1, worked out by hand.
TEST(ReportPage, ColourBarTicksLieWhereTheirValuesAre) {
  struct Case {
    const char *name;
    float lo, hi;
    int mode;
    std::vector<std::string> ticks;
  } cases[] = {
      {"3 to 5 in steps of 0.5", 3.0f, 5.0f, 1,
       {"x1=\"65.0\"", ">3.5<", "x1=\"129.0\"", ">4<", "x1=\"193.0\"", ">4.5<"}},
      {"3.1 to 7.5 in steps of 1", 3.1f, 7.5f, 2,
       {"x1=\"53.4\"", ">4<", "x1=\"111.5\"", ">5<", "x1=\"169.7\"", ">6<", "x1=\"227.9\"", ">7<"}},
      {"negated in mode 3", 3.0f, 5.0f, 3,
       {"x1=\"65.0\"", ">-3.5<", "x1=\"129.0\"", ">-4<", "x1=\"193.0\"", ">-4.5<"}},
  };
  for (const Case &c : cases) {
    Maps m;
    m.map[Maps::at(3, 3, 3)] = c.hi;
    m.map[Maps::at(4, 3, 3)] = 0.5f * (c.lo + c.hi);
    m.map[Maps::at(6, 5, 4)] = c.lo;
    vt::Child page = whole_page(m, c.mode, false);
    ASSERT_EQ(page.status, 0) << c.name << ": " << page.out;
    size_t open = page.err.find("<svg id=\"legend-ticks\""), close = page.err.find("</svg>", open);
    ASSERT_NE(open, std::string::npos) << c.name;
    std::string svg = page.err.substr(open, close - open);
    size_t at = 0;
    for (const std::string &piece : c.ticks) {
      size_t found = svg.find(piece, at);
      EXPECT_NE(found, std::string::npos) << c.name << ": " << piece << " in order in " << svg;
      if (found != std::string::npos) at = found + piece.size();
    }
    int lines = 0;
    for (size_t p = svg.find("<line"); p != std::string::npos; p = svg.find("<line", p + 1)) lines++;
    EXPECT_EQ(lines * 2, static_cast<int>(c.ticks.size())) << c.name << ": no other tick";
    EXPECT_NE(page.err.find("<span>threshold</span>"), std::string::npos) << c.name;
  }
}

// A map of one value (a binary mask of clusters, say) is drawn in one colour,
// and its legend says so instead of showing a scale from a value to itself.
TEST(ReportPage, MapOfOneValueHasALegendThatSaysSo) {
  Maps m;
  for (int j = 0; j < Maps::n; j++)
    if (m.map[j] > 0.0f) m.map[j] = 1.0f;
  for (int mode : {1, 3}) {
    vt::Child page = whole_page(m, mode, true, "Cluster report", false);
    ASSERT_EQ(page.status, 0) << page.out;
    std::string value = mode == 3 ? "-1.000" : "1.000";
    EXPECT_NE(page.err.find("<span id=\"legend-single\">Every coloured voxel holds one value, " + value +
                            ": drawn in one colour.</span>"),
              std::string::npos)
        << "mode " << mode;
    EXPECT_EQ(page.err.find("legend-low"), std::string::npos) << "mode " << mode;
    EXPECT_EQ(page.err.find("legend-ticks"), std::string::npos) << "mode " << mode;
  }
}

// A map with no cluster still gives a page, with a figure and no marker.
TEST(ReportPage, MapWithoutClusters) {
  Maps m;
  std::fill(m.map.begin(), m.map.end(), 0.0f);
  vt::Child c = vt::run_in_child([&] {
    std::vector<float> labels(Maps::n, 0.0f);
    std::vector<int> top(1, -1);
    std::string html = stream_text([&](FILE *f) {
      int K = Zv_cluster_report_page(f, "Empty", Maps::n, m.map.data(), m.probability.data(), labels.data(),
                                     top.data(), m.atlas.data(), nullptr, m.imgdim, m.pixdim, m.nifti0, 1);
      if (K != 0) exit(7);
    });
    fputs(html.c_str(), stderr);
  });
  ASSERT_EQ(c.status, 0);
  EXPECT_NE(c.err.find(", sizes: [],\nmarkers: [\n[],\n[],\n[]]};"), std::string::npos);
  EXPECT_NE(c.err.find("ZvFigure.slices = [];"), std::string::npos);
  EXPECT_NE(c.err.find("<tr><td>(none)</td></tr>"), std::string::npos);
  EXPECT_NE(c.err.find("<div class=\"zv-legend\">No positive value to show.</div>"), std::string::npos);
  EXPECT_EQ(c.err.find("legend-scale"), std::string::npos);
}

// Every element id of a page (id="..."), with how often it occurs.
std::map<std::string, int> element_ids(const std::string &html) {
  std::map<std::string, int> ids;
  static const std::regex id(" id=\"([^\"]+)\"");
  for (auto it = std::sregex_iterator(html.begin(), html.end(), id); it != std::sregex_iterator(); ++it)
    ids[(*it)[1]]++;
  return ids;
}

// The positive voxels of m as one map and the negated negative ones as
// another, as a page of the two signs of a z map takes them.
struct SignedMaps {
  std::vector<float> positive, negative;
  explicit SignedMaps(const Maps &m) : positive(m.map), negative(Maps::n, 0.0f) {
    for (int j = 0; j < Maps::n; j++) {
      if (m.map[j] < 0.0f) positive[j] = 0.0f;
      if (m.map[j] < 0.0f) negative[j] = -m.map[j];
    }
    negative[Maps::at(7, 1, 1)] = 2.5f;  // a second negative cluster
  }
};

// Two reports on one page, the positive voxels in mode 2 and the negated
// negative ones in mode 3: each holds its section exactly as the section
// function writes it for its map, under its heading, and every element id of
// the page is its own. The show/hide ids are drawn from a scripted rand()
// that, for the second report, first gives again the ids the first one drew:
// the page must draw past them.
TEST(ReportPage, TwoReportsOnOnePageKeepTheirSectionsAndIdsApart) {
  Maps m;
  SignedMaps s(m);
  auto section = [&](std::vector<float> map, int mode) {
    return vt::run_in_child([&] {
      std::vector<float> labels(Maps::n, 0.0f);
      std::vector<int> top(Maps::n, -1);
      fputs(stream_text([&](FILE *f) {
              Zv_connected_components_labeling_report(Maps::n, map.data(), m.probability.data(), labels.data(),
                                                      top.data(), m.atlas.data(), m.imgdim, m.pixdim, m.nifti0, f,
                                                      nullptr, mode);
            }).c_str(),
            stderr);
    });
  };
  vt::Child positive_alone = section(s.positive, 2), negative_alone = section(s.negative, 3);
  ASSERT_EQ(positive_alone.status, 0);
  ASSERT_EQ(negative_alone.status, 0);

  // Each id is one Zv_runif_int draw of three rand() calls: the ids A B C of
  // the first report (a heading and two clusters) come again before D E F,
  // and the page uses them all.
  std::vector<int> script;
  for (int id : {1, 2, 3, 1, 2, 3, 4, 5, 6})
    for (int call = 0; call < 3; call++) script.push_back(10000000 * id);
  vt::Child page = vt::run_in_child([&] {
    g_rand_script = &script;
    std::vector<float> labels_positive(Maps::n, 0.0f), labels_negative(Maps::n, 0.0f);
    std::vector<int> top_positive(Maps::n, -1), top_negative(Maps::n, -1);
    Zv_cluster_report_part parts[2] = {
        {"Positive & z", "positive", s.positive.data(), m.probability.data(), labels_positive.data(),
         top_positive.data(), 2, -1},
        {"Negative z", "negative", s.negative.data(), m.probability.data(), labels_negative.data(),
         top_negative.data(), 3, -1}};
    int total = 0;
    fputs(stream_text([&](FILE *f) {
            total = Zv_cluster_report_page_parts(f, "Both signs", 2, parts, Maps::n, m.atlas.data(), nullptr,
                                                 m.imgdim, m.pixdim, m.nifti0);
          }).c_str(),
          stderr);
    bool found = parts[0].clusters == 2 && parts[1].clusters == 2 && total == 4 &&
                 top_positive[0] == Maps::at(3, 3, 3) && top_negative[0] == Maps::at(7, 1, 1) &&
                 labels_negative[Maps::at(2, 5, 4)] == 2.0f && g_rand_next == script.size();
    exit(found ? 0 : 7);
  });
  ASSERT_EQ(page.status, 0) << page.out;
  const std::string &html = page.err;

  struct Part {
    const char *name, *heading;
    std::string section;
  } parts[] = {{"positive", "Positive &amp; z", without_ids(positive_alone.err)},
               {"negative", "Negative z", without_ids(negative_alone.err)}};
  std::string plain = without_ids(html);
  size_t before = 0;
  for (const Part &p : parts) {
    std::string name = p.name;
    size_t heading = html.find("<h2 id=\"" + name + "-report\">" + p.heading + "</h2>\n<a class=\"zv-skip\" href=\"#" +
                               name + "-clusters\">Skip the figure: go to the cluster table</a><div id=\"" + name +
                               "-figure\" class=\"zv-figure\">");
    EXPECT_NE(heading, std::string::npos) << name;
    EXPECT_GE(heading, before) << name << ": the reports in the order given";
    before = heading;
    std::string open = "<div id=\"" + name + "-clusters\" class=\"clusters\">",
                close = "</div>\n<script>\nZvFigure_" + name + ".sliceViews = ";
    EXPECT_NE(plain.find(open + p.section + close), std::string::npos) << name;
    for (const std::string &needed :
         {"<img id=\"" + name + "-projection-axial\"",
          "<canvas id=\"" + name + "-markers-sagittal\"", "var ZvFigure_" + name + " = {zoom: ",
          "ZvFigureSetup(ZvFigure_" + name + ", '" + name + "-');",
          "<a class=\"zv-skip\" href=\"#" + name + "-clusters\">",
          "<span id=\"" + name + "-legend-high\">"})
      EXPECT_NE(html.find(needed), std::string::npos) << needed;
  }
  // The negative report prints its values negated, as mode 3 does.
  EXPECT_NE(html.find("<span id=\"negative-legend-low\">-1.000</span>"), std::string::npos);
  EXPECT_EQ(html.find("id=\"figure\""), std::string::npos) << "named reports have no plain ids";

  std::map<std::string, int> ids = element_ids(html);
  int blocks = 0;
  for (const auto &id : ids) {
    EXPECT_EQ(id.second, 1) << "the id " << id.first << " occurs " << id.second << " times";
    blocks += id.first[0] == 'c' && isdigit(static_cast<unsigned char>(id.first[1]));
  }
  EXPECT_EQ(blocks, 6) << "a heading and two clusters per report";
}

TEST(ReportPage, ReportNamesMustBeUsableAndDistinct) {
  Maps m;
  struct Case {
    const char *first, *second, *message;
  } cases[] = {{"a-b", "c", "The report name 'a-b' may hold only letters, digits and underscores"},
               {"same", "same", "Two reports of one page are named 'same'"},
               {nullptr, "", "Two reports of one page are named ''"}};
  for (const Case &c : cases) {
    vt::Child child = vt::run_in_child([&] {
      std::vector<float> labels(2 * Maps::n, 0.0f);
      std::vector<int> top(2 * Maps::n, -1);
      Zv_cluster_report_part parts[2] = {
          {nullptr, c.first, m.map.data(), m.probability.data(), labels.data(), top.data(), 1, 0},
          {nullptr, c.second, m.map.data(), m.probability.data(), labels.data() + Maps::n, top.data() + Maps::n, 1,
           0}};
      FILE *sink = fopen("/dev/null", "w");
      Zv_cluster_report_page_parts(sink, "t", 2, parts, Maps::n, m.atlas.data(), nullptr, m.imgdim, m.pixdim,
                                   m.nifti0);
    });
    EXPECT_EQ(child.status, 1) << c.message;
    EXPECT_NE(child.out.find(c.message), std::string::npos) << child.out;
  }
}

TEST(ReportPage, FailuresEndTheProcess) {
  Maps m;
  // A voxel count that is not the grid's.
  vt::Child wrong = vt::run_in_child([&] {
    std::vector<float> labels(Maps::n, 0.0f);
    std::vector<int> top(Maps::n, -1);
    FILE *sink = fopen("/dev/null", "w");
    Zv_cluster_report_page(sink, "t", Maps::n - 1, m.map.data(), m.probability.data(), labels.data(), top.data(),
                           m.atlas.data(), nullptr, m.imgdim, m.pixdim, m.nifti0, 1);
  });
  EXPECT_EQ(wrong.status, 1);
  EXPECT_NE(wrong.out.find("The figure's grid 9 x 8 x 7 does not hold 503 voxels"), std::string::npos) << wrong.out;

  // Memory that runs out while the figure is drawn: the library's message.
  // On a flat 2000 x 2000 x 1 grid the section's labelling needs about 6
  // bytes a voxel, released before the figure, whose axial view needs more
  // than 9 (its projection, shading and support): 32 MB serve the first only.
  if (vt::kAddressSanitizer) GTEST_SKIP() << "no address-space limit under AddressSanitizer";
  short flat[3] = {2000, 2000, 1};
  float step[3] = {2, 2, 2}, origin[3] = {0, 0, 0};
  const int n = 2000 * 2000;
  std::vector<float> map(n, 0.0f), zeros(n, 0.0f), background(n, 1.0f), labels(n, 0.0f);
  map[1000 + 2000 * 1000] = 3.0f;
  std::vector<int> top(1, -1);
  vt::Child starved = vt::run_in_child([&] {
    vt::limit_address_space_to_current_plus(32L << 20);
    FILE *sink = fopen("/dev/null", "w");
    Zv_cluster_report_page(sink, "t", n, map.data(), zeros.data(), labels.data(), top.data(), zeros.data(),
                           background.data(), flat, step, origin, 1);
    fputs("the page was written", stderr);
  });
  EXPECT_TRUE(starved.exited) << "signal " << starved.signal;
  EXPECT_EQ(starved.status, 1);
  EXPECT_NE(starved.out.find("Insufficient memory"), std::string::npos) << starved.out;
}

}  // namespace
