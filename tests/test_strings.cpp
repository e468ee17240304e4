// Strings: splitting, trimming, line reading, name-safe text, number tests,
// suffixes and label codes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support.h"

namespace {

const char kClosing[] = ".\nThe program will close as this problem could cause fatal errors.\n";

// Copies the first n piece pointers into strings so that a whole split compares in one
// expectation; n must not exceed the number of slots the explode call filled.
std::vector<std::string> pieces_of(char **pieces, int n) { return std::vector<std::string>(pieces, pieces + n); }

// A stream holding exactly the given bytes.
FILE *stream_of(const std::string &bytes) {
  // A temporary file holds the bytes, and rewinding it makes reads start at the first byte and
  // meet end of file right after the last one, so line reading is tested without a terminal.
  FILE *f = tmpfile();
  fwrite(bytes.data(), 1, bytes.size(), f);
  rewind(f);
  return f;
}

TEST(Splitting, StrtokCutsAtTheFirstSeparatorOnly) {
  char s[] = "a,b,c";
  // Zv_strtok1 writes a NUL over the first comma and returns the byte after it: s now reads "a",
  // and rest points into the same array two bytes in.
  char *rest = Zv_strtok1(s, ',');
  EXPECT_STREQ(s, "a");
  EXPECT_STREQ(rest, "b,c");
  EXPECT_EQ(rest, s + 2);

  char none[] = "abc";
  // With no separator present the call returns null and leaves the text as it was.
  EXPECT_EQ(Zv_strtok1(none, ','), nullptr);
  EXPECT_STREQ(none, "abc");

  char three[] = "ab\tc d";
  // The cut comes at whichever of the three separators appears first, here the tab at index 2, so
  // the later space stays inside the rest.
  char *after = Zv_strtok3(three, ' ', '\t', ',');
  EXPECT_STREQ(three, "ab");
  EXPECT_STREQ(after, "c d");
  char plain[] = "xyz";
  EXPECT_EQ(Zv_strtok3(plain, ' ', '\t', ','), nullptr);
  EXPECT_STREQ(plain, "xyz");
}

TEST(Splitting, ExplodeGivesSeparatorsPlusOnePieces) {
  struct Case {
    const char *name;
    const char *text;
    bool three;
    std::vector<std::string> pieces;
  };
  const Case cases[] = {
      {"consecutive separators", "a,,b", false, {"a", "", "b"}},
      {"empty text", "", false, {""}},
      {"no separator", "whole", false, {"whole"}},
      {"separator at the end", "a,", false, {"a", ""}},
      {"separator at the start", ",a", false, {"", "a"}},
      {"three separators", "x y,z", true, {"x", "y", "z"}},
      {"three separators with tab and runs", "a\t, b", true, {"a", "", "", "b"}},
  };
  for (const Case &c : cases) {
    // Each case is copied into a writable, NUL-terminated buffer because exploding writes NULs
    // over the separators.
    std::vector<char> text(c.text, c.text + strlen(c.text) + 1);
    char *pieces[16];
    // Per the table, the count is one more than the number of separators met, so a run gives empty
    // pieces: "a\t, b" meets tab, comma and space and yields four pieces, two of them empty.
    int n = c.three ? Zv_explode3(pieces, text.data(), ' ', '\t', ',') : Zv_explode1(pieces, text.data(), ',');
    EXPECT_EQ(pieces_of(pieces, n), c.pieces) << c.name;
  }
  char *pieces[1];
  // A null text yields zero pieces, whereas an empty text yields one empty piece.
  EXPECT_EQ(Zv_explode1(pieces, nullptr, ','), 0);
  EXPECT_EQ(Zv_explode3(pieces, nullptr, ',', ';', ' '), 0);
}

TEST(Splitting, NulSeparatorsMatchNothing) {
  // A NUL separator would otherwise match the terminator and split on past
  // the end of the text.
  char s[] = "ab\0cd";
  // s holds a NUL at index 2; a NUL separator finds nothing, so only "ab" is treated as the text.
  EXPECT_EQ(Zv_strtok1(s, '\0'), nullptr);
  char *pieces[4];
  EXPECT_EQ(Zv_explode1(pieces, s, '\0'), 1);
  EXPECT_STREQ(pieces[0], "ab");
  // Of the three separators only 'b' can match, so "ab" splits into "a" and "".
  EXPECT_EQ(Zv_explode3(pieces, s, '\0', '\0', 'b'), 2);
  EXPECT_STREQ(pieces[0], "a");
  EXPECT_STREQ(pieces[1], "");
}

TEST(LineReading, StopsAtLineFeedCarriageReturnOrEnd) {
  // CR and LF each end a line, so the CRLF gives "abc" and then an empty line. The last line ends
  // at end of file, and a read after that gives an empty string.
  FILE *f = stream_of("abc\r\ndef\nlast");
  std::vector<char> line(50000);
  std::vector<std::string> got;
  for (int k = 0; k < 5; ++k) {
    Zv_scan(f, line.data());
    got.push_back(line.data());
  }
  EXPECT_EQ(got, (std::vector<std::string>{"abc", "", "def", "last", ""}));
  fclose(f);
}

TEST(LineReading, LongLineComesInTwoReads) {
  // A 60,000-byte line with markers at positions 0, 49,998 and 49,999, so each read shows exactly
  // where the cut falls.
  std::string text(60000, 'q');
  text[0] = 'A';
  text[49998] = 'B';
  text[49999] = 'C';
  FILE *f = stream_of(text + "\nnext\n");
  // The bytes beyond 50,000 are prefilled with '#' so that any write past the limit would show.
  std::vector<char> line(50000 + 16, '#');
  Zv_scan(f, line.data());
  // The first read keeps 49,999 characters plus the NUL and ends at 'B'; 'C' starts the second
  // read.
  EXPECT_EQ(std::string(line.data()), text.substr(0, 49999));
  EXPECT_EQ(line[50000], '#') << "nothing written past the 50,000 bytes";
  Zv_scan(f, line.data());
  EXPECT_EQ(std::string(line.data()), text.substr(49999));
  // The second read takes the remaining 60,000 - 49,999 = 10,001 characters up to the LF.
  EXPECT_EQ(strlen(line.data()), 10001u);
  Zv_scan(f, line.data());
  EXPECT_STREQ(line.data(), "next");
  fclose(f);
}

TEST(LineReading, ReadsFromStandardInput) {
  // The lambda runs in a child whose standard input is "yes\n"; its second read meets end of input
  // and prints an empty pair of brackets.
  vt::Child c = vt::run_in_child(
      [] {
        std::vector<char> line(50000);
        Zv_scan(stdin, line.data());
        printf("[%s]", line.data());
        Zv_scan(stdin, line.data());
        printf("[%s]", line.data());
      },
      "yes\n");
  EXPECT_EQ(c.status, 0);
  EXPECT_EQ(c.out, "[yes][]");
}

TEST(Trimming, EachTrimDoesItsOwnPart) {
  struct Case {
    const char *name;
    void (*trim)(char *);
    const char *text;
    const char *expected;
  };
  // As the cases show, Zv_trim drops white space at both ends and folds inner runs to one space;
  // Zv_mtrim folds every run to one space, the ends included; Zv_ltrim and Zv_rtrim drop it at one
  // end only. Bytes above 0x7F are kept.
  const Case cases[] = {
      {"trim runs inside and at the ends", Zv_trim, "  a\t\tb\n", "a b"},
      {"trim white space only", Zv_trim, " \t\r\n\v\f", ""},
      {"trim empty", Zv_trim, "", ""},
      {"ltrim", Zv_ltrim, " \t x  y ", "x  y "},
      {"ltrim nothing to do", Zv_ltrim, "x ", "x "},
      {"mtrim keeps one space at the ends", Zv_mtrim, "\n\na \t b  ", " a b "},
      {"mtrim every white-space kind", Zv_mtrim, "a\vb\fc\rd", "a b c d"},
      {"rtrim", Zv_rtrim, " x  y \r\n", " x  y"},
      {"rtrim white space only", Zv_rtrim, "   ", ""},
      {"high bytes are not white space", Zv_trim, "\xa0x\xa0 \x85", "\xa0x\xa0 \x85"},
  };
  for (const Case &c : cases) {
    // The trims work in place, so each case gets its own writable copy.
    std::vector<char> text(c.text, c.text + strlen(c.text) + 1);
    c.trim(text.data());
    EXPECT_STREQ(text.data(), c.expected) << c.name;
  }
}

TEST(Replacing, CharactersAreReplacedInPlace) {
  char upper[] = "abz AZ 09 \xe9\xff{";
  // Only ASCII lowercase letters change; digits, '{' and the bytes above 0x7F stay as they were.
  Zv_toupper(upper);
  EXPECT_STREQ(upper, "ABZ AZ 09 \xe9\xff{");

  char r[] = "a.b.c";
  Zv_replace(r, '.', '/');
  EXPECT_STREQ(r, "a/b/c");

  char name[] = "a b/c:d";
  // In a text meant for a file name, a space becomes '_', '/' becomes '-' and ':' becomes '.'.
  Zv_replace_escape(name);
  EXPECT_STREQ(name, "a_b-c.d");

  char all[] = "\"&'*+/<=>[\\]|!,:;? #$%()-.@^_`{}~\x01\x80z";
  Zv_replace_escape(all);
  // The first thirteen punctuation characters become '-', the next five ('!', ',', ':', ';', '?')
  // become '.', and the space becomes '_'. Everything else is kept, control and high bytes
  // included.
  EXPECT_STREQ(all, "-------------....._#$%()-.@^_`{}~\x01\x80z");
}

TEST(Appending, StrcatAppendsTheFormattedTextAndReturnsDst) {
  char dst[64] = "files";
  const char *r = Zv_strcat(dst, " (*.%s)", "nii");
  EXPECT_EQ(r, dst);
  EXPECT_STREQ(dst, "files (*.nii)");
  // The "%d" that formatting produces is appended as it is and not formatted a second time.
  Zv_strcat(dst, "%s", "%d");
  EXPECT_STREQ(dst, "files (*.nii)%d") << "the formatted text is appended literally";
  char self[64] = "ab";
  // With dst as its own argument the result is "ab-ab": the argument is read as it stood before
  // the append.
  Zv_strcat(self, "-%s", self);
  EXPECT_STREQ(self, "ab-ab");
}

// Only the formatted text is bounded: dst is the caller's buffer, with its
// own room, and may already hold any length of text.
TEST(Appending, StrcatBoundsOnlyTheFormattedText) {
  struct Fits {
    const char *name;
    // have is the length already in dst; add is the length of the formatted text.
    size_t have, add;
  };
  const Fits fits[] = {
      {"formatted text of 49,999 characters", 0, 49999},
      {"result of exactly 50,000 characters", 30000, 20000},
      {"existing text beyond the text limit", 120000, 49999},
  };
  for (const Fits &c : fits) {
    // dst has room for both texts and the NUL, plus eight guard bytes of '#'.
    std::vector<char> dst(c.have + c.add + 1 + 8, '#');
    memset(dst.data(), 'h', c.have);
    dst[c.have] = '\0';
    std::string tail(c.add, 't');
    EXPECT_EQ(Zv_strcat(dst.data(), "%s", tail.c_str()), dst.data()) << c.name;
    EXPECT_EQ(strlen(dst.data()), c.have + c.add) << c.name;
    EXPECT_EQ(std::string(dst.data() + c.have), tail) << c.name;
    EXPECT_EQ(dst[c.have + c.add + 1], '#') << c.name << ": nothing written past the NUL";
  }

  // A formatted text that does not fit its 50,000-byte buffer is fatal,
  // whatever dst holds.
  for (size_t have : {static_cast<size_t>(0), static_cast<size_t>(10)}) {
    // The overflow ends the process, so it runs in a child whose exit status and standard output
    // are checked.
    vt::Child child = vt::run_in_child([have] {
      std::vector<char> d(200000, '\0');
      memset(d.data(), 'h', have);
      // 50,000 characters need 50,001 bytes with the NUL, one more than the buffer holds, whether
      // dst starts empty or holds ten characters.
      std::string t(50000, 'x');
      Zv_strcat(d.data(), "%s", t.c_str());
    });
    EXPECT_EQ(child.status, 1) << have;
    EXPECT_EQ(child.out, std::string("\n\nWARNING: A formatted text of 50000 characters does not fit in its buffer "
                                     "of 50000 bytes") +
                             kClosing)
        << have;
  }
}

TEST(NumberTest, OneNumberSurroundedByWhiteSpaceOnly) {
  struct Case {
    const char *name;
    std::string text;
    int expected;
    bool value_written;
    float value;
  };
  // The result is 1 only when the whole text is one number with nothing but white space around it.
  // When a word or a second number follows, the leading number's value is still written but the
  // result is 0. Hexadecimal counts as a number here.
  const Case cases[] = {
      {"spaces around", " 3.5 ", 1, true, 3.5f},
      {"text after the number", "3.5abc", 0, true, 3.5f},
      {"word after white space", "2 x", 0, true, 2.0f},
      {"word", "abc", 0, false, 0},
      {"empty", "", 0, false, 0},
      {"white space only", " \t\n", 0, false, 0},
      {"sign and exponent", "\t-1.25e2\n", 1, true, -125.0f},
      {"hexadecimal", "0x10", 1, true, 16.0f},
      {"two numbers", "1 2", 0, true, 1.0f},
      {"plus sign", "+7", 1, true, 7.0f},
  };
  for (const Case &c : cases) {
    std::vector<char> text(c.text.begin(), c.text.end());
    text.push_back('\0');
    // The value starts at -999 so each case can show whether the call wrote it at all.
    float value = -999.0f;
    EXPECT_EQ(Zv_string_is_numeric(text.data(), &value), c.expected) << c.name;
    EXPECT_EQ(value, c.value_written ? c.value : -999.0f) << c.name;
  }
  float v = 0;
  char inf[] = "inf", nan[] = " nan ";
  // inf and nan are accepted as numbers, with their special values.
  EXPECT_EQ(Zv_string_is_numeric(inf, &v), 1);
  EXPECT_TRUE(std::isinf(v));
  EXPECT_EQ(Zv_string_is_numeric(nan, &v), 1);
  EXPECT_TRUE(std::isnan(v));
}

TEST(NumberTest, TextsOfAnyLengthStayInsideTheirBuffers) {
  // A word of 60,000 characters after a number would not fit a word buffer of
  // 50,000 bytes; the test reads it without copying.
  struct Case {
    const char *name;
    std::string text;
    int expected;
  };
  const Case cases[] = {
      {"long word after a number", "1 " + std::string(60000, 'w'), 0},
      {"long white space after a number", "1" + std::string(60000, ' '), 1},
      {"long run of digits", std::string(70000, '7'), 1},
      {"long white space before a number", std::string(60000, '\t') + "-2", 1},
  };
  for (const Case &c : cases) {
    // The text ends exactly at the end of its heap block.
    char *text = static_cast<char *>(malloc(c.text.size() + 1));
    memcpy(text, c.text.c_str(), c.text.size() + 1);
    float value = 0;
    EXPECT_EQ(Zv_string_is_numeric(text, &value), c.expected) << c.name;
    free(text);
  }
}

TEST(Lengths, LengthAndSuffixFollowTheTextLimit) {
  std::vector<char> exact(50000, 'a');
  // exact is 49,999 'a' then a NUL, the longest text within the limit; full has no NUL within
  // 50,000 bytes, so its length is reported as -1.
  exact[49999] = '\0';
  std::vector<char> full(50000, 'a');  // no NUL in the first 50,000 bytes
  char empty[] = "";
  char brain[] = "brain.nii", nii[] = ".nii", only[] = ".nii", gz[] = ".gz";
  EXPECT_EQ(Zv_length(brain), 9);
  EXPECT_EQ(Zv_length(empty), 0);
  EXPECT_EQ(Zv_length(exact.data()), 49999);
  EXPECT_EQ(Zv_length(full.data()), -1);

  struct Case {
    const char *name;
    char *s;
    char *suffix;
    int expected;
  };
  char a_ext[] = "a";
  // A text that only equals the suffix does not count as ending with it, nor does an empty suffix.
  // A text or suffix with no NUL within the limit gives 0, while the longest allowed text still
  // matches.
  const Case cases[] = {
      {"image suffix", brain, nii, 1},
      {"text equal to the suffix", only, nii, 0},
      {"other suffix", brain, gz, 0},
      {"empty suffix", brain, empty, 0},
      {"suffix longer than text", a_ext, nii, 0},
      {"text without NUL", full.data(), a_ext, 0},
      {"suffix without NUL", brain, full.data(), 0},
      {"longest text", exact.data(), a_ext, 1},
  };
  for (const Case &c : cases) EXPECT_EQ(Zv_endsWith(c.s, c.suffix), c.expected) << c.name;
}

TEST(LabelCoding, CodesFollowTheOrderOfFirstAppearance) {
  char b[] = "b", a[] = "a", b2[] = "b", c[] = "c%s";
  char *items[] = {b, a, b2, c};
  int codes[4];
  char *levels[4];
  // Each distinct label gets a code in the order of its first appearance, and the count of
  // distinct labels is returned: b gives 0, a gives 1, b again 0, "c%s" gives 2.
  EXPECT_EQ(Zv_factor(4, items, codes, levels), 3);
  EXPECT_EQ(std::vector<int>(codes, codes + 4), (std::vector<int>{0, 1, 0, 2}));
  EXPECT_STREQ(levels[0], "b");
  EXPECT_STREQ(levels[1], "a");
  EXPECT_STREQ(levels[2], "c%s") << "labels are copied literally";
  EXPECT_NE(levels[0], b) << "levels are new heap strings";
  // The levels are separate heap copies, so they are freed with the count that Zv_factor returned.
  Zv_free_vs_string(3, levels);

  char e1[] = "", e2[] = "", x[] = "x";
  char *more[] = {e1, x, e2, x};
  // Empty strings are labels like any other: "" is coded 0 and "x" 1.
  EXPECT_EQ(Zv_factor(4, more, codes, levels), 2);
  EXPECT_EQ(std::vector<int>(codes, codes + 4), (std::vector<int>{0, 1, 0, 1}));
  Zv_free_vs_string(2, levels);
  EXPECT_EQ(Zv_factor(0, more, codes, levels), 0);
}

TEST(LabelCoding, ManyLabelsMatchTheLinearSearch) {
  std::vector<std::string> labels;
  // 7919 shares no factor with 450, so (k * 7919) % 450 reaches all 450 residues in a scattered
  // order and repeats them across the 3000 items.
  for (int k = 0; k < 3000; ++k) labels.push_back("L" + std::to_string((k * 7919) % 450));
  std::vector<char *> items;
  // The pointers point into labels, which outlives the call and keeps every level comparable
  // afterwards.
  for (std::string &s : labels) items.push_back(&s[0]);
  std::vector<int> codes(items.size());
  std::vector<char *> levels(items.size());
  int n = Zv_factor(static_cast<int>(items.size()), items.data(), codes.data(), levels.data());
  // Reference: the linear search through the labels listed so far.
  std::vector<std::string> expected_levels;
  std::vector<int> expected_codes;
  for (const std::string &s : labels) {
    size_t k = 0;
    while (k < expected_levels.size() && expected_levels[k] != s) ++k;
    if (k == expected_levels.size()) expected_levels.push_back(s);
    expected_codes.push_back(static_cast<int>(k));
  }
  // ASSERT stops the test on a count mismatch, because comparing the levels would then index past
  // the reference.
  ASSERT_EQ(n, static_cast<int>(expected_levels.size()));
  EXPECT_EQ(codes, expected_codes);
  for (int k = 0; k < n; ++k) EXPECT_EQ(levels[k], expected_levels[k]) << k;
  Zv_free_vs_string(n, levels.data());
}

}  // namespace
