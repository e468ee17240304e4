// Memory module: string vectors, text tables and memory helpers.
#include <gtest/gtest.h>

#include <malloc.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support.h"

namespace {

// ---------------------------------------------------------------------------
// String vectors, text tables and memory helpers
// ---------------------------------------------------------------------------

const char kClosing[] = ".\nThe program will close as this problem could cause fatal errors.\n";

// Builds the exact text a fatal error prints: two newlines, "WARNING: ", the message, then
// kClosing, which starts with the period. For example, fatal("ID 'id_7%' not found") gives
// "\n\nWARNING: ID 'id_7%' not found.\nThe program will close…".
std::string fatal(const std::string &message) { return "\n\nWARNING: " + message + kClosing; }

}  // namespace

// Present only under a sanitizer, whose allocator replaces the platform's.
extern "C" size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));

namespace {

// Bytes currently handed out by the allocator: the sanitizer's count where
// it replaces the allocator, else the platform allocator's own statistics.
size_t bytes_in_use() {
  // The weak declaration leaves this address null unless a sanitizer runtime defines the function,
  // so testing it first keeps the call from going through a null pointer.
  if (__sanitizer_get_current_allocated_bytes != nullptr) return __sanitizer_get_current_allocated_bytes();
  // glibc's mallinfo2 reports in uordblks the bytes in blocks now allocated from the platform
  // heap.
  return mallinfo2().uordblks;
}

// Whether the allocator's own statistics see heap blocks (not so under a
// memory checker that replaces the allocator).
bool heap_is_counted() {
  // Probes with one 100,000-byte block. The volatile pointer and the write keep the block from
  // being optimised away. The statistics count the heap only if usage rises by at least that much.
  size_t before = bytes_in_use();
  char *volatile probe = static_cast<char *>(malloc(100000));
  probe[0] = 1;
  bool counted = bytes_in_use() >= before + 100000;
  free(probe);
  return counted;
}

// A table as heap strings: the two counts, then the cells row after row.
std::vector<char *> make_table(const std::vector<std::string> &texts) {
  // Each text is duplicated with strdup, so every pointer is a heap block that free_all or
  // Zv_free_table may release.
  std::vector<char *> t;
  for (const std::string &s : texts) t.push_back(strdup(s.c_str()));
  return t;
}

// A small table: 2 rows, 3 columns, rows named a and b.
std::vector<char *> example_table() { return make_table({"2", "3", "a", "1", "2", "b", "3", "4"}); }

// Clearing after freeing keeps the vector from holding pointers to released blocks.
void free_all(std::vector<char *> &v) {
  for (char *p : v) free(p);
  v.clear();
}

// The layout is t[0]="2", t[1]="3", row 0 is "a","1","2" and row 1 is "b","3","4". TABLE(t,1,2)
// reads index 2 + 1×3 + 2 = 7, which is "4". TABLE(t,0,1) reads index 3. Row names are matched
// against column 0 of each row.
TEST(TextTable, CountsCellsAndRowNamesOfASmallTable) {
  std::vector<char *> t = example_table();
  EXPECT_EQ(Zv_table_nrow(t.data()), 2);
  EXPECT_EQ(Zv_table_ncol(t.data()), 3);
  EXPECT_STREQ(TABLE(t.data(), 1, 2), "4");
  EXPECT_EQ(TABLE(t.data(), 0, 1), t[3]) << "the stored pointer, not a copy";
  EXPECT_EQ(Zv_get_table_row_pos(t.data(), "b"), 1);
  EXPECT_EQ(Zv_get_table_row_pos(t.data(), "a"), 0);
  EXPECT_EQ(Zv_get_table_row_pos(t.data(), "c"), -1);
  EXPECT_EQ(Zv_get_table_row_pos_or_die(t.data(), "b"), 1);
  free_all(t);
}

// Two null count pointers read as zero rows and zero columns, so a search finds nothing and
// freeing has no cells to reach.
TEST(TextTable, MissingCountTextsCountAsZero) {
  char *t[2] = {nullptr, nullptr};
  EXPECT_EQ(Zv_table_nrow(t), 0);
  EXPECT_EQ(Zv_table_ncol(t), 0);
  EXPECT_EQ(Zv_get_table_row_pos(t, "a"), -1);
  Zv_free_table(t);  // position 0 is null: left alone
}

// Pointing t[0] at "1" shrinks the table to one row, so "b" in row 1 drops out of the search. The
// heap "2" is put back before free_all, so free never sees the stack array.
TEST(TextTable, CountsAreReadAfreshAtEveryUse) {
  std::vector<char *> t = example_table();
  char one[] = "1";
  char *two = t[0];
  t[0] = one;
  EXPECT_EQ(Zv_table_nrow(t.data()), 1);
  EXPECT_EQ(Zv_get_table_row_pos(t.data(), "b"), -1);
  t[0] = two;
  EXPECT_EQ(Zv_get_table_row_pos(t.data(), "b"), 1);
  free_all(t);
}

// Cell (1,1) sits at index 2 + 1×3 + 1 = 6. The original heap string is restored so that free_all
// releases it and never frees the stack text.
TEST(TextTable, SetStoresThePointerInItsCell) {
  std::vector<char *> t = example_table();
  char text[] = "new";
  char *old = t[2 + 1 * 3 + 1];
  Zv_table_set(t.data(), 1, 1, text);
  EXPECT_EQ(TABLE(t.data(), 1, 1), text);
  EXPECT_EQ(t[6], text);
  t[6] = old;
  free_all(t);
}

// Every body ends the process through the fatal path, so each runs in a child. The child must exit
// with status 1 and print exactly fatal(message). When row and column are both out of range (5,
// 9), the row is reported. Zv_table_set's messages carry no number.
TEST(TextTable, OutOfRangeCellsAreFatalWithTheirMessages) {
  struct Case {
    const char *name;
    void (*body)();
    const char *message;
  };
  // In "rows without columns", the table {"1","0"} has one row and no columns. Reading a row name
  // looks at column 0, which is already out of range.
  const Case cases[] = {
      {"row 2 of 2", [] { std::vector<char *> t = example_table(); TABLE(t.data(), 2, 0); },
       "Table does not have this row 2"},
      {"row -1", [] { std::vector<char *> t = example_table(); TABLE(t.data(), -1, 0); },
       "Table does not have this row -1"},
      {"column -1", [] { std::vector<char *> t = example_table(); TABLE(t.data(), 0, -1); },
       "Table does not have this column -1"},
      {"column 3 of 3", [] { std::vector<char *> t = example_table(); TABLE(t.data(), 1, 3); },
       "Table does not have this column 3"},
      {"row before column", [] { std::vector<char *> t = example_table(); TABLE(t.data(), 5, 9); },
       "Table does not have this row 5"},
      {"set row", [] { std::vector<char *> t = example_table(); Zv_table_set(t.data(), 2, 0, nullptr); },
       "Table does not have this row"},
      {"set column", [] { std::vector<char *> t = example_table(); Zv_table_set(t.data(), 0, 3, nullptr); },
       "Table does not have this column"},
      {"row name missing",
       [] { std::vector<char *> t = example_table(); Zv_get_table_row_pos_or_die(t.data(), "c"); },
       "Row 'c' not found in the table."},
      {"rows without columns",
       [] { std::vector<char *> t = make_table({"1", "0"}); Zv_get_table_row_pos(t.data(), "x"); },
       "Table does not have this column 0"},
  };
  for (const Case &c : cases) {
    vt::Child child = vt::run_in_child(c.body);
    EXPECT_TRUE(child.exited) << c.name;
    EXPECT_EQ(child.status, 1) << c.name;
    EXPECT_EQ(child.out, fatal(c.message)) << c.name;
  }
}

// Zv_free_table releases the count strings and every cell. The array of pointers stays with the
// std::vector, which frees its own storage.
TEST(TextTable, FreeTableReleasesEveryStringButNotTheArray) {
  if (!heap_is_counted()) GTEST_SKIP() << "allocator statistics unavailable";
  // Large blocks make the released bytes stand out from allocator noise, the
  // two count strings included: each holds its count, its end, and then room
  // of a size of its own (30,000 and 40,000 bytes), so a table whose count
  // strings were kept would show which one.
  std::vector<std::string> texts;
  for (int k = 0; k < 6; ++k) texts.push_back(std::string(20000, static_cast<char>('a' + k)));
  // calloc zeroes each block, so one digit followed by a zero byte makes the counts read "2" and
  // "3" while the blocks stay 30,000 and 40,000 bytes.
  std::vector<char *> t = {static_cast<char *>(calloc(30000, 1)), static_cast<char *>(calloc(40000, 1))};
  t[0][0] = '2';
  t[1][0] = '3';
  for (const std::string &text : texts) t.push_back(strdup(text.c_str()));
  ASSERT_EQ(Zv_table_nrow(t.data()), 2);
  ASSERT_EQ(Zv_table_ncol(t.data()), 3);
  size_t before = bytes_in_use();
  Zv_free_table(t.data());
  size_t after = bytes_in_use();
  // Each strdup of a 20,000-character text takes 20,001 bytes, so 30000 + 40000 + 6×20001 =
  // 190,006 bytes. The 4096 bytes of slack above that allow for allocator bookkeeping.
  const size_t released = 30000u + 40000u + 6u * 20001u;
  EXPECT_GE(before - after, released);
  EXPECT_LT(before - after, released + 4096u);
}

// Each case has at least one negative count. The six cells point into a static array, and freeing
// any of them aborts the child. "done" therefore appears only if the two count strings alone were
// freed.
TEST(TextTable, FreeTableWithNegativeCountsReleasesOnlyTheCountStrings) {
  // Cells that a malformed table does not have stand where a loop over
  // 2 + nrow × ncol strings would reach; freeing one would abort the child.
  struct Case {
    const char *name, *nrow, *ncol;
  };
  const Case cases[] = {{"both negative", "-2", "-3"}, {"rows negative", "-2", "3"}, {"columns negative", "2", "-3"}};
  for (const Case &c : cases) {
    vt::Child child = vt::run_in_child([&] {
      static char not_heap[] = "cell";
      char *t[8];
      t[0] = strdup(c.nrow);
      t[1] = strdup(c.ncol);
      for (int k = 2; k < 8; ++k) t[k] = not_heap;
      Zv_free_table(t);
      printf("done");
    });
    EXPECT_TRUE(child.exited) << c.name << ": signal " << child.signal;
    EXPECT_EQ(child.out, "done") << c.name;
  }
}

// The "%s" argument "a%d" is inserted as plain text, not read again as a format. A text of 49,999
// characters still comes back whole.
TEST(StringVector, MallocStringFormatsOnce) {
  char *s = Zv_malloc_string("%s-%d", "a%d", 5);
  EXPECT_STREQ(s, "a%d-5");
  free(s);
  char *empty = Zv_malloc_string("%s", "");
  EXPECT_STREQ(empty, "");
  free(empty);
  std::string longest(49999, 'x');
  char *big = Zv_malloc_string("%s", longest.c_str());
  EXPECT_EQ(std::string(big), longest);
  free(big);
}

// One character more than the longest accepted text, 50,000, ends the process with a warning that
// it does not fit.
TEST(StringVector, MallocStringRefusesATextBeyondItsBuffer) {
  vt::Child c = vt::run_in_child([] {
    std::string text(50000, 'x');
    Zv_malloc_string("%s", text.c_str());
  });
  EXPECT_EQ(c.status, 1);
  EXPECT_EQ(c.out.rfind("\n\nWARNING: ", 0), 0u) << c.out;
  EXPECT_NE(c.out.find("does not fit"), std::string::npos) << c.out;
}

// "%s%n" comes back unchanged, so the texts are copied and not used as formats. Counts of 0 and -2
// write nothing into the vector.
TEST(StringVector, MallocVsStringCopiesTextsLiterally) {
  char *v[3] = {nullptr, nullptr, nullptr};
  char a[] = "50%", b[] = "%s%n", c[] = "";
  Zv_malloc_vs_string(v, 3, a, b, c);
  EXPECT_STREQ(v[0], "50%");
  EXPECT_STREQ(v[1], "%s%n");
  EXPECT_STREQ(v[2], "");
  EXPECT_NE(v[0], a) << "a copy, not the pointer";
  Zv_free_vs_string(3, v);
  char *untouched[1] = {nullptr};
  Zv_malloc_vs_string(untouched, 0, a);
  Zv_malloc_vs_string(untouched, -2, a);
  EXPECT_EQ(untouched[0], nullptr);
}

// Inserting at 1 into three items moves q and r up one slot into the room for a fourth. Removing
// at 1 shifts them back down and releases the inserted copy, so only three strings remain to free
// before the array itself.
TEST(StringVector, InsertThenRemoveShiftThePointers) {
  char **v = Zv_malloc_pchar(4);
  v[0] = Zv_malloc_string("p");
  v[1] = Zv_malloc_string("q");
  v[2] = Zv_malloc_string("r");
  char *p = v[0], *q = v[1], *r = v[2];
  char text[] = "100%";
  Zv_insert_string(3, v, 1, text);
  EXPECT_EQ(v[0], p);
  EXPECT_STREQ(v[1], "100%");
  EXPECT_NE(v[1], text);
  EXPECT_EQ(v[2], q);
  EXPECT_EQ(v[3], r);
  Zv_remove_string(4, v, 1);
  EXPECT_EQ(v[0], p);
  EXPECT_EQ(v[1], q);
  EXPECT_EQ(v[2], r);
  EXPECT_EQ(v[3], r) << "the last slot keeps its old pointer";
  Zv_free_vs_string(3, v);
  free(v);
}

// Indexes past the end (2, 7) append, and indexes at or before the start (0, -3) prepend. The
// guards at slots 3 to 5 must survive, proving nothing is written beyond count + 1.
TEST(StringVector, InsertAndRemoveStayInsideTheVector) {
  struct Case {
    const char *name;
    int index;
    std::vector<std::string> after;
  };
  const Case inserts[] = {
      {"at the end", 2, {"p", "q", "new"}},
      {"beyond the end", 7, {"p", "q", "new"}},
      {"before the start", -3, {"new", "p", "q"}},
      {"at the start", 0, {"new", "p", "q"}},
  };
  for (const Case &c : inserts) {
    // Guard pointers after the room for count + 1 catch a write beyond it.
    char *v[6] = {Zv_malloc_string("p"), Zv_malloc_string("q"), nullptr, nullptr, nullptr, nullptr};
    char guard[] = "guard";
    for (int k = 3; k < 6; ++k) v[k] = guard;
    char text[] = "new";
    Zv_insert_string(2, v, c.index, text);
    for (int k = 0; k < 3; ++k) EXPECT_STREQ(v[k], c.after[k].c_str()) << c.name << " " << k;
    for (int k = 3; k < 6; ++k) EXPECT_EQ(v[k], guard) << c.name;
    Zv_free_vs_string(3, v);
  }
  char *v[2] = {Zv_malloc_string("p"), Zv_malloc_string("q")};
  char *p = v[0], *q = v[1];
  // Removal indexes outside 0..count-1 leave every pointer where it was.
  Zv_remove_string(2, v, 2);
  Zv_remove_string(2, v, -1);
  EXPECT_EQ(v[0], p);
  EXPECT_EQ(v[1], q);
  Zv_remove_string(2, v, 1);  // the last one: freed, nothing moves
  EXPECT_EQ(v[0], p);
  Zv_free_vs_string(1, v);
}

// Zv_get_string_pos formats the search text and then compares whole strings within the first count
// items: "x%%y" becomes "x%y" and matches index 1 before its duplicate at 3. Zv_get_substring_pos
// compares only the first n characters. With n=6, "abcdef" differs from "abc", so index 2 matches.
// With n=2, "x%" differs from "xy".
TEST(StringVector, SearchesFindTheFirstMatch) {
  char a[] = "abcdef", b[] = "x%y", c[] = "abc", d[] = "x%y";
  char *v[] = {a, b, c, d};
  struct Case {
    const char *name;
    int got;
    int expected;
  };
  const Case cases[] = {
      {"exact match", Zv_get_string_pos(4, v, "%s", "abc"), 2},
      {"duplicate found at its first position", Zv_get_string_pos(4, v, "x%%y"), 1},
      {"formatted search text", Zv_get_string_pos(4, v, "ab%c", 'c'), 2},
      {"not found", Zv_get_string_pos(4, v, "ab"), -1},
      {"count limits the search", Zv_get_string_pos(2, v, "abc"), -1},
      {"count of zero", Zv_get_string_pos(0, v, "abcdef"), -1},
      {"negative count", Zv_get_string_pos(-1, v, "abcdef"), -1},
      {"or_die found", Zv_get_string_pos_or_die(4, v, "%s", "abc"), 2},
      {"prefix of three", Zv_get_substring_pos(4, 3, v, "abc"), 0},
      {"six characters", Zv_get_substring_pos(4, 6, v, "abc"), 2},
      {"prefix of the text", Zv_get_substring_pos(4, 2, v, "xy"), -1},
      {"prefix x", Zv_get_substring_pos(4, 1, v, "x"), 1},
      {"substring not found", Zv_get_substring_pos(4, 3, v, "zzz"), -1},
  };
  for (const Case &k : cases) EXPECT_EQ(k.got, k.expected) << k.name;
}

// The id is reported after formatting: "id_%d%%" with 7 becomes "id_7%".
TEST(StringVector, MissingIdIsFatalWithTheFormattedText) {
  vt::Child c = vt::run_in_child([] {
    char a[] = "a";
    char *v[] = {a};
    Zv_get_string_pos_or_die(1, v, "id_%d%%", 7);
  });
  EXPECT_EQ(c.status, 1);
  EXPECT_EQ(c.out, fatal("ID 'id_7%' not found"));
}

// Each search formats its text before looking at the vector. A count of 0 with a null vector
// therefore reaches only the formatting, which must stop the process with "does not fit". In the
// substring case the "!" makes 49,999 characters into 50,000.
TEST(StringVector, SearchTextBeyondItsBufferIsFatalNotAnOverrun) {
  struct Case {
    const char *name;
    void (*body)();
  };
  const Case cases[] = {
      {"string search",
       [] {
         std::string t(60000, 'y');
         Zv_get_string_pos(0, nullptr, "%s", t.c_str());
       }},
      {"string search or die",
       [] {
         std::string t(50000, 'y');
         Zv_get_string_pos_or_die(0, nullptr, "%s", t.c_str());
       }},
      {"substring search",
       [] {
         std::string t(49999, 'y');
         Zv_get_substring_pos(0, 3, nullptr, "%s!", t.c_str());
       }},
  };
  for (const Case &k : cases) {
    vt::Child c = vt::run_in_child(k.body);
    EXPECT_EQ(c.status, 1) << k.name;
    EXPECT_NE(c.out.find("does not fit"), std::string::npos) << k.name << ": " << c.out;
  }
}

// The free lists stop at the first null argument, so the trailing typed null is required. With
// 4-byte floats and ints, five blocks of 10,000 values add at least 200,000 bytes.
TEST(MemoryHelpers, FreeListsReleaseEveryBlockUpToTheNull) {
  if (!heap_is_counted()) GTEST_SKIP() << "allocator statistics unavailable";
  size_t before = bytes_in_use();
  float *a = Zv_malloc_float(10000), *b = Zv_malloc_float(10000);
  int *c = Zv_malloc_int(10000), *d = Zv_malloc_int(10000), *e = Zv_malloc_int(10000);
  EXPECT_GE(bytes_in_use() - before, 5u * 40000u);
  Zv_free_floats(a, b, static_cast<float *>(nullptr));
  Zv_free_ints(c, d, e, static_cast<int *>(nullptr));
  // The conditional keeps the unsigned difference from wrapping when usage falls below its
  // starting level.
  EXPECT_LT(bytes_in_use() > before ? bytes_in_use() - before : 0u, 4096u);
  // A list holding only the null releases nothing.
  Zv_free_floats(static_cast<float *>(nullptr));
  Zv_free_ints(static_cast<int *>(nullptr));
}

// Each of the three zeroed blocks of 20,000 floats is 80,000 bytes. Counts of 0 and -1 must leave
// the released entries alone.
TEST(MemoryHelpers, FreeVectorsReleaseTheirBlocksNotTheArray) {
  if (!heap_is_counted()) GTEST_SKIP() << "allocator statistics unavailable";
  float **v = Zv_malloc_pfloat(3);
  for (int k = 0; k < 3; ++k) v[k] = Zv_calloc_float(20000);
  size_t with_blocks = bytes_in_use();
  Zv_free_vpv_float(3, v);
  EXPECT_GE(with_blocks - bytes_in_use(), 3u * 80000u);
  Zv_free_vpv_float(0, v);
  Zv_free_vpv_float(-1, v);
  free(v);  // the array itself is still the caller's: freeing it again would abort
}

// Clearing sets every byte to zero, so -1.0f becomes +0.0 rather than -0.0. Values from index n
// onward are untouched, and counts of 0 and -4 change nothing.
TEST(MemoryHelpers, MemsetClearsExactlyNValues) {
  float f[4] = {-1.0f, 2.0f, 3.0f, 4.0f};
  Zv_memset_float(f, 3);
  EXPECT_EQ(std::signbit(f[0]), false) << "all bytes zero: +0.0";
  EXPECT_EQ(f[0], 0.0f);
  EXPECT_EQ(f[2], 0.0f);
  EXPECT_EQ(f[3], 4.0f);
  short s[3] = {5, -6, 7};
  Zv_memset_short(s, 2);
  EXPECT_EQ(s[0], 0);
  EXPECT_EQ(s[1], 0);
  EXPECT_EQ(s[2], 7);
  Zv_memset_float(f + 3, 0);
  Zv_memset_short(s + 2, -4);
  EXPECT_EQ(f[3], 4.0f);
  EXPECT_EQ(s[2], 7);
}

// Swapping keeps exact bit patterns, so -0.0 keeps its sign and -32768 survives. Zv_swap_string
// exchanges the pointers and leaves the characters they point to unchanged.
TEST(MemoryHelpers, SwapsExchangeValuesAndPointers) {
  float fa = -0.0f, fb = 2.5f;
  Zv_swap_float(&fa, &fb);
  EXPECT_EQ(fa, 2.5f);
  EXPECT_TRUE(std::signbit(fb));
  int ia = 1, ib = -2;
  Zv_swap_int(&ia, &ib);
  EXPECT_EQ(ia, -2);
  EXPECT_EQ(ib, 1);
  short sa = 3, sb = -32768;
  Zv_swap_short(&sa, &sb);
  EXPECT_EQ(sa, -32768);
  EXPECT_EQ(sb, 3);
  char x[] = "x", y[] = "y";
  char *pa = x, *pb = y;
  Zv_swap_string(&pa, &pb);
  EXPECT_EQ(pa, y);
  EXPECT_EQ(pb, x);
  EXPECT_STREQ(x, "x");
}

}  // namespace
