// CSV tables: a header row naming the columns, then one row per record, each
// row remembering the line of the file where it starts. Numbers in cells are
// read in decimal form only.
#include <cerrno>
#include <clocale>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "vovId_private.h"

struct Zv_table {
  std::string name;                 // the path, or the name given to the text
  std::vector<std::string> header;  // column names
  std::vector<std::string> cells;   // rows x columns, row-major
  std::vector<int> lines;           // the line where each row starts
};

namespace {

const char kBom[] = "\xEF\xBB\xBF";

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string trimmed(const std::string &s) {
  size_t a = 0, b = s.size();
  while (a < b && is_blank(s[a])) a++;
  while (b > a && is_blank(s[b - 1])) b--;
  return s.substr(a, b - a);
}

const char *plural(long n, const char *one, const char *many) { return n == 1 ? one : many; }

// The separator of a table whose first row is cut by ';' or tabs and by no
// comma (outside quotes): such a table is refused by name rather than read as
// one column. 0 when the first row has a comma or neither.
char foreign_separator(const std::string &text) {
  long commas = 0, semicolons = 0, tabs = 0;
  bool quoted = false, started = false;
  for (char c : text) {
    if (c == '"') quoted = !quoted;
    if (quoted) continue;
    if (c == '\n' || c == '\r') {
      if (started) break;
      continue;
    }
    started = started || c != ' ';
    commas += c == ',';
    semicolons += c == ';';
    tabs += c == '\t';
  }
  if (commas > 0) return 0;
  if (semicolons > 0 && semicolons >= tabs) return ';';
  return tabs > 0 ? '\t' : 0;
}

// The records of a CSV text: fields separated by commas, optionally in double
// quotes (a doubled quote inside stands for one; line breaks may occur
// inside); records end in LF, CRLF or CR, each of which ends one line; blank
// lines are skipped; unquoted fields lose their surrounding blanks.
struct Parser {
  const std::string &text;
  const std::string &name;
  char *why;
  int size;
  std::vector<std::vector<std::string>> records;
  std::vector<int> lines;

  bool parse() {
    std::vector<std::string> record;
    std::string field;
    bool quoted = false, in_quotes = false, after_quotes = false;
    int line = 1, record_line = 1;
    const size_t n = text.size();
    auto end_field = [&]() {
      record.push_back(quoted ? field : trimmed(field));
      field.clear();
      quoted = in_quotes = after_quotes = false;
    };
    auto end_record = [&]() {
      end_field();
      if (!(record.size() == 1 && record[0].empty())) {
        records.push_back(record);
        lines.push_back(record_line);
      }
      record.clear();
    };
    // A line end at i (LF, CR or CRLF): its length, or 0.
    auto line_end = [&](size_t i) -> size_t {
      if (text[i] == '\n') return 1;
      if (text[i] == '\r') return i + 1 < n && text[i + 1] == '\n' ? 2 : 1;
      return 0;
    };
    for (size_t i = 0; i < n; i++) {
      const char c = text[i];
      if (in_quotes) {
        if (c == '"' && i + 1 < n && text[i + 1] == '"') {
          field += '"';
          i++;
        } else if (c == '"') {
          in_quotes = false;
          after_quotes = true;
        } else if (size_t end = line_end(i)) {
          field.append(text, i, end);
          i += end - 1;
          line++;
        } else {
          field += c;
        }
      } else if (c == ',') {
        end_field();
      } else if (size_t end = line_end(i)) {
        end_record();
        i += end - 1;
        line++;
        record_line = line;
      } else if (c == '"' && trimmed(field).empty() && !quoted) {
        field.clear();
        quoted = in_quotes = true;
      } else if (after_quotes) {
        if (!is_blank(c)) {
          innerZv_why(why, size, "Line %d of the table '%s' has text after a quoted field", line, name.c_str());
          return false;
        }
      } else {
        field += c;
      }
    }
    if (in_quotes) {
      innerZv_why(why, size, "The table '%s' ends inside a quoted field that starts on line %d", name.c_str(),
                  record_line);
      return false;
    }
    if (!field.empty() || quoted || !record.empty()) end_record();
    return true;
  }
};

Zv_table *parse_table(std::string text, const char *name, char *why, int size) {
  if (text.compare(0, 3, kBom) == 0) text.erase(0, 3);
  auto table = std::make_unique<Zv_table>();
  table->name = name;
  if (char separator = foreign_separator(text)) {
    innerZv_why(why, size, "The table '%s' is separated by %s, not ','", name, separator == ';' ? "';'" : "tabs");
    return nullptr;
  }
  Parser parser{text, table->name, why, size, {}, {}};
  if (!parser.parse()) return nullptr;
  if (parser.records.empty()) {
    innerZv_why(why, size, "The table '%s' is empty: it needs a header row", name);
    return nullptr;
  }
  table->header = std::move(parser.records[0]);
  const size_t columns = table->header.size();
  for (size_t r = 1; r < parser.records.size(); r++) {
    std::vector<std::string> &row = parser.records[r];
    if (row.size() != columns) {
      innerZv_why(why, size, "Line %d of the table '%s' has %zu %s; its header has %zu", parser.lines[r], name,
                  row.size(), plural(static_cast<long>(row.size()), "field", "fields"), columns);
      return nullptr;
    }
    for (std::string &cell : row) table->cells.push_back(std::move(cell));
    table->lines.push_back(parser.lines[r]);
  }
  if (table->lines.size() > static_cast<size_t>(INT_MAX / 2) || columns > static_cast<size_t>(INT_MAX / 2)) {
    innerZv_why(why, size, "The table '%s' is too large", name);
    return nullptr;
  }
  return table.release();
}

// Reads a number whose grammar has been checked with the C locale's decimal
// point, whatever locale the program has set.
double c_strtod(const std::string &number) {
  static const locale_t c_locale = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(nullptr));
  if (c_locale == static_cast<locale_t>(nullptr)) return strtod(number.c_str(), nullptr);
  return strtod_l(number.c_str(), nullptr, c_locale);
}

}  // namespace

void innerZv_why(char *why, int size, const char *fmt, ...) {
  if (why == nullptr || size <= 0) return;
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(why, static_cast<size_t>(size), fmt, ap);
  va_end(ap);
}

Zv_table *Zv_table_parse(const char *text, size_t length, const char *name, char *why, int size) {
  if (text == nullptr || name == nullptr) {
    innerZv_why(why, size, "No table to read");
    return nullptr;
  }
  try {
    return parse_table(std::string(text, length), name, why, size);
  } catch (const std::bad_alloc &) {
    innerZv_why(why, size, "Insufficient memory to read the table '%s'", name);
    return nullptr;
  }
}

Zv_table *Zv_table_read(const char *path, char *why, int size) {
  if (path == nullptr) {
    innerZv_why(why, size, "No table to read");
    return nullptr;
  }
  FILE *f = fopen(path, "rb");
  if (f == nullptr) {
    innerZv_why(why, size, "The table '%s' could not be opened (%s)", path, innerZv_reason(errno));
    return nullptr;
  }
  try {
    std::string text;
    char buffer[65536];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, got);
    const int error = ferror(f) ? errno : 0;
    fclose(f);
    f = nullptr;
    if (error != 0) {
      innerZv_why(why, size, "The table '%s' could not be read (%s)", path, innerZv_reason(error));
      return nullptr;
    }
    return parse_table(std::move(text), path, why, size);
  } catch (const std::bad_alloc &) {
    if (f != nullptr) fclose(f);
    innerZv_why(why, size, "Insufficient memory to read the table '%s'", path);
    return nullptr;
  }
}

void Zv_table_free(Zv_table *table) { delete table; }

const char *Zv_table_name(const Zv_table *table) { return table->name.c_str(); }

int Zv_table_rows(const Zv_table *table) { return static_cast<int>(table->lines.size()); }

int Zv_table_columns(const Zv_table *table) { return static_cast<int>(table->header.size()); }

const char *Zv_table_header(const Zv_table *table, int column) {
  if (column < 0 || column >= Zv_table_columns(table)) return nullptr;
  return table->header[static_cast<size_t>(column)].c_str();
}

const char *Zv_table_cell(const Zv_table *table, int row, int column) {
  if (row < 0 || row >= Zv_table_rows(table) || column < 0 || column >= Zv_table_columns(table)) return nullptr;
  return table->cells[static_cast<size_t>(row) * table->header.size() + static_cast<size_t>(column)].c_str();
}

int Zv_table_line(const Zv_table *table, int row) {
  if (row < 0 || row >= Zv_table_rows(table)) return -1;
  return table->lines[static_cast<size_t>(row)];
}

int Zv_table_find(const Zv_table *table, const char *name, char *why, int size) {
  int found = -1;
  const int columns = Zv_table_columns(table);
  for (int c = 0; c < columns; c++) {
    if (table->header[static_cast<size_t>(c)] != name) continue;
    if (found >= 0) {
      innerZv_why(why, size, "The table '%s' has two columns named '%s'", table->name.c_str(), name);
      return -1;
    }
    found = c;
  }
  if (found >= 0) return found;
  // The message lists the columns there are, as far as it has room.
  std::string list;
  for (int c = 0; c < columns && list.size() < 400; c++) list += (c ? ", '" : "'") + table->header[c] + "'";
  innerZv_why(why, size, "The table '%s' has no column '%s' (its columns: %s)", table->name.c_str(), name,
              list.c_str());
  return -1;
}

int Zv_read_decimal(const char *text, double *value) {
  // Optional sign, digits with at most one point (at least one digit), an
  // optional exponent; blanks around it.
  const char *p = text;
  while (is_blank(*p)) p++;
  const char *start = p;
  if (*p == '+' || *p == '-') p++;
  int digits = 0;
  while (*p >= '0' && *p <= '9') p++, digits++;
  if (*p == '.') {
    p++;
    while (*p >= '0' && *p <= '9') p++, digits++;
  }
  if (digits == 0) return 0;
  if (*p == 'e' || *p == 'E') {
    const char *exponent = p + 1;
    if (*exponent == '+' || *exponent == '-') exponent++;
    if (!(*exponent >= '0' && *exponent <= '9')) return 0;
    p = exponent;
    while (*p >= '0' && *p <= '9') p++;
  }
  const char *end = p;
  while (is_blank(*p)) p++;
  if (*p != '\0') return 0;
  // The grammar has been checked: strtod in the C locale reads exactly it.
  double v = c_strtod(std::string(start, end));
  if (!std::isfinite(v)) return 0;  // beyond the doubles
  *value = v;
  return 1;
}

int Zv_table_number(const Zv_table *table, int row, int column, double *value, char *why, int size) {
  const char *cell = Zv_table_cell(table, row, column);
  if (cell == nullptr) {
    innerZv_why(why, size, "The table '%s' has no cell at row %d, column %d", table->name.c_str(), row + 1, column + 1);
    return -1;
  }
  if (Zv_read_decimal(cell, value)) return 0;
  innerZv_why(why, size, "The value of '%s' on line %d of the table '%s' is not a decimal number: '%s'",
              table->header[static_cast<size_t>(column)].c_str(), table->lines[static_cast<size_t>(row)],
              table->name.c_str(), cell);
  return -1;
}
