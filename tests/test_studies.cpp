// Study lists from tables: images, design rows, and the refusals that come
// before any image is read.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support.h"

namespace {

// A table of studies: study, effect and variance columns, then the extra
// columns given by name with one value per study.
struct Column {
  std::string name;
  std::vector<std::string> values;
};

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

Zv_table *parse(const std::string &text, const char *name = "/data/t.csv") {
  Zv_table *t = Zv_table_parse(text.data(), text.size(), name, nullptr, 0);
  EXPECT_NE(t, nullptr) << text;
  return t;
}

struct Built {
  Zv_studies *studies = nullptr;
  std::string why;
};

Built build(const std::string &text, const std::vector<const char *> &moderators, int min_studies = 3,
            const char *name = "/data/t.csv") {
  Zv_table *t = parse(text, name);
  Zv_studies_options o;
  o.moderators = moderators.data();
  o.moderator_count = static_cast<int>(moderators.size());
  o.min_studies = min_studies;
  char why[2048] = "";
  Built b;
  b.studies = Zv_studies_from_table(t, &o, why, sizeof why);
  b.why = why;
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
  Built b = build(text, {"age", "dose"}, 3);
  ASSERT_NE(b.studies, nullptr) << b.why;
  const Zv_studies *s = b.studies;
  EXPECT_EQ(Zv_studies_count(s), 5);
  EXPECT_EQ(Zv_studies_columns(s), 3);
  EXPECT_EQ(Zv_studies_needed(s), 5) << "max(3, 3 coefficients + 2)";
  const std::vector<double> design(Zv_studies_design(s), Zv_studies_design(s) + 15);
  EXPECT_EQ(design, std::vector<double>({1, 30, 1.5, 1, -40, 2, 1, 33, 0, 1, 31, 7, 1, 36, 3}));
  EXPECT_STREQ(Zv_studies_column_name(s, 0), "intercept");
  EXPECT_STREQ(Zv_studies_column_name(s, 1), "age");
  EXPECT_STREQ(Zv_studies_column_name(s, 2), "dose");
  EXPECT_EQ(Zv_studies_column_name(s, 3), nullptr);
  EXPECT_STREQ(Zv_studies_image(s, 0, ZV_STUDY_EFFECT), "/data/e0.nii.gz");
  EXPECT_STREQ(Zv_studies_image(s, 0, ZV_STUDY_VARIANCE), "/abs/v0.nii");
  EXPECT_STREQ(Zv_studies_image(s, 1, ZV_STUDY_EFFECT), "/data/sub/e1.nii.gz");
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
    Built b = build(table_text(c.studies, {{"age", age}}), c.moderators, c.min_studies);
    if (c.refusal.empty()) {
      EXPECT_NE(b.studies, nullptr) << c.name << ": " << b.why;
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
      {"an empty moderator",
       {{"a", {"30", "41", "", "52", "47", "38"}}},
       {"a"},
       "The moderator 'a' on line 4 of the table '/data/t.csv' is not a decimal number: ''"},
  };
  for (const Case &c : cases) {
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
    const int p = 1 + static_cast<int>(names.size());
    std::vector<double> design;
    for (int i = 0; i < 7; i++) {
      design.push_back(1.0);
      for (const Column &column : c.columns)
        design.push_back(strtod(column.values[static_cast<size_t>(i)].c_str(), nullptr));
    }
    std::vector<float> y = {0.1f, -0.3f, 0.7f, 0.2f, 0.0f, 0.5f, -0.1f}, v(7, 0.04f);
    std::vector<const float *> effects, variances;
    for (int i = 0; i < 7; i++) {
      effects.push_back(&y[static_cast<size_t>(i)]);
      variances.push_back(&v[static_cast<size_t>(i)]);
    }
    float tau2, q, k;
    std::vector<float> maps(static_cast<size_t>(4 * p));
    std::vector<float *> beta, se, z, pv;
    for (int j = 0; j < p; j++) {
      beta.push_back(&maps[static_cast<size_t>(j)]);
      se.push_back(&maps[static_cast<size_t>(p + j)]);
      z.push_back(&maps[static_cast<size_t>(2 * p + j)]);
      pv.push_back(&maps[static_cast<size_t>(3 * p + j)]);
    }
    Zv_meta_maps_out out = {&tau2, &q, &k, beta.data(), se.data(), z.data(), pv.data()};
    const int fitted =
        Zv_meta_maps(&out, 1, 7, effects.data(), variances.data(), p, design.data(), nullptr, 3, 1, nullptr, nullptr);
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
       "The table '/data/t.csv' has no column 'variance' (its columns: 'study', 'effect')"},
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

}  // namespace
