// CSV tables: fields, quotes, line ends and the lines that messages name;
// decimal numbers.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "support.h"

namespace {

using Rows = std::vector<std::vector<std::string>>;

// Every table gets the name "t.csv", which each message quotes. The length is passed explicitly,
// so the text is taken by its size and not up to a terminator.
Zv_table *parse(const std::string &text, std::string *why = nullptr) {
  char reason[1024] = "";
  Zv_table *t = Zv_table_parse(text.data(), text.size(), "t.csv", reason, sizeof reason);
  if (why != nullptr) *why = reason;
  return t;
}

// Only data rows are collected; the header is read through Zv_table_header. Each row has exactly
// the header's column count, because the parser refuses rows with any other count.
Rows rows_of(const Zv_table *t) {
  Rows rows;
  for (int r = 0; r < Zv_table_rows(t); r++) {
    std::vector<std::string> row;
    for (int c = 0; c < Zv_table_columns(t); c++) row.push_back(Zv_table_cell(t, r, c));
    rows.push_back(row);
  }
  return rows;
}

TEST(TableReading, FieldsQuotesAndLineEndsGiveTheCellsAndTheLinesWhereRowsStart) {
  struct Case {
    const char *name;
    std::string text;
    std::vector<std::string> header;
    Rows rows;
    std::vector<int> lines;
  } cases[] = {
      {"LF ends", "a,b\n1,2\n3,4\n", {"a", "b"}, {{"1", "2"}, {"3", "4"}}, {2, 3}},
      {"CRLF ends and blank lines", "a,b\r\n\r\n1,2\r\n\r\n\r\n3,4\r\n", {"a", "b"}, {{"1", "2"}, {"3", "4"}}, {3, 6}},
      {"CR ends", "a,b\r1,2\r\r3,4", {"a", "b"}, {{"1", "2"}, {"3", "4"}}, {2, 4}},
      {"no end after the last row", "a,b\n1,2", {"a", "b"}, {{"1", "2"}}, {2}},
      {"byte-order mark",
       "\xEF\xBB\xBF"
       "a,b\n1,2\n",
       {"a", "b"},
       {{"1", "2"}},
       {2}},
      {"blanks around unquoted fields go, quoted ones stay", " a , b \n 1 ,\" 2 \"\n", {"a", "b"}, {{"1", " 2 "}}, {2}},
      {"quoted commas and doubled quotes",
       "name,x\n\"Smith, \"\"J\"\"\",1\n",
       {"name", "x"},
       {{"Smith, \"J\"", "1"}},
       {2}},
      // A quoted field holding line breaks of each kind: each counts once.
      {"CRLF inside quotes",
       "name,x\r\n\"one\r\ntwo\r\nthree\",1\r\nz,2\r\n",
       {"name", "x"},
       {{"one\r\ntwo\r\nthree", "1"}, {"z", "2"}},
       {2, 5}},
      {"CR inside quotes", "name,x\r\"one\rtwo\",1\rz,2\r", {"name", "x"}, {{"one\rtwo", "1"}, {"z", "2"}}, {2, 4}},
      {"LF inside quotes", "name,x\n\"one\ntwo\",1\nz,2\n", {"name", "x"}, {{"one\ntwo", "1"}, {"z", "2"}}, {2, 4}},
      {"empty fields", "a,b,c\n,,\n\"\",x,\n", {"a", "b", "c"}, {{"", "", ""}, {"", "x", ""}}, {2, 3}},
      {"blanks after a closing quote", "a,b\n\"1\"  ,2\n", {"a", "b"}, {{"1", "2"}}, {2}},
      {"header only", "a,b\n", {"a", "b"}, {}, {}},
      {"one column", "a\n1\n2\n", {"a"}, {{"1"}, {"2"}}, {2, 3}},
  };
  for (const Case &c : cases) {
    std::string why;
    Zv_table *t = parse(c.text, &why);
    ASSERT_NE(t, nullptr) << c.name << ": " << why;
    std::vector<std::string> header;
    // The byte-order mark case expects "a" here, so the mark is not part of the first header name.
    for (int col = 0; col < Zv_table_columns(t); col++) header.push_back(Zv_table_header(t, col));
    EXPECT_EQ(header, c.header) << c.name;
    EXPECT_EQ(rows_of(t), c.rows) << c.name;
    std::vector<int> lines;
    for (int r = 0; r < Zv_table_rows(t); r++) lines.push_back(Zv_table_line(t, r));
    EXPECT_EQ(lines, c.lines) << c.name;
    EXPECT_STREQ(Zv_table_name(t), "t.csv") << c.name;
    Zv_table_free(t);
  }
}

// Each message names the line where the fault is, counted from 1 with LF, CR
// and CRLF each ending one line, inside quoted fields too.
TEST(TableReading, EveryRefusalSaysWhyAndNamesTheRightLine) {
  struct Case {
    const char *name;
    std::string text;
    std::string message;
  } cases[] = {
      {"too few fields after CRLF rows, blank lines and a quoted line break",
       "a,b,c\r\n1,2,3\r\n\r\n\"x\r\ny\",2,3\r\n\r\n4,5\r\n",
       "Line 7 of the table 't.csv' has 2 fields; its header has 3"},
      {"one field where the header has three", "a,b,c\n1,2,3\n4\n",
       "Line 3 of the table 't.csv' has 1 field; its header has 3"},
      {"too many fields in a CR file", "a,b\r1,2\r\"p\rq\",2,3\r",
       "Line 3 of the table 't.csv' has 3 fields; its header has 2"},
      {"text after a quoted field on a later CRLF line", "a,b\r\n1,2\r\n\"3\"x,4\r\n",
       "Line 3 of the table 't.csv' has text after a quoted field"},
      {"text after a quoted field that spans lines", "a,b\r\n\"1\r\n2\"x,4\r\n",
       "Line 3 of the table 't.csv' has text after a quoted field"},
      {"a quote left open", "a,b\r\n1,2\r\n\r\n\"3,4\r\n5,6\r\n",
       "The table 't.csv' ends inside a quoted field that starts on line 4"},
      {"separated by semicolons", "a;b;c\n1;2;3\n", "The table 't.csv' is separated by ';', not ','"},
      {"separated by semicolons, quoted", "\"a\";\"b\"\r\n\"1\";\"2\"\r\n",
       "The table 't.csv' is separated by ';', not ','"},
      {"separated by semicolons after a blank line", "\n\na;b\n1;2\n",
       "The table 't.csv' is separated by ';', not ','"},
      {"separated by tabs", "a\tb\tc\n1\t2\t3\n", "The table 't.csv' is separated by tabs, not ','"},
      {"nothing", "", "The table 't.csv' is empty: it needs a header row"},
      {"blank lines only", "\r\n\r\n  \n", "The table 't.csv' is empty: it needs a header row"},
  };
  for (const Case &c : cases) {
    std::string why;
    Zv_table *t = parse(c.text, &why);
    EXPECT_EQ(t, nullptr) << c.name;
    EXPECT_EQ(why, c.message) << c.name;
    // Freeing happens even when the result is null, so Zv_table_free must accept null.
    Zv_table_free(t);
  }
}

TEST(TableReading, CommasInTheHeaderMakeSemicolonsPlainText) {
  // The header is separated by commas, so the semicolon in "x;y" stays inside the cell.
  Zv_table *t = parse("a,b\nx;y,2\n");
  ASSERT_NE(t, nullptr);
  EXPECT_STREQ(Zv_table_cell(t, 0, 0), "x;y");
  Zv_table_free(t);
}

TEST(TableReading, FilesAreReadAndTheirFaultsNamed) {
  vt::TempDir dir;
  vt::write_file(dir.file("t.csv"), "a,b\r\n1,2\r\n");
  char why[1024] = "";
  Zv_table *t = Zv_table_read(dir.file("t.csv").c_str(), why, sizeof why);
  ASSERT_NE(t, nullptr) << why;
  EXPECT_EQ(rows_of(t), Rows({{"1", "2"}}));
  // A table that is read from a file takes the path it was given as its name.
  EXPECT_EQ(Zv_table_name(t), dir.file("t.csv"));
  Zv_table_free(t);

  struct Case {
    const char *name;
    std::string path;
    std::string message;
  } cases[] = {
      {"missing", dir.file("absent.csv"),
       "The table '" + dir.file("absent.csv") + "' could not be opened (No such file or directory)"},
      {"a folder", dir.path(), "The table '" + dir.path() + "' could not be read (Is a directory)"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(Zv_table_read(c.path.c_str(), why, sizeof why), nullptr) << c.name;
    EXPECT_EQ(std::string(why), c.message) << c.name;
  }
  // No room for the reason is no fault.
  EXPECT_EQ(Zv_table_read(dir.file("absent.csv").c_str(), nullptr, 0), nullptr);
}

TEST(TableColumns, FoundByExactNameOnceOrRefusedWithTheColumnsThereAre) {
  Zv_table *t = parse("study,effect,Effect,x,x\n1,2,3,4,5\n");
  ASSERT_NE(t, nullptr);
  char why[1024] = "";
  // The search is exact and case-sensitive, so "effect" is column 1 and "Effect" is column 2.
  EXPECT_EQ(Zv_table_find(t, "effect", why, sizeof why), 1);
  EXPECT_EQ(Zv_table_find(t, "Effect", why, sizeof why), 2);
  EXPECT_EQ(Zv_table_find(t, "variance", why, sizeof why), -1);
  EXPECT_STREQ(why, "The table 't.csv' has no column 'variance' (its columns: 'study', 'effect', 'Effect', 'x', 'x')");
  // A name that matches two columns is refused as well, with its own message.
  EXPECT_EQ(Zv_table_find(t, "x", why, sizeof why), -1);
  EXPECT_STREQ(why, "The table 't.csv' has two columns named 'x'");
  // Out of range: null and -1.
  EXPECT_EQ(Zv_table_cell(t, 1, 0), nullptr);
  EXPECT_EQ(Zv_table_cell(t, 0, 5), nullptr);
  EXPECT_EQ(Zv_table_cell(t, -1, 0), nullptr);
  EXPECT_EQ(Zv_table_header(t, 5), nullptr);
  EXPECT_EQ(Zv_table_line(t, 1), -1);
  Zv_table_free(t);
}

TEST(DecimalNumbers, OnlyTheDecimalFormIsANumber) {
  struct Accepted {
    const char *text;
    double value;
  } accepted[] = {{"30", 30.0},    {"-1.5", -1.5},
                  {"+2", 2.0},     {".5", 0.5},
                  {"5.", 5.0},     {"1e3", 1000.0},
                  {"2E-3", 0.002}, {"  7\t", 7.0},
                  {"-0", -0.0},    {"0.1", 0.1},
                  {"1e+2", 100.0}, {"00012", 12.0},
                  {"1e-400", 0.0}, {"123456789012345678", 123456789012345678.0}};
  for (const Accepted &a : accepted) {
    double value = -99.0;
    EXPECT_EQ(Zv_read_decimal(a.text, &value), 1) << "'" << a.text << "'";
    EXPECT_EQ(value, a.value) << "'" << a.text << "'";
    // signbit is checked because -0.0 compares equal to 0.0, and "-0" must keep its sign.
    EXPECT_EQ(std::signbit(value), std::signbit(a.value)) << "'" << a.text << "'";
  }
  // Values that overflow, such as "1e999", are refused, while "1e-400" underflows to 0 and is
  // accepted. Blanks around a number are allowed, but blanks inside one, as in "1 2", are not.
  const char *refused[] = {"0x1E",  "0X1e",         "inf", "-inf", "Infinity", "nan",   "NaN", "NA",
                           "1e999", "-1e999",       "",    " ",    "1,5",      "1.2.3", "e5",  "1e",
                           "1e+",   "--1",          "+",   ".",    "30 years", "1_000", "0b1", "1d3",
                           "1.5f",  "\xEF\xBC\x93", "1 2", "- 1"};
  for (const char *text : refused) {
    double value = -99.0;
    EXPECT_EQ(Zv_read_decimal(text, &value), 0) << "'" << text << "'";
    // A refused text leaves the target untouched, so -99 is still there.
    EXPECT_EQ(value, -99.0) << "'" << text << "' leaves the value alone";
  }
}

TEST(DecimalNumbers, CellsAreReadOrRefusedNamingColumnLineAndText) {
  Zv_table *t = parse("age,dose\r\n30,0x1E\r\n\r\n4.5e1,inf\r\n");
  ASSERT_NE(t, nullptr);
  char why[1024] = "";
  double value = 0.0;
  // The arguments are row and then column, and 0 means the cell was read.
  EXPECT_EQ(Zv_table_number(t, 0, 0, &value, why, sizeof why), 0);
  EXPECT_EQ(value, 30.0);
  EXPECT_EQ(Zv_table_number(t, 1, 0, &value, why, sizeof why), 0);
  // The second data row holds "4.5e1", which is 45.
  EXPECT_EQ(value, 45.0);
  EXPECT_EQ(Zv_table_number(t, 0, 1, &value, why, sizeof why), -1);
  // Refusal returns -1, and the message names the column header, the line the row starts on, and
  // the raw cell text.
  EXPECT_STREQ(why, "The value of 'dose' on line 2 of the table 't.csv' is not a decimal number: '0x1E'");
  EXPECT_EQ(Zv_table_number(t, 1, 1, &value, why, sizeof why), -1);
  EXPECT_STREQ(why, "The value of 'dose' on line 4 of the table 't.csv' is not a decimal number: 'inf'");
  Zv_table_free(t);
}

}  // namespace
