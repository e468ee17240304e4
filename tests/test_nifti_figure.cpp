// The cluster report page: the section's fragments kept byte for byte around
// the figure, the title, the page's own parts, and its failures. The figure's
// pixels, markers and slices are compared with NumPy in
// tests/figure/report_figure.py; the page's behaviour in a browser in
// tests/browser/report_page.py.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "support.h"

namespace {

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

vt::Child whole_page(Maps m, int mode, bool with_background, const char *title = "Cluster report") {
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
    exit(K == 2 && top[0] == Maps::at(3, 3, 3) && top[1] == Maps::at(6, 5, 4) && labels[Maps::at(4, 3, 3)] == 1.0f
             ? 0
             : 7);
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
      std::string open = "<div id=\"clusters\">", close = "</div>\n<script>\nZvFigure.views = ";
      size_t at = html.find(open + section + close);
      EXPECT_NE(at, std::string::npos) << name;
      EXPECT_EQ(html.find(section, at + open.size() + 1), std::string::npos) << name << ": the section twice";
      // The figure comes first.
      EXPECT_LT(html.find("<div id=\"figure\""), at) << name;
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
  for (const char *view : {"sagittal", "coronal", "axial"})
    EXPECT_NE(html.find(std::string("<img id=\"projection-") + view + "\" usemap=\"#map-" + view), std::string::npos)
        << view;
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
  EXPECT_NE(c.err.find("<span class=\"label\">DEZ-Z</span><span id=\"legend-low\">-3.000</span>"), std::string::npos);
  EXPECT_NE(c.err.find("<span id=\"legend-high\">-5.000</span>"), std::string::npos);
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
  EXPECT_NE(c.err.find("var ZvFigure = {markers: [\n[],\n[],\n[]]};"), std::string::npos);
  EXPECT_NE(c.err.find("ZvFigure.slices = [];"), std::string::npos);
  EXPECT_NE(c.err.find("<tr><td>(none)</td></tr>"), std::string::npos);
  EXPECT_NE(c.err.find("<div class=\"legend\">No positive value to show.</div>"), std::string::npos);
  EXPECT_EQ(c.err.find("legend-scale"), std::string::npos);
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
