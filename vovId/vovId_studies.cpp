// Study lists of image-based meta-analysis, built from a CSV table: the kind
// of images the studies hold (effects with variances or standard errors, t
// statistics with sample sizes, z scores), each study's images (paths
// relative to the table's folder), its sample sizes and its row of the design
// (the intercept, then the moderators, text moderators coded as categories),
// refused before any image is read when the model could not be fitted
// anywhere. A study whose moderator or sample size is missing is left out.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "vovId_private.h"

struct Zv_studies {
  int kind = ZV_STUDIES_EFFECT_VARIANCE;
  int columns = 0;
  int needed = 0;
  int left_out = 0;
  std::vector<std::string> column_names;  // "intercept", then the moderators
  std::vector<std::string> images;        // studies x 2 paths: the first image, then the second (or empty)
  std::vector<double> design;             // studies x columns, row-major
  std::vector<double> numbers[3];         // n, n1, n2 per study; empty where the table has none
  std::vector<int> lines;
};

namespace {

// The table's columns of images and of sample sizes.
enum Column { kEffect, kVariance, kSe, kT, kZ, kN, kN1, kN2, kColumns };
const char *const kColumnNames[kColumns] = {"effect", "variance", "se", "t", "z", "n", "n1", "n2"};

// A design column counts as a linear combination of the columns before it
// when less than this fraction of its squared length lies outside their
// span: the rule by which the fit calls a weighted design singular, applied
// with equal weights over all studies.
constexpr double kCollinear = 1e-10;

const char *plural(long n, const char *one, const char *many) { return n == 1 ? one : many; }

std::string folder_of(const std::string &path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Names a list of design columns for a message: "the intercept, 'a' and 'b'".
std::string listed(const std::vector<std::string> &names) {
  std::string text;
  for (size_t i = 0; i < names.size(); i++) {
    if (i > 0) text += i + 1 == names.size() ? " and " : ", ";
    text += names[i];
  }
  return text;
}

std::string shown_name(const Zv_studies &s, size_t column) {
  return column == 0 ? "the intercept" : "'" + s.column_names[column] + "'";
}

// A cell that holds no value: empty, or R's NA.
bool missing(const char *text) {
  std::string t = text;
  t.erase(0, t.find_first_not_of(" \t"));
  t.erase(t.find_last_not_of(" \t") + 1);
  return t.empty() || t == "NA";
}

// Refuses a design whose columns are linearly dependent over all studies: a
// constant moderator, or one that is an exact linear combination of the
// intercept and the moderators before it. Gram-Schmidt, each column
// orthogonalised twice against the kept ones; a dependent column's
// coefficients on the columns it combines come from the triangular factor.
bool full_rank(const Zv_studies &s, int k, char *why, int size) {
  const size_t p = static_cast<size_t>(s.columns), n = static_cast<size_t>(k);
  std::vector<double> q(n * p, 0.0), r(p * p, 0.0), norm(p, 0.0);
  for (size_t j = 0; j < p; j++) {
    // Each column divided by its largest magnitude, which leaves the rank as
    // it is and keeps the squares finite for any finite values.
    double largest = 0.0;
    for (size_t i = 0; i < n; i++) largest = std::fmax(largest, std::fabs(s.design[i * p + j]));
    std::vector<double> v(n);
    double length2 = 0.0;
    for (size_t i = 0; i < n; i++) {
      v[i] = largest > 0.0 ? s.design[i * p + j] / largest : 0.0;
      length2 += v[i] * v[i];
    }
    norm[j] = std::sqrt(length2);
    std::vector<double> coefficient(j, 0.0);
    for (int pass = 0; pass < 2; pass++)
      for (size_t c = 0; c < j; c++) {
        double dot = 0.0;
        for (size_t i = 0; i < n; i++) dot += q[i * p + c] * v[i];
        for (size_t i = 0; i < n; i++) v[i] -= dot * q[i * p + c];
        coefficient[c] += dot;
      }
    double rest2 = 0.0;
    for (size_t i = 0; i < n; i++) rest2 += v[i] * v[i];
    if (rest2 > kCollinear * length2 && length2 > 0.0) {
      const double rest = std::sqrt(rest2);
      for (size_t i = 0; i < n; i++) q[i * p + j] = v[i] / rest;
      for (size_t c = 0; c < j; c++) r[c * p + j] = coefficient[c];
      r[j * p + j] = rest;
      continue;
    }
    const std::string name = s.column_names[j];
    if (j == 0) {
      innerZv_why(why, size, "The intercept is 0 in every study");
      return false;
    }
    // The coefficients of column j on the earlier columns: R a = coefficient.
    std::vector<double> a(j, 0.0);
    for (size_t c = j; c-- > 0;) {
      double t = coefficient[c];
      for (size_t d = c + 1; d < j; d++) t -= r[c * p + d] * a[d];
      a[c] = t / r[c * p + c];
    }
    std::vector<std::string> involved;
    for (size_t c = 0; c < j; c++)
      if (std::fabs(a[c]) * norm[c] > 1e-6 * norm[j]) involved.push_back(shown_name(s, c));
    if (length2 == 0.0 || (involved.size() == 1 && involved[0] == "the intercept")) {
      char value[64];
      snprintf(value, sizeof value, "%.17g", s.design[j]);
      innerZv_why(why, size,
                  "The moderator '%s' has one value (%s) in every study: the intercept stands for it already, and "
                  "the model cannot tell them apart",
                  name.c_str(), value);
    } else {
      innerZv_why(why, size,
                  "The moderator '%s' is a linear combination of %s over the studies, or too nearly so: the model "
                  "cannot tell them apart",
                  name.c_str(), listed(involved).c_str());
    }
    return false;
  }
  return true;
}

// A moderator of the model: a numeric column, or a text column coded as
// categories (one indicator per level after the first).
struct Moderator {
  const char *name;
  int column;
  bool factor;
  std::vector<std::string> levels;  // of a factor, in order; the first is the reference
  bool numeric_levels = false;      // a factor whose every value is a number: levels ordered and matched by value
};

// The levels of a factor over the rows kept, in the order R's factor()
// gives them in the C locale: by value where every value is a decimal number
// (as read.csv reads such a column), else by their bytes. Labels of numeric
// levels are written as R writes numbers, to 15 significant digits.
void factor_levels(const Zv_table *table, const std::vector<int> &rows, Moderator &m) {
  std::vector<double> values;
  bool numbers = true;
  for (int row : rows) {
    double value;
    const char *text = Zv_table_cell(table, row, m.column);
    if (Zv_read_decimal(text, &value))
      values.push_back(value);
    else
      numbers = false;
  }
  m.numeric_levels = numbers;
  if (numbers) {
    std::sort(values.begin(), values.end());
    values.erase(std::unique(values.begin(), values.end()), values.end());
    for (double v : values) {
      char label[64];
      snprintf(label, sizeof label, "%.15g", v);
      m.levels.push_back(label);
    }
    return;
  }
  for (int row : rows) {
    std::string text = Zv_table_cell(table, row, m.column);
    text.erase(0, text.find_first_not_of(" \t"));
    text.erase(text.find_last_not_of(" \t") + 1);
    m.levels.push_back(text);
  }
  std::sort(m.levels.begin(), m.levels.end());
  m.levels.erase(std::unique(m.levels.begin(), m.levels.end()), m.levels.end());
}

// The level index of a factor's cell.
size_t level_of(const Moderator &m, const char *text) {
  if (m.numeric_levels) {
    double value = 0.0;
    Zv_read_decimal(text, &value);
    char label[64];
    snprintf(label, sizeof label, "%.15g", value);
    return static_cast<size_t>(std::find(m.levels.begin(), m.levels.end(), label) - m.levels.begin());
  }
  std::string t = text;
  t.erase(0, t.find_first_not_of(" \t"));
  t.erase(t.find_last_not_of(" \t") + 1);
  return static_cast<size_t>(std::find(m.levels.begin(), m.levels.end(), t) - m.levels.begin());
}

// The columns the table has among kColumnNames (-1: none); false with the
// reason when one is named twice. A column named as a moderator is one, not
// an image column.
bool find_columns(const Zv_table *table, const Zv_studies_options &o, int found[kColumns], char *why, int size) {
  for (int c = 0; c < kColumns; c++) {
    found[c] = -1;
    bool moderator = false;
    for (int m = 0; m < o.moderator_count; m++) moderator = moderator || strcmp(o.moderators[m], kColumnNames[c]) == 0;
    if (moderator && c < kN) continue;
    int count = 0;
    for (int column = 0; column < Zv_table_columns(table); column++)
      if (strcmp(Zv_table_header(table, column), kColumnNames[c]) == 0) {
        found[c] = column;
        count++;
      }
    if (count > 1) {
      innerZv_why(why, size, "The table '%s' has two columns named '%s'", Zv_table_name(table), kColumnNames[c]);
      return false;
    }
  }
  return true;
}

std::string table_columns(const Zv_table *table) {
  std::string list;
  for (int c = 0; c < Zv_table_columns(table) && list.size() < 400; c++)
    list += (c ? ", '" : "'") + std::string(Zv_table_header(table, c)) + "'";
  return list;
}

// The kind of studies the table's columns hold, or -1 with the reason.
int kind_of(const Zv_table *table, const int found[kColumns], bool combined, char *why, int size) {
  const char *name = Zv_table_name(table);
  std::vector<std::string> kinds;
  if (found[kEffect] >= 0 || found[kVariance] >= 0 || found[kSe] >= 0) {
    std::string columns;
    for (int c : {kEffect, kVariance, kSe})
      if (found[c] >= 0) columns += std::string(columns.empty() ? "'" : ", '") + kColumnNames[c] + "'";
    kinds.push_back(columns);
  }
  if (found[kT] >= 0) kinds.push_back("'t'");
  if (found[kZ] >= 0) kinds.push_back("'z'");
  if (kinds.size() > 1) {
    innerZv_why(why, size,
                "The table '%s' mixes kinds of studies: it has the columns %s; a table holds effect images (with "
                "'variance' or 'se'), t images (with 'n', or 'n1' and 'n2'), or z images",
                name, listed(kinds).c_str());
    return -1;
  }
  if (kinds.empty()) {
    innerZv_why(why, size, "The table '%s' has no column 'effect', 't' or 'z' (its columns: %s)", name,
                table_columns(table).c_str());
    return -1;
  }
  int kind;
  if (found[kZ] >= 0) {
    if (!combined) {
      innerZv_why(why, size,
                  "The table '%s' holds z images, which are combined (Stouffer's or Fisher's method), not fitted",
                  name);
      return -1;
    }
    return ZV_STUDIES_Z;
  }
  if (found[kT] >= 0) {
    const bool one = found[kN] >= 0, two = found[kN1] >= 0 || found[kN2] >= 0;
    if (one && two) {
      innerZv_why(why, size,
                  "The table '%s' has both 'n' and '%s': t images take 'n' (one group) or 'n1' and 'n2' (two groups)",
                  name, found[kN1] >= 0 ? "n1" : "n2");
      return -1;
    }
    if (two && (found[kN1] < 0 || found[kN2] < 0)) {
      innerZv_why(why, size, "The table '%s' has the column '%s' but no '%s': two groups need both sizes", name,
                  found[kN1] >= 0 ? "n1" : "n2", found[kN1] >= 0 ? "n2" : "n1");
      return -1;
    }
    if (!one && !two) {
      innerZv_why(why, size,
                  "The table '%s' has t images but no sample sizes: a column 'n' (one group) or columns 'n1' and "
                  "'n2' (two groups)",
                  name);
      return -1;
    }
    kind = one ? ZV_STUDIES_T_ONE_GROUP : ZV_STUDIES_T_TWO_GROUPS;
  } else {
    if (found[kEffect] < 0) {
      innerZv_why(why, size, "The table '%s' has a column '%s' but no 'effect'", name,
                  found[kVariance] >= 0 ? "variance" : "se");
      return -1;
    }
    if (found[kVariance] >= 0 && found[kSe] >= 0) {
      innerZv_why(why, size, "The table '%s' has both a 'variance' and an 'se' column: give one", name);
      return -1;
    }
    if (found[kVariance] < 0 && found[kSe] < 0) {
      innerZv_why(why, size, "The table '%s' has effect images but no column 'variance' or 'se' (its columns: %s)",
                  name, table_columns(table).c_str());
      return -1;
    }
    kind = found[kVariance] >= 0 ? ZV_STUDIES_EFFECT_VARIANCE : ZV_STUDIES_EFFECT_SE;
  }
  if (combined) {
    innerZv_why(why, size, "Only z images are combined: the table '%s' holds %s images", name,
                kind == ZV_STUDIES_EFFECT_VARIANCE || kind == ZV_STUDIES_EFFECT_SE ? "effect" : "t");
    return -1;
  }
  return kind;
}

// The image columns of a kind: the first image, then the second (-1: none).
void image_columns(int kind, int *first, int *second) {
  *second = -1;
  switch (kind) {
    case ZV_STUDIES_EFFECT_VARIANCE: *first = kEffect, *second = kVariance; break;
    case ZV_STUDIES_EFFECT_SE: *first = kEffect, *second = kSe; break;
    case ZV_STUDIES_Z: *first = kZ; break;
    default: *first = kT; break;
  }
}

// The sample sizes a kind reads (n, n1, n2 by index into numbers).
std::vector<int> size_columns(int kind, const int found[kColumns]) {
  switch (kind) {
    case ZV_STUDIES_T_ONE_GROUP: return {kN};
    case ZV_STUDIES_T_TWO_GROUPS: return {kN1, kN2};
    case ZV_STUDIES_Z: return found[kN] >= 0 ? std::vector<int>{kN} : std::vector<int>{};
    default: return {};
  }
}

// Checks a study's sample sizes for its kind; false with the reason.
bool sizes_valid(const Zv_table *table, int kind, int line, const double sizes[3], char *why, int size) {
  const char *name = Zv_table_name(table);
  if (kind == ZV_STUDIES_T_ONE_GROUP && !(sizes[0] > 2.0)) {
    innerZv_why(why, size,
                "The sample size 'n' on line %d of the table '%s' is %g: one group needs more than 2 for Hedges' "
                "correction",
                line, name, sizes[0]);
    return false;
  }
  if (kind == ZV_STUDIES_T_TWO_GROUPS && !(sizes[1] > 0.0 && sizes[2] > 0.0 && sizes[1] + sizes[2] > 3.0)) {
    innerZv_why(why, size,
                "The sample sizes 'n1' and 'n2' on line %d of the table '%s' are %g and %g: two groups need each "
                "above 0 and more than 3 together for Hedges' correction",
                line, name, sizes[1], sizes[2]);
    return false;
  }
  if (kind == ZV_STUDIES_Z && !std::isnan(sizes[0]) && !(sizes[0] > 0.0)) {
    innerZv_why(why, size, "The sample size 'n' on line %d of the table '%s' is %g: it must be above 0", line, name,
                sizes[0]);
    return false;
  }
  return true;
}

Zv_studies *build(const Zv_table *table, const Zv_studies_options &o, char *why, int size) {
  const std::string table_name = Zv_table_name(table);
  auto s = std::make_unique<Zv_studies>();
  int found[kColumns];
  if (!find_columns(table, o, found, why, size)) return nullptr;
  s->kind = kind_of(table, found, o.combined, why, size);
  if (s->kind < 0) return nullptr;
  int first_column, second_column;
  image_columns(s->kind, &first_column, &second_column);
  const std::vector<int> sizes = size_columns(s->kind, found);
  if (o.combined && o.moderator_count > 0) {
    innerZv_why(why, size, "z images are combined without moderators");
    return nullptr;
  }

  // The moderators, in order; those named as factors coded as categories.
  std::vector<Moderator> moderators;
  for (int m = 0; m < o.moderator_count; m++) {
    const char *name = o.moderators[m];
    for (int before = 0; before < m; before++)
      if (strcmp(o.moderators[before], name) == 0) {
        innerZv_why(why, size, "The moderator '%s' is named twice", name);
        return nullptr;
      }
    int column = Zv_table_find(table, name, why, size);
    if (column < 0) return nullptr;
    bool factor = false;
    for (int f = 0; f < o.factor_count; f++) factor = factor || strcmp(o.factors[f], name) == 0;
    moderators.push_back({name, column, factor, {}});
  }
  for (int f = 0; f < o.factor_count; f++) {
    bool among = false;
    for (int m = 0; m < o.moderator_count; m++) among = among || strcmp(o.factors[f], o.moderators[m]) == 0;
    if (!among) {
      innerZv_why(why, size, "The factor '%s' is not among the moderators", o.factors[f]);
      return nullptr;
    }
  }

  // The rows kept: those with every moderator and sample size. Numbers are
  // checked first, in the table's order.
  const int rows = Zv_table_rows(table);
  std::vector<int> kept;
  for (int row = 0; row < rows; row++) {
    const int line = Zv_table_line(table, row);
    bool complete = true;
    for (const Moderator &m : moderators) {
      const char *text = Zv_table_cell(table, row, m.column);
      if (missing(text)) {
        complete = false;
        continue;
      }
      double value = 0.0;
      if (!m.factor && !Zv_read_decimal(text, &value)) {
        innerZv_why(why, size, "The moderator '%s' on line %d of the table '%s' is not a decimal number: '%s'",
                    m.name, line, table_name.c_str(), text);
        return nullptr;
      }
    }
    double numbers[3] = {NAN, NAN, NAN};
    for (int c : sizes) {
      const char *text = Zv_table_cell(table, row, found[c]);
      if (missing(text)) {
        complete = false;
        continue;
      }
      if (!Zv_read_decimal(text, &numbers[c - kN])) {
        innerZv_why(why, size, "The sample size '%s' on line %d of the table '%s' is not a decimal number: '%s'",
                    kColumnNames[c], line, table_name.c_str(), text);
        return nullptr;
      }
    }
    if (!complete) {
      s->left_out++;
      continue;
    }
    if (!sizes_valid(table, s->kind, line, numbers, why, size)) return nullptr;
    kept.push_back(row);
  }

  s->column_names.push_back("intercept");
  for (Moderator &m : moderators) {
    if (!m.factor) {
      s->column_names.push_back(m.name);
      continue;
    }
    factor_levels(table, kept, m);
    if (m.levels.size() == 1) {
      innerZv_why(why, size,
                  "The factor '%s' has one level ('%s') in every study: the intercept stands for it already, and "
                  "the model cannot tell them apart",
                  m.name, m.levels[0].c_str());
      return nullptr;
    }
    for (size_t level = 1; level < m.levels.size(); level++) s->column_names.push_back(m.name + m.levels[level]);
  }
  s->columns = static_cast<int>(s->column_names.size());

  const std::string folder = folder_of(table_name);
  for (int row : kept) {
    const int line = Zv_table_line(table, row);
    for (int c : {first_column, second_column}) {
      if (c < 0) {
        s->images.emplace_back();
        continue;
      }
      const std::string path = Zv_table_cell(table, row, found[c]);
      if (path.empty()) {
        innerZv_why(why, size, "Line %d of the table '%s' has no image in its column '%s'", line, table_name.c_str(),
                    kColumnNames[c]);
        return nullptr;
      }
      s->images.push_back(path[0] == '/' ? path : folder + "/" + path);
    }
    s->design.push_back(1.0);
    for (const Moderator &m : moderators) {
      const char *text = Zv_table_cell(table, row, m.column);
      if (!m.factor) {
        double value = 0.0;
        Zv_read_decimal(text, &value);
        s->design.push_back(value);
        continue;
      }
      const size_t level = level_of(m, text);
      for (size_t l = 1; l < m.levels.size(); l++) s->design.push_back(level == l ? 1.0 : 0.0);
    }
    for (int c : sizes) {
      double value = 0.0;
      Zv_read_decimal(Zv_table_cell(table, row, found[c]), &value);
      s->numbers[c - kN].push_back(value);
    }
    s->lines.push_back(line);
  }
  const int k = static_cast<int>(kept.size());
  const int model_needs = o.combined ? 1 : s->columns + 2;
  s->needed = o.min_studies > model_needs ? o.min_studies : model_needs;
  if (k < s->needed) {
    std::string listed_studies = std::to_string(k) + " " + plural(k, "study", "studies");
    if (s->left_out > 0)
      listed_studies += " with every moderator and sample size (" + std::to_string(s->left_out) + " more " +
                        plural(s->left_out, "lacks", "lack") + " one)";
    if (o.combined)
      innerZv_why(why, size, "The table '%s' lists %s; a combination of at least %d %s per voxel needs at least %d",
                  table_name.c_str(), listed_studies.c_str(), o.min_studies, plural(o.min_studies, "study", "studies"),
                  s->needed);
    else
      innerZv_why(why, size,
                  "The table '%s' lists %s; a model with %d %s and at least %d %s per voxel needs at least %d",
                  table_name.c_str(), listed_studies.c_str(), s->columns,
                  plural(s->columns, "coefficient", "coefficients"), o.min_studies,
                  plural(o.min_studies, "study", "studies"), s->needed);
    return nullptr;
  }
  if (!full_rank(*s, k, why, size)) return nullptr;
  return s.release();
}

}  // namespace

Zv_studies *Zv_studies_from_table(const Zv_table *table, const Zv_studies_options *options, char *why, int size) {
  const Zv_studies_options defaults;
  const Zv_studies_options &o = options != nullptr ? *options : defaults;
  if (table == nullptr || o.moderator_count < 0 || (o.moderator_count > 0 && o.moderators == nullptr) ||
      o.factor_count < 0 || (o.factor_count > 0 && o.factors == nullptr) || o.min_studies < 1) {
    innerZv_why(why, size, "No table of studies, or options out of range");
    return nullptr;
  }
  try {
    return build(table, o, why, size);
  } catch (const std::bad_alloc &) {
    innerZv_why(why, size, "Insufficient memory for the studies of the table '%s'", Zv_table_name(table));
    return nullptr;
  }
}

void Zv_studies_free(Zv_studies *studies) { delete studies; }

int Zv_studies_count(const Zv_studies *studies) { return static_cast<int>(studies->lines.size()); }

int Zv_studies_kind(const Zv_studies *studies) { return studies->kind; }

int Zv_studies_left_out(const Zv_studies *studies) { return studies->left_out; }

int Zv_studies_columns(const Zv_studies *studies) { return studies->columns; }

int Zv_studies_needed(const Zv_studies *studies) { return studies->needed; }

const double *Zv_studies_design(const Zv_studies *studies) { return studies->design.data(); }

const char *Zv_studies_column_name(const Zv_studies *studies, int column) {
  if (column < 0 || column >= studies->columns) return nullptr;
  return studies->column_names[static_cast<size_t>(column)].c_str();
}

const char *Zv_studies_image(const Zv_studies *studies, int study, int image) {
  if (study < 0 || study >= Zv_studies_count(studies)) return nullptr;
  int first, second;
  image_columns(studies->kind, &first, &second);
  // The columns of the images a study holds, by the public names.
  static const int kByImage[] = {kEffect, kVariance, kSe, kT, kZ};
  if (image < 0 || image >= static_cast<int>(sizeof kByImage / sizeof kByImage[0])) return nullptr;
  const int column = kByImage[image];
  const size_t at = static_cast<size_t>(study) * 2;
  const std::string *path = column == first ? &studies->images[at] : column == second ? &studies->images[at + 1]
                                                                                        : nullptr;
  return path == nullptr || path->empty() ? nullptr : path->c_str();
}

const double *Zv_studies_sizes(const Zv_studies *studies, int which) {
  if (which < ZV_STUDY_N || which > ZV_STUDY_N2) return nullptr;
  const std::vector<double> &numbers = studies->numbers[which - ZV_STUDY_N];
  return numbers.empty() || numbers.size() != studies->lines.size() ? nullptr : numbers.data();
}

int Zv_studies_line(const Zv_studies *studies, int study) {
  if (study < 0 || study >= Zv_studies_count(studies)) return -1;
  return studies->lines[static_cast<size_t>(study)];
}
