// The CSV table reader and the study list built on it. Input: the table's
// bytes. A table that is read must be whole: every row as wide as the header,
// rows starting on increasing lines, and every decimal number read as the C
// library reads it; the study list of its columns other than effect and
// variance (a few) is built or refused with a reason.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "harness.h"
#include "vovId.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  auto body = [&] {
    char why[1024] = "";
    Zv_table *t = Zv_table_parse(reinterpret_cast<const char *>(data), size, "fuzz.csv", why, sizeof why);
    if (t == nullptr) {
      if (why[0] == '\0') abort();  // a refusal always says why
      return;
    }
    const int rows = Zv_table_rows(t), columns = Zv_table_columns(t);
    if (columns < 1) abort();
    int line = 1;
    for (int r = 0; r < rows; r++) {
      if (Zv_table_line(t, r) <= line) abort();
      line = Zv_table_line(t, r);
      for (int c = 0; c < columns; c++) {
        const char *cell = Zv_table_cell(t, r, c);
        if (cell == nullptr) abort();
        double value = 0.0;
        if (Zv_table_number(t, r, c, &value, why, sizeof why) == 0) {
          if (!std::isfinite(value)) abort();
          if (strtod(cell, nullptr) != value) abort();  // the C locale is the fuzzer's
        }
      }
    }
    if (Zv_table_cell(t, rows, 0) != nullptr || Zv_table_header(t, columns) != nullptr) abort();
    std::vector<const char *> moderators;
    for (int c = 0; c < columns && moderators.size() < 4; c++) {
      const char *name = Zv_table_header(t, c);
      if (strcmp(name, "effect") != 0 && strcmp(name, "variance") != 0) moderators.push_back(name);
    }
    if (rows <= 500) {
      Zv_studies_options options;
      options.moderators = moderators.data();
      options.moderator_count = static_cast<int>(moderators.size());
      Zv_studies *s = Zv_studies_from_table(t, &options, why, sizeof why);
      if (s == nullptr && why[0] == '\0') abort();
      if (s != nullptr && (Zv_studies_count(s) + Zv_studies_left_out(s) != rows ||
                           Zv_studies_columns(s) != 1 + options.moderator_count))
        abort();
      Zv_studies_free(s);
    }
    Zv_table_free(t);
  };
  vf::run(body);
  return 0;
}
