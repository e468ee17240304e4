// Study lists of image-based meta-analysis, built from a CSV table: each
// study's images (paths relative to the table's folder) and its row of the
// design (the intercept, then the moderators), refused before any image is
// read when the model could not be fitted anywhere.
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "vovId_private.h"

struct Zv_studies {
  int columns = 0;
  int needed = 0;
  std::vector<std::string> column_names;  // "intercept", then the moderators
  std::vector<std::string> images;        // studies x kRoles paths; empty: none
  std::vector<double> design;             // studies x columns, row-major
  std::vector<int> lines;
};

namespace {

constexpr int kRoles = 2;
// The columns that hold each role's image paths.
const char *const kRoleColumns[kRoles] = {"effect", "variance"};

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

Zv_studies *build(const Zv_table *table, const Zv_studies_options &o, char *why, int size) {
  const std::string table_name = Zv_table_name(table);
  auto s = std::make_unique<Zv_studies>();
  int role_column[kRoles];
  for (int role = 0; role < kRoles; role++) {
    role_column[role] = Zv_table_find(table, kRoleColumns[role], why, size);
    if (role_column[role] < 0) return nullptr;
  }
  s->column_names.push_back("intercept");
  std::vector<int> moderator;
  for (int m = 0; m < o.moderator_count; m++) {
    const char *name = o.moderators[m];
    for (int before = 0; before < m; before++)
      if (strcmp(o.moderators[before], name) == 0) {
        innerZv_why(why, size, "The moderator '%s' is named twice", name);
        return nullptr;
      }
    int column = Zv_table_find(table, name, why, size);
    if (column < 0) return nullptr;
    moderator.push_back(column);
    s->column_names.push_back(name);
  }
  s->columns = 1 + o.moderator_count;

  const std::string folder = folder_of(table_name);
  const int k = Zv_table_rows(table);
  for (int row = 0; row < k; row++) {
    const int line = Zv_table_line(table, row);
    for (int role = 0; role < kRoles; role++) {
      const std::string path = Zv_table_cell(table, row, role_column[role]);
      if (path.empty()) {
        innerZv_why(why, size, "Line %d of the table '%s' has no image in its column '%s'", line, table_name.c_str(),
                    kRoleColumns[role]);
        return nullptr;
      }
      s->images.push_back(path[0] == '/' ? path : folder + "/" + path);
    }
    s->design.push_back(1.0);
    for (size_t m = 0; m < moderator.size(); m++) {
      const char *text = Zv_table_cell(table, row, moderator[m]);
      double value = 0.0;
      if (!Zv_read_decimal(text, &value)) {
        innerZv_why(why, size, "The moderator '%s' on line %d of the table '%s' is not a decimal number: '%s'",
                    o.moderators[m], line, table_name.c_str(), text);
        return nullptr;
      }
      s->design.push_back(value);
    }
    s->lines.push_back(line);
  }
  s->needed = o.min_studies > s->columns + 2 ? o.min_studies : s->columns + 2;
  if (k < s->needed) {
    innerZv_why(why, size,
                "The table '%s' lists %d %s; a model with %d %s and at least %d %s per voxel needs at least %d",
                table_name.c_str(), k, plural(k, "study", "studies"), s->columns,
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
      o.min_studies < 1) {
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

int Zv_studies_columns(const Zv_studies *studies) { return studies->columns; }

int Zv_studies_needed(const Zv_studies *studies) { return studies->needed; }

const double *Zv_studies_design(const Zv_studies *studies) { return studies->design.data(); }

const char *Zv_studies_column_name(const Zv_studies *studies, int column) {
  if (column < 0 || column >= studies->columns) return nullptr;
  return studies->column_names[static_cast<size_t>(column)].c_str();
}

const char *Zv_studies_image(const Zv_studies *studies, int study, int role) {
  if (study < 0 || study >= Zv_studies_count(studies) || role < 0 || role >= kRoles) return nullptr;
  const std::string &path = studies->images[static_cast<size_t>(study) * kRoles + static_cast<size_t>(role)];
  return path.empty() ? nullptr : path.c_str();
}

int Zv_studies_line(const Zv_studies *studies, int study) {
  if (study < 0 || study >= Zv_studies_count(studies)) return -1;
  return studies->lines[static_cast<size_t>(study)];
}
