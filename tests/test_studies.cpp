// Study lists from tables: images, design rows, and the refusals that come
// before any image is read.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "support.h"

namespace {

// A table of studies: study, effect and variance columns, then the extra
// columns given by name with one value per study.
struct Column {
  // The header name of an extra column.
  std::string name;
  // One value per study, in study order; it must have at least as many entries as the table has
  // studies.
  std::vector<std::string> values;
};

// Study i comes out as s<i>, e<i>.nii.gz and v<i>.nii, followed by its extra values, and sits on
// table line i + 2 after the header. end sets the line ending.
std::string table_text(int studies, const std::vector<Column> &extra, const char *end = "\n") {
  std::string t = "study,effect,variance";
  for (const Column &c : extra) t += "," + c.name;
  t += end;
  for (int i = 0; i < studies; i++) {
    t += "s" + std::to_string(i) + ",e" + std::to_string(i) + ".nii.gz,v" + std::to_string(i) + ".nii";
    for (const Column &c : extra) t += "," + c.values[static_cast<size_t>(i)];
    t += end;
  }
  return t;
}

// name is the table's path; relative image paths resolve against its folder. A failure is reported
// by the expectation, and the null result is still returned.
Zv_table *parse(const std::string &text, const char *name = "/data/t.csv") {
  Zv_table *t = Zv_table_parse(text.data(), text.size(), name, nullptr, 0);
  EXPECT_NE(t, nullptr) << text;
  return t;
}

// studies is null when the table is refused, and why then holds the reason.
struct Built {
  Zv_studies *studies = nullptr;
  std::string why;
};

Built build(const std::string &text, const std::vector<const char *> &moderators, int min_studies = 3,
            const char *name = "/data/t.csv") {
  Zv_table *t = parse(text, name);
  Zv_studies_options o;
  // The options borrow the moderator names from the caller's vector, which outlives the call.
  o.moderators = moderators.data();
  o.moderator_count = static_cast<int>(moderators.size());
  o.min_studies = min_studies;
  char why[2048] = "";
  Built b;
  // The reason is bounded by the size passed, 2048 bytes here.
  b.studies = Zv_studies_from_table(t, &o, why, sizeof why);
  b.why = why;
  // The table is freed straight after building, and later image and line lookups still work, so
  // the studies hold what they need.
  Zv_table_free(t);
  return b;
}

TEST(StudyLists, ImagesDesignRowsAndLinesComeFromTheTable) {
  // Moderators in the order asked for, not the table's; paths relative to the
  // table's folder unless absolute; CRLF ends with a blank line.
  std::string text =
      "study,dose,effect,variance,age\r\n"
      "a,1.5,e0.nii.gz,/abs/v0.nii,30\r\n"
      "\r\n"
      "b,2,sub/e1.nii.gz,v1.nii,-4e1\r\n"
      "c,0,e2.nii.gz,v2.nii,33\r\n"
      "d,7,e3.nii.gz,v3.nii,31\r\n"
      "e,3,e4.nii.gz,v4.nii,36\r\n";
  // age is asked for before dose, and the design columns follow that order, not the table's.
  Built b = build(text, {"age", "dose"}, 3);
  ASSERT_NE(b.studies, nullptr) << b.why;
  const Zv_studies *s = b.studies;
  EXPECT_EQ(Zv_studies_count(s), 5);
  EXPECT_EQ(Zv_studies_columns(s), 3);
  // needed is max(min_studies, coefficients + 2) = max(3, 3 + 2) = 5.
  EXPECT_EQ(Zv_studies_needed(s), 5) << "max(3, 3 coefficients + 2)";
  const std::vector<double> design(Zv_studies_design(s), Zv_studies_design(s) + 15);
  // The design is row-major, one row per study (intercept, age, dose). "-4e1" reads as -40, and
  // the blank line adds no row.
  EXPECT_EQ(design, std::vector<double>({1, 30, 1.5, 1, -40, 2, 1, 33, 0, 1, 31, 7, 1, 36, 3}));
  EXPECT_STREQ(Zv_studies_column_name(s, 0), "intercept");
  EXPECT_STREQ(Zv_studies_column_name(s, 1), "age");
  EXPECT_STREQ(Zv_studies_column_name(s, 2), "dose");
  EXPECT_EQ(Zv_studies_column_name(s, 3), nullptr);
  // Relative paths are joined to the table's folder "/data"; the absolute "/abs/v0.nii" is kept as
  // given.
  EXPECT_STREQ(Zv_studies_image(s, 0, ZV_STUDY_EFFECT), "/data/e0.nii.gz");
  EXPECT_STREQ(Zv_studies_image(s, 0, ZV_STUDY_VARIANCE), "/abs/v0.nii");
  EXPECT_STREQ(Zv_studies_image(s, 1, ZV_STUDY_EFFECT), "/data/sub/e1.nii.gz");
  // A study index or image kind out of range gives null.
  EXPECT_EQ(Zv_studies_image(s, 5, ZV_STUDY_EFFECT), nullptr);
  EXPECT_EQ(Zv_studies_image(s, 0, 7), nullptr);
  const int lines[] = {2, 4, 5, 6, 7};
  for (int i = 0; i < 5; i++) EXPECT_EQ(Zv_studies_line(s, i), lines[i]) << "study " << i;
  Zv_studies_free(b.studies);

  // A table named without a folder: paths relative to the working folder.
  Built here = build(table_text(3, {}), {}, 3, "t.csv");
  ASSERT_NE(here.studies, nullptr) << here.why;
  EXPECT_STREQ(Zv_studies_image(here.studies, 2, ZV_STUDY_VARIANCE), "./v2.nii");
  Zv_studies_free(here.studies);
}

TEST(StudyLists, ExactlyTheStudiesTheModelNeedsAreEnoughAndOneFewerIsRefused) {
  const std::vector<std::string> age = {"30", "41", "35", "52", "47", "38", "60"};
  struct Case {
    const char *name;
    int studies;
    std::vector<const char *> moderators;
    int min_studies;
    std::string refusal;  // empty: accepted
  } cases[] = {
      {"intercept only, max(3, 1 + 2) = 3", 3, {}, 3, ""},
      {"intercept only, one fewer",
       2,
       {},
       3,
       "The table '/data/t.csv' lists 2 studies; a model with 1 coefficient and at least 3 studies per voxel needs "
       "at least 3"},
      {"one moderator, max(3, 2 + 2) = 4", 4, {"age"}, 3, ""},
      {"one moderator, one fewer",
       3,
       {"age"},
       3,
       "The table '/data/t.csv' lists 3 studies; a model with 2 coefficients and at least 3 studies per voxel needs "
       "at least 4"},
      {"min-studies above the model's need", 6, {"age"}, 6, ""},
      {"min-studies above, one fewer",
       5,
       {"age"},
       6,
       "The table '/data/t.csv' lists 5 studies; a model with 2 coefficients and at least 6 studies per voxel needs "
       "at least 6"},
      {"one study, one asked",
       1,
       {},
       1,
       "The table '/data/t.csv' lists 1 study; a model with 1 coefficient and at least 1 study per voxel needs at "
       "least 3"},
  };
  for (const Case &c : cases) {
    // The age column has seven values, enough for any case's number of studies.
    Built b = build(table_text(c.studies, {{"age", age}}), c.moderators, c.min_studies);
    if (c.refusal.empty()) {
      EXPECT_NE(b.studies, nullptr) << c.name << ": " << b.why;
      // An accepted case lists exactly the number of studies it needs.
      if (b.studies != nullptr) EXPECT_EQ(Zv_studies_needed(b.studies), c.studies) << c.name;
    } else {
      EXPECT_EQ(b.studies, nullptr) << c.name;
      EXPECT_EQ(b.why, c.refusal) << c.name;
    }
    Zv_studies_free(b.studies);
  }
}

TEST(StudyLists, DesignsThatNoVoxelCouldFitAreRefusedWithTheReason) {
  const std::vector<std::string> a = {"30", "41", "35", "52", "47", "38"}, b = {"1", "0", "1", "1", "0", "0"};
  // Built from a and b by hand: 2a + 1, a + b, 3a, a - b + 5.
  const std::vector<std::string> twice_a_plus_1 = {"61", "83", "71", "105", "95", "77"},
                                 a_plus_b = {"31", "41", "36", "53", "47", "38"},
                                 three_a = {"90", "123", "105", "156", "141", "114"},
                                 a_minus_b_plus_5 = {"34", "46", "39", "56", "52", "43"};
  const std::vector<std::string> constant(6, "30"), zeros(6, "0"),
      nearly_a_plus_b = {"31", "41", "36", "53", "47", "38.5"};
  struct Case {
    const char *name;
    std::vector<Column> columns;
    std::vector<const char *> moderators;
    std::string refusal;  // empty: accepted
  } cases[] = {
      {"a constant moderator",
       {{"a", a}, {"c", constant}},
       {"a", "c"},
       "The moderator 'c' has one value (30) in every study: the intercept stands for it already, and the model "
       "cannot tell them apart"},
      {"a moderator that is 0 everywhere",
       {{"z", zeros}},
       {"z"},
       "The moderator 'z' has one value (0) in every study: the intercept stands for it already, and the model "
       "cannot tell them apart"},
      {"a moderator named twice", {{"a", a}}, {"a", "a"}, "The moderator 'a' is named twice"},
      {"2a + 1",
       {{"a", a}, {"c", twice_a_plus_1}},
       {"a", "c"},
       "The moderator 'c' is a linear combination of the intercept and 'a' over the studies, or too nearly so: the "
       "model cannot tell them apart"},
      {"a + b",
       {{"a", a}, {"b", b}, {"c", a_plus_b}},
       {"a", "b", "c"},
       "The moderator 'c' is a linear combination of 'a' and 'b' over the studies, or too nearly so: the model "
       "cannot tell them apart"},
      {"3a",
       {{"a", a}, {"c", three_a}},
       {"a", "c"},
       "The moderator 'c' is a linear combination of 'a' over the studies, or too nearly so: the model cannot "
       "tell them apart"},
      {"a - b + 5",
       {{"a", a}, {"b", b}, {"c", a_minus_b_plus_5}},
       {"a", "b", "c"},
       "The moderator 'c' is a linear combination of the intercept, 'a' and 'b' over the studies, or too "
       "nearly so: the model cannot tell them apart"},
      {"the combination named first",
       {{"a", a}, {"c", twice_a_plus_1}},
       {"c", "a"},
       "The moderator 'a' is a linear combination of the intercept and 'c' over the studies, or too nearly so: the "
       "model cannot tell them apart"},
      {"nearly a + b, but not quite", {{"a", a}, {"b", b}, {"c", nearly_a_plus_b}}, {"a", "b", "c"}, ""},
      {"two independent moderators", {{"a", a}, {"b", b}}, {"a", "b"}, ""},
      // Squares of these overflow a double: the check must not.
      {"a moderator of values near 1e300", {{"h", {"1e300", "2e300", "3e300", "4e300", "5e300", "6e300"}}}, {"h"}, ""},
      {"3 times a moderator near 1e300",
       {{"h", {"1e300", "2e300", "3e300", "4e300", "5e300", "6e300"}},
        {"g", {"3e300", "6e300", "9e300", "1.2e301", "1.5e301", "1.8e301"}}},
       {"h", "g"},
       "The moderator 'g' is a linear combination of 'h' over the studies, or too nearly so: the model cannot "
       "tell them apart"},
      {"a moderator column that is missing",
       {{"a", a}},
       {"age"},
       "The table '/data/t.csv' has no column 'age' (its columns: 'study', 'effect', 'variance', 'a')"},
      {"a moderator that is not a decimal number",
       {{"a", {"30", "0x1E", "35", "52", "47", "38"}}},
       {"a"},
       "The moderator 'a' on line 3 of the table '/data/t.csv' is not a decimal number: '0x1E'"},
      {"an empty moderator that leaves too few studies",
       {{"a", {"30", "41", "", "52", "NA", "38"}}, {"b", b}},
       {"a", "b"},
       "The table '/data/t.csv' lists 4 studies with every moderator and sample size (2 more lack one); a model "
       "with 3 coefficients and at least 3 studies per voxel needs at least 5"},
  };
  for (const Case &c : cases) {
    // Every case uses six studies.
    Built built = build(table_text(6, c.columns), c.moderators);
    if (c.refusal.empty()) {
      EXPECT_NE(built.studies, nullptr) << c.name << ": " << built.why;
    } else {
      EXPECT_EQ(built.studies, nullptr) << c.name;
      EXPECT_EQ(built.why, c.refusal) << c.name;
    }
    Zv_studies_free(built.studies);
  }
}

// What is refused is what the fit itself would find singular at every voxel:
// with equal variances and every study counting, Zv_meta_maps fits a voxel
// exactly when the design is accepted.
TEST(StudyLists, RefusedDesignsAreThoseTheFitFindsSingular) {
  const std::vector<std::string> a = {"30", "41", "35", "52", "47", "38", "44"},
                                 b = {"1", "0", "1", "1", "0", "0", "1"};
  struct Case {
    const char *name;
    std::vector<Column> columns;
  } cases[] = {
      {"independent", {{"a", a}, {"b", b}}},
      {"constant", {{"a", a}, {"b", std::vector<std::string>(7, "2.5")}}},
      {"a + b", {{"a", a}, {"b", b}, {"c", {"31", "41", "36", "53", "47", "38", "45"}}}},
      {"a + b, but half a unit off in one study",
       {{"a", a}, {"b", b}, {"c", {"31", "41", "36", "53", "47", "38.5", "45"}}}},
      {"4 - 2b", {{"a", a}, {"b", b}, {"c", {"2", "4", "2", "2", "4", "4", "2"}}}},
  };
  for (const Case &c : cases) {
    std::vector<const char *> names;
    for (const Column &column : c.columns) names.push_back(column.name.c_str());
    Built built = build(table_text(7, c.columns), names);
    // One coefficient for the intercept plus one per moderator.
    const int p = 1 + static_cast<int>(names.size());
    std::vector<double> design;
    // The design is built by hand in the same row-major layout the studies produce, independent of
    // the table code.
    for (int i = 0; i < 7; i++) {
      design.push_back(1.0);
      for (const Column &column : c.columns)
        design.push_back(strtod(column.values[static_cast<size_t>(i)].c_str(), nullptr));
    }
    // The effects are arbitrary and the variances all equal, so no study outweighs another.
    std::vector<float> y = {0.1f, -0.3f, 0.7f, 0.2f, 0.0f, 0.5f, -0.1f}, v(7, 0.04f);
    std::vector<const float *> effects, variances;
    for (int i = 0; i < 7; i++) {
      effects.push_back(&y[static_cast<size_t>(i)]);
      variances.push_back(&v[static_cast<size_t>(i)]);
    }
    float tau2, q, k;
    // One block of p floats each for the estimates, standard errors, z values and p-values; each
    // pointer below addresses one voxel's value.
    std::vector<float> maps(static_cast<size_t>(4 * p));
    std::vector<float *> beta, se, z, pv;
    for (int j = 0; j < p; j++) {
      beta.push_back(&maps[static_cast<size_t>(j)]);
      se.push_back(&maps[static_cast<size_t>(p + j)]);
      z.push_back(&maps[static_cast<size_t>(2 * p + j)]);
      pv.push_back(&maps[static_cast<size_t>(3 * p + j)]);
    }
    Zv_meta_maps_out out = {&tau2, &q, &k, beta.data(), se.data(), z.data(), pv.data()};
    // One voxel of seven studies is fitted with the same design; the result is 1 when the voxel
    // was fitted.
    const int fitted =
        Zv_meta_maps(&out, 1, 7, effects.data(), variances.data(), p, design.data(), nullptr, 3, 1, nullptr, nullptr);
    // The check runs both ways: every accepted design must fit and every refused design must fail
    // to fit.
    EXPECT_EQ(built.studies != nullptr, fitted == 1) << c.name << ": " << built.why;
    Zv_studies_free(built.studies);
  }
}

TEST(StudyLists, TablesWithoutTheImageColumnsOrCellsAreRefused) {
  struct Case {
    const char *name;
    std::string text;
    std::string refusal;
  } cases[] = {
      {"no variance column", "study,effect\r\na,e.nii\r\nb,e.nii\r\nc,e.nii\r\n",
       "The table '/data/t.csv' has effect images but no column 'variance' or 'se' (its columns: 'study', "
       "'effect')"},
      {"two effect columns", "effect,variance,effect\na,b,c\n",
       "The table '/data/t.csv' has two columns named 'effect'"},
      {"an empty variance cell, after a blank CRLF line", "effect,variance\r\ne0,v0\r\n\r\ne1,\r\ne2,v2\r\n",
       "Line 4 of the table '/data/t.csv' has no image in its column 'variance'"},
  };
  for (const Case &c : cases) {
    Built b = build(c.text, {});
    EXPECT_EQ(b.studies, nullptr) << c.name;
    EXPECT_EQ(b.why, c.refusal) << c.name;
    Zv_studies_free(b.studies);
  }
}

// Builds studies with the full set of options.
Built build_with(const std::string &text, const std::vector<const char *> &moderators,
                 const std::vector<const char *> &factors, bool combined = false, int min_studies = 3) {
  Zv_table *t = parse(text);
  Zv_studies_options o;
  o.moderators = moderators.data();
  o.moderator_count = static_cast<int>(moderators.size());
  // Factors are named separately from the moderators. combined asks for z images to be combined
  // rather than fitted.
  o.factors = factors.data();
  o.factor_count = static_cast<int>(factors.size());
  o.combined = combined;
  o.min_studies = min_studies;
  char why[2048] = "";
  Built b;
  b.studies = Zv_studies_from_table(t, &o, why, sizeof why);
  b.why = why;
  Zv_table_free(t);
  return b;
}

std::vector<double> sizes_of(const Zv_studies *s, int which) {
  const double *sizes = Zv_studies_sizes(s, which);
  // Kinds that take no sizes give null, which shows here as an empty vector; otherwise there is
  // one size per study.
  return sizes == nullptr ? std::vector<double>() : std::vector<double>(sizes, sizes + Zv_studies_count(s));
}

TEST(StudyLists, EachKindOfTableGivesItsImagesAndSampleSizes) {
  struct Case {
    const char *name;
    std::string text;
    bool combined;
    int kind;
    std::vector<const char *> paths;  // of study 0 for effect, variance, se, t, z (null: none)
    std::vector<double> n, n1, n2;
  } cases[] = {
      {"effects and variances", "effect,variance\ne0,v0\ne1,v1\ne2,v2\n", false, ZV_STUDIES_EFFECT_VARIANCE,
       {"/data/e0", "/data/v0", nullptr, nullptr, nullptr}, {}, {}, {}},
      {"effects and standard errors", "se,effect,n\ns0,e0,10\ns1,e1,12\ns2,e2,14\n", false, ZV_STUDIES_EFFECT_SE,
       {"/data/e0", nullptr, "/data/s0", nullptr, nullptr}, {}, {}, {}},
      {"t of one group", "t,n\nt0,20\nt1,31.5\nt2,12\n", false, ZV_STUDIES_T_ONE_GROUP,
       {nullptr, nullptr, nullptr, "/data/t0", nullptr}, {20, 31.5, 12}, {}, {}},
      {"t of two groups", "n2,t,n1\n8,t0,10\n9,t1,11\n2,t2,2\n", false, ZV_STUDIES_T_TWO_GROUPS,
       {nullptr, nullptr, nullptr, "/data/t0", nullptr}, {}, {10, 11, 2}, {8, 9, 2}},
      {"z without sizes", "z\nz0\nz1\nz2\n", true, ZV_STUDIES_Z, {nullptr, nullptr, nullptr, nullptr, "/data/z0"},
       {}, {}, {}},
      {"z with sizes for Stouffer's weights", "z,n\nz0,5\nz1,6\nz2,0.5\n", true, ZV_STUDIES_Z,
       {nullptr, nullptr, nullptr, nullptr, "/data/z0"}, {5, 6, 0.5}, {}, {}},
  };
  for (const Case &c : cases) {
    Built b = build_with(c.text, {}, {}, c.combined);
    ASSERT_NE(b.studies, nullptr) << c.name << ": " << b.why;
    EXPECT_EQ(Zv_studies_kind(b.studies), c.kind) << c.name;
    EXPECT_EQ(Zv_studies_count(b.studies), 3) << c.name;
    // paths is indexed by the image constant, so the loop relies on ZV_STUDY_EFFECT being 0 and
    // the five image kinds being consecutive.
    for (int image = ZV_STUDY_EFFECT; image <= ZV_STUDY_Z; image++) {
      const char *path = Zv_studies_image(b.studies, 0, image);
      if (c.paths[static_cast<size_t>(image)] == nullptr)
        EXPECT_EQ(path, nullptr) << c.name << ", image " << image;
      else
        EXPECT_STREQ(path, c.paths[static_cast<size_t>(image)]) << c.name << ", image " << image;
    }
    EXPECT_EQ(sizes_of(b.studies, ZV_STUDY_N), c.n) << c.name;
    EXPECT_EQ(sizes_of(b.studies, ZV_STUDY_N1), c.n1) << c.name;
    EXPECT_EQ(sizes_of(b.studies, ZV_STUDY_N2), c.n2) << c.name;
    EXPECT_EQ(Zv_studies_needed(b.studies), c.combined ? 3 : 3) << c.name;
    Zv_studies_free(b.studies);
  }
}

TEST(StudyLists, TablesThatMixKindsOrLackWhatTheirKindNeedsAreRefusedWithTheReason) {
  struct Case {
    const char *name;
    std::string text;
    bool combined;
    std::vector<const char *> moderators;
    std::string refusal;
  } cases[] = {
      {"effect and t", "effect,variance,t,n\ne,v,t,5\ne,v,t,5\ne,v,t,5\n", false, {},
       "The table '/data/t.csv' mixes kinds of studies: it has the columns 'effect', 'variance' and 't'; a table "
       "holds effect images (with 'variance' or 'se'), t images (with 'n', or 'n1' and 'n2'), or z images"},
      {"t and z", "t,z,n\nt,z,5\nt,z,5\nt,z,5\n", false, {},
       "The table '/data/t.csv' mixes kinds of studies: it has the columns 't' and 'z'; a table holds effect "
       "images (with 'variance' or 'se'), t images (with 'n', or 'n1' and 'n2'), or z images"},
      {"t with a variance", "t,variance,n\nt,v,5\nt,v,5\nt,v,5\n", false, {},
       "The table '/data/t.csv' mixes kinds of studies: it has the columns 'variance' and 't'; a table holds "
       "effect images (with 'variance' or 'se'), t images (with 'n', or 'n1' and 'n2'), or z images"},
      {"no image column", "study,age\na,1\nb,2\nc,3\n", false, {},
       "The table '/data/t.csv' has no column 'effect', 't' or 'z' (its columns: 'study', 'age')"},
      {"a standard error without an effect", "se\ns\ns\ns\n", false, {},
       "The table '/data/t.csv' has a column 'se' but no 'effect'"},
      {"both a variance and a standard error", "effect,variance,se\ne,v,s\ne,v,s\ne,v,s\n", false, {},
       "The table '/data/t.csv' has both a 'variance' and an 'se' column: give one"},
      {"t without sizes", "t,age\nt,1\nt,2\nt,3\n", false, {},
       "The table '/data/t.csv' has t images but no sample sizes: a column 'n' (one group) or columns 'n1' and "
       "'n2' (two groups)"},
      {"t with n1 only", "t,n1\nt,5\nt,5\nt,5\n", false, {},
       "The table '/data/t.csv' has the column 'n1' but no 'n2': two groups need both sizes"},
      {"t with n and n2", "t,n,n2\nt,5,5\nt,5,5\nt,5,5\n", false, {},
       "The table '/data/t.csv' has both 'n' and 'n2': t images take 'n' (one group) or 'n1' and 'n2' (two "
       "groups)"},
      {"z to be fitted", "z\nz\nz\nz\n", false, {},
       "The table '/data/t.csv' holds z images, which are combined (Stouffer's or Fisher's method), not fitted"},
      {"effects to be combined", "effect,se\ne,s\ne,s\ne,s\n", true, {},
       "Only z images are combined: the table '/data/t.csv' holds effect images"},
      {"t to be combined", "t,n\nt,5\nt,5\nt,5\n", true, {},
       "Only z images are combined: the table '/data/t.csv' holds t images"},
      {"z with moderators", "z,age\nz,1\nz,2\nz,3\n", true, {"age"}, "z images are combined without moderators"},
      {"two n columns", "t,n,n\nt,5,5\nt,5,5\nt,5,5\n", false, {}, "The table '/data/t.csv' has two columns named 'n'"},
      {"a size that is not a number", "t,n\nt,5\nt,five\nt,5\n", false, {},
       "The sample size 'n' on line 3 of the table '/data/t.csv' is not a decimal number: 'five'"},
      {"one group of 2", "t,n\nt,5\nt,5\nt,2\n", false, {},
       "The sample size 'n' on line 4 of the table '/data/t.csv' is 2: one group needs more than 2 for Hedges' "
       "correction"},
      {"two groups of 2 and 1", "t,n1,n2\nt,2,1\nt,5,5\nt,5,5\n", false, {},
       "The sample sizes 'n1' and 'n2' on line 2 of the table '/data/t.csv' are 2 and 1: two groups need each "
       "above 0 and more than 3 together for Hedges' correction"},
      {"a group of 0", "t,n1,n2\nt,5,5\nt,0,9\nt,5,5\n", false, {},
       "The sample sizes 'n1' and 'n2' on line 3 of the table '/data/t.csv' are 0 and 9: two groups need each "
       "above 0 and more than 3 together for Hedges' correction"},
      {"a weight of 0", "z,n\nz,5\nz,0\nz,5\n", true, {},
       "The sample size 'n' on line 3 of the table '/data/t.csv' is 0: it must be above 0"},
  };
  for (const Case &c : cases) {
    Built b = build_with(c.text, c.moderators, {}, c.combined);
    EXPECT_EQ(b.studies, nullptr) << c.name;
    EXPECT_EQ(b.why, c.refusal) << c.name;
    Zv_studies_free(b.studies);
  }
  // A column named like an image column is a moderator where it is named as one.
  Built b = build_with("effect,variance,z,t\ne,v,1,4\ne,v,2,3\ne,v,4,9\ne,v,3,1\ne,v,8,2\n", {"z", "t"}, {});
  ASSERT_NE(b.studies, nullptr) << b.why;
  EXPECT_EQ(Zv_studies_kind(b.studies), ZV_STUDIES_EFFECT_VARIANCE);
  EXPECT_STREQ(Zv_studies_column_name(b.studies, 2), "t");
  Zv_studies_free(b.studies);
}

// A study whose moderator or needed sample size is empty or "NA" is left out
// of the model, as metafor's rma leaves it out; the rest keep their order.
TEST(StudyLists, StudiesWithAnEmptyOrNAModeratorOrSizeAreLeftOut) {
  struct Case {
    const char *name;
    std::string text;
    std::vector<const char *> moderators;
    int left_out;
    std::vector<int> lines;      // of the studies kept
    std::vector<double> design;  // of the studies kept
    std::vector<double> n;
  } cases[] = {
      {"an empty moderator and an NA one",
       "effect,variance,age\ne,v,30\ne,v,\ne,v,NA\ne,v,41\ne,v, NA \ne,v,33\ne,v,29\n", {"age"}, 3, {2, 5, 7, 8},
       {1, 30, 1, 41, 1, 33, 1, 29}, {}},
      {"NA in a column that is not a moderator counts for nothing", "effect,variance,note\ne,v,NA\ne,v,\ne,v,x\n", {},
       0, {2, 3, 4}, {1, 1, 1}, {}},
      {"a t table with an NA sample size", "t,n,age\nt,10,1\nt,NA,2\nt,12,3\nt,14,\nt,9,4\nt,20,6\n", {"age"}, 2,
       {2, 4, 6, 7}, {1, 1, 1, 3, 1, 4, 1, 6}, {10, 12, 9, 20}},
  };
  for (const Case &c : cases) {
    Built b = build_with(c.text, c.moderators, {});
    ASSERT_NE(b.studies, nullptr) << c.name << ": " << b.why;
    EXPECT_EQ(Zv_studies_left_out(b.studies), c.left_out) << c.name;
    std::vector<int> lines;
    for (int i = 0; i < Zv_studies_count(b.studies); i++) lines.push_back(Zv_studies_line(b.studies, i));
    EXPECT_EQ(lines, c.lines) << c.name;
    const int p = Zv_studies_columns(b.studies);
    EXPECT_EQ(std::vector<double>(Zv_studies_design(b.studies),
                                  Zv_studies_design(b.studies) + p * Zv_studies_count(b.studies)),
              c.design)
        << c.name;
    EXPECT_EQ(sizes_of(b.studies, ZV_STUDY_N), c.n) << c.name;
    Zv_studies_free(b.studies);
  }
}

// R's own words for the levels of a column: read.csv reads it (a number
// column as numbers; blanks around unquoted fields stripped, as the table
// reader strips them) and factor() orders its levels, collated in the C
// locale.
std::vector<std::string> r_levels(const std::string &csv, const std::string &column, std::string *skip) {
  // When Rscript is missing, skip is set and an empty list is returned; the caller skips the test
  // instead of comparing.
  const char kRscript[] = "/usr/bin/Rscript";
  if (access(kRscript, X_OK) != 0) {
    *skip = "Rscript is not installed";
    return {};
  }
  vt::TempDir dir;
  vt::write_file(dir.file("t.csv"), csv);
  // The C collation puts capitals before lowercase, and strip.white removes blanks around unquoted
  // fields as the table reader does. The levels are printed one per line.
  vt::write_file(dir.file("levels.R"), "invisible(Sys.setlocale('LC_COLLATE', 'C'))\n"
                                       "d <- read.csv('" + dir.file("t.csv") + "', stringsAsFactors = FALSE, strip.white = TRUE)\n"
                                       "cat(levels(factor(d$" + column + ")), sep = '\\n')\n");
  // --vanilla runs R without user profiles, which could otherwise change the reading or the
  // collation.
  vt::Child r = vt::run_program({kRscript, "--vanilla", dir.file("levels.R")});
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> levels;
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line)) levels.push_back(line);
  return levels;
}

TEST(StudyLists, FactorsAreCodedWithTheLevelsOfRsFactor) {
  struct Case {
    const char *name;
    std::vector<std::string> values;  // of the column site, one per study
  } cases[] = {
      {"text levels, bytes order: capitals first", {"b", "A", "a", "B", "b", "A", "a"}},
      {"numbers ordered by value, not as text", {"10", "2", "1.5", "2", "10", "1.50", "2"}},
      {"numbers and text together order as text", {"10", "2", "x", "2", "10", "x", "2"}},
      {"blanks around levels do not count", {"north", " south", "north ", "south", "east", "east", "north"}},
  };
  for (const Case &c : cases) {
    std::string text = "effect,variance,site,age\n";
    for (size_t i = 0; i < c.values.size(); i++)
      text += "e,v," + c.values[i] + "," + std::to_string(30 + 7 * i % 11) + "\n";
    std::string skip;
    std::vector<std::string> levels = r_levels(text, "site", &skip);
    // The whole test is skipped when R cannot be run.
    if (!skip.empty()) GTEST_SKIP() << skip;
    Built b = build_with(text, {"age", "site"}, {"site"});
    ASSERT_NE(b.studies, nullptr) << c.name << ": " << b.why;
    const int p = Zv_studies_columns(b.studies);
    // Intercept and age, plus one indicator per level except the first, which serves as the
    // reference.
    ASSERT_EQ(p, 1 + 1 + static_cast<int>(levels.size()) - 1) << c.name;
    for (size_t l = 1; l < levels.size(); l++)
      EXPECT_EQ(Zv_studies_column_name(b.studies, static_cast<int>(1 + l)), "site" + levels[l]) << c.name;
    // Each study's indicators: 1 in the column of its level, none for the
    // reference (the first level).
    for (size_t i = 0; i < c.values.size(); i++) {
      for (size_t l = 1; l < levels.size(); l++) {
        // Column 0 of row i is the intercept and column 1 age, so level l sits at column 1 + l.
        double x = Zv_studies_design(b.studies)[i * static_cast<size_t>(p) + 1 + l];
        std::string value = c.values[i];
        // Spaces are trimmed from both ends, as the table reader trims them.
        value.erase(value.find_last_not_of(' ') + 1);
        value.erase(0, value.find_first_not_of(' '));
        // Numbers compare by value, so "1.50" matches the level "1.5". The nonzero guard stops
        // texts that strtod reads as 0 from matching one another.
        bool same = value == levels[l] || (strtod(value.c_str(), nullptr) == strtod(levels[l].c_str(), nullptr) &&
                                           strtod(value.c_str(), nullptr) != 0.0);
        EXPECT_EQ(x, same ? 1.0 : 0.0) << c.name << ", study " << i << ", level " << levels[l];
      }
    }
    Zv_studies_free(b.studies);
  }
}

TEST(StudyLists, FactorsThatCannotBeFittedAreRefused) {
  const std::string text = "effect,variance,site,age,group\ne,v,A,30,x\ne,v,B,41,y\ne,v,A,35,x\ne,v,B,52,y\n"
                           "e,v,A,47,x\ne,v,C,38,z\ne,v,C,44,z\n";
  struct Case {
    const char *name;
    std::vector<const char *> moderators, factors;
    std::string refusal;
  } cases[] = {
      {"a factor that is not a moderator", {"age"}, {"site"}, "The factor 'site' is not among the moderators"},
      {"one level in every study", {"site"}, {"site"}, ""},
      {"a factor the same as another", {"site", "group"}, {"site", "group"},
       "The moderator 'groupy' is a linear combination of 'siteB' over the studies, or too nearly so: the model "
       "cannot tell them apart"},
      {"a numeric column read as text", {"age"}, {}, ""},
  };
  for (const Case &c : cases) {
    Built b = build_with(text, c.moderators, c.factors);
    if (c.refusal.empty()) {
      EXPECT_NE(b.studies, nullptr) << c.name << ": " << b.why;
    } else {
      EXPECT_EQ(b.studies, nullptr) << c.name;
      EXPECT_EQ(b.why, c.refusal) << c.name;
    }
    Zv_studies_free(b.studies);
  }
  // One level among the studies kept.
  Built one = build_with("effect,variance,site,age\ne,v,A,1\ne,v,A,2\ne,v,B,\ne,v,A,4\n", {"site", "age"}, {"site"});
  EXPECT_EQ(one.studies, nullptr);
  EXPECT_EQ(one.why,
            "The factor 'site' has one level ('A') in every study: the intercept stands for it already, and the model "
            "cannot tell them apart");
}

}  // namespace
