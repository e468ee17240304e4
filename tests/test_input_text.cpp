// Console: prompts, dialogues and time-stamped progress messages, checked as
// whole transcripts of what a person sees for answers typed on standard input.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <malloc.h>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "support.h"

namespace {

// Every "HH:MM:SS - " stamp the local clock can show between two instants.
std::set<std::string> stamps_between(time_t first, time_t last) {
  std::set<std::string> stamps;
  // Every second from first to last inclusive is formatted, so a stamp printed at any instant the
  // body spanned has its entry; the set drops repeats, and a body shorter than a second yields one
  // or two stamps.
  for (time_t t = first; t <= last; ++t) {
    struct tm local;
    // localtime_r follows the TZ the child set and passed to tzset, so these stamps are in the
    // zone under test.
    localtime_r(&t, &local);
    char text[32];
    // The text is 11 characters, eight for the time and three for " - ", the same width
    // with_stamps cuts out of the output.
    strftime(text, sizeof text, "%H:%M:%S - ", &local);
    stamps.insert(text);
  }
  return stamps;
}

// Runs body in a child; the output comes back with every stamp it printed
// checked against the clock and replaced by "<stamp>".
std::string with_stamps(const std::function<void()> &body, const char *tz) {
  // TZ is set before the first clock reading, so the body's stamps and the allowed list use the
  // same zone; the allowed stamps go to standard error, one per line, apart from the body's
  // standard output.
  vt::Child child = vt::run_in_child([&] {
    setenv("TZ", tz, 1);
    tzset();
    // first and last bracket the body, so every second in which it could print a stamp lies
    // between them.
    const time_t first = time(nullptr);
    body();
    const time_t last = time(nullptr);
    std::string allowed;
    for (const std::string &s : stamps_between(first, last)) allowed += s + "\n";
    fprintf(stderr, "%s", allowed.c_str());
  });
  std::string out = child.out;
  const std::string allowed = child.err;
  // Each " - " is taken as the end of a stamp whose time is the eight characters before it: for
  // "12:00:01 - Loading" the search finds 8 and cuts "12:00:01 - ".
  for (size_t at = 0; (at = out.find(" - ", at)) != std::string::npos;) {
    // A " - " with fewer than eight characters before it cannot close a stamp, and reading before
    // the start of the text would be out of range.
    if (at < 8) break;
    const std::string stamp = out.substr(at - 8, 11);
    // Matching with the newline ties the stamp to a whole line of the allowed list, not to part of
    // one.
    if (allowed.find(stamp + "\n") == std::string::npos) return "unexpected stamp " + stamp + " in " + out;
    out.replace(at - 8, 11, "<stamp>");
    // Eleven characters became the seven of "<stamp>", so at - 8 + 7 lands just past the
    // replacement: for a stamp found at 8 the search resumes at 7.
    at = at - 8 + 7;
  }
  return out;
}

TEST(ProgressMessages, CarryTheLocalTimeAsHoursMinutesSeconds) {
  // In these zone rules the sign counts west of Greenwich: "XYZ-9" is nine hours ahead of UTC and
  // "ABC+5" five hours behind, so the hours shown differ from zone to zone.
  for (const char *tz : {"UTC0", "XYZ-9", "ABC+5"}) {
    const std::string out = with_stamps(
        [] {
          // "100%d" comes in as an argument and must reach the output as written, not be read as a
          // format a second time.
          Zv_print_action(0, "Loading %s", "100%d");
          Zv_print_ok(0);
          Zv_print_done(0);
          Zv_print_cancelled(0);
        },
        tz);
    // OK joins the action's line after "... "; DONE and CANCELLED each end with a blank line.
    EXPECT_EQ(out, "<stamp>Loading 100%d... OK  \n<stamp>DONE\n\n<stamp>CANCELLED\n\n") << tz;
  }
}

TEST(ProgressMessages, StampAtNineFiveAndThreeSecondsReadsWithLeadingZeros) {
  vt::Child child = vt::run_in_child([] {
    // A zone whose local time is 09:05:03 right now: the offset is chosen
    // from the current time of day, to the second.
    const time_t now = time(nullptr);
    // Seconds from the current UTC time of day to 09:05:03, brought into 0 to 86399 by adding a
    // day before the remainder: at 01:00:00 UTC, 32703 - 3600 + 86400 = 115503, remainder 29103,
    // that is 8:05:03 ahead.
    long ahead = (9 * 3600 + 5 * 60 + 3 - static_cast<long>(now % 86400) + 86400) % 86400;
    // More than twelve hours ahead is taken as behind instead, keeping the offset between -43199
    // and 43200 seconds.
    if (ahead > 43200) ahead -= 86400;
    const long west = -ahead;  // the zone rule counts hours west of Greenwich
    // The rule writes the offset's size as hours, minutes and seconds after its sign: 29103
    // seconds ahead gives "XYZ-8:05:03".
    const long size = west < 0 ? -west : west;
    char tz[64];
    snprintf(tz, sizeof tz, "XYZ%c%ld:%02ld:%02ld", west < 0 ? '-' : '+', size / 3600, size / 60 % 60, size % 60);
    setenv("TZ", tz, 1);
    tzset();
    // With no arguments after the format, the message is the format's own text.
    Zv_print_action(0, "Loading");
    Zv_print_ok(0);
  });
  // The clock may pass into the next second before the message is printed.
  EXPECT_TRUE(child.out == "09:05:03 - Loading... OK  \n" || child.out == "09:05:04 - Loading... OK  \n")
      << child.out;
}

TEST(ProgressMessages, StampFollowsATimeZoneChangedWhileTheProgramRuns) {
  // The zone is read afresh for every stamp, as the platform's local-time call
  // does: a program that sets TZ after its first message sees the new hours.
  vt::Child child = vt::run_in_child([] {
    setenv("TZ", "UTC0", 1);
    tzset();
    const time_t first = time(nullptr);
    Zv_print_done(0);
    // No tzset follows this setenv: the second stamp must show the new zone all the same.
    setenv("TZ", "XYZ-9", 1);
    Zv_print_done(0);
    const time_t last = time(nullptr);
    // Every pair of stamps the clock allows: UTC, then nine hours ahead.
    for (time_t a = first; a <= last; ++a)
      for (time_t b = a; b <= last; ++b) {
        const time_t ahead = b + 9 * 3600;
        struct tm utc, east;
        gmtime_r(&a, &utc);
        gmtime_r(&ahead, &east);
        char text[64];
        strftime(text, sizeof text, "%H:%M:%S - DONE\n\n", &utc);
        fputs(text, stderr);
        strftime(text, sizeof text, "%H:%M:%S - DONE\n\n", &east);
        fprintf(stderr, "%s|", text);
      }
  });
  // With "|" before the first transcript too, each allowed one is fenced on both sides, so finding
  // "|out|" requires the output to equal a whole pair.
  const std::string allowed = "|" + child.err;
  EXPECT_NE(allowed.find("|" + child.out + "|"), std::string::npos) << child.out << "not among\n" << child.err;
}

TEST(ProgressMessages, WarningLineAndPlainText) {
  vt::Child child = vt::run_in_child([] {
    // "50%" arrives as an argument and prints as it stands.
    Zv_print_warning(0, "%d voxels %s", 3, "50%");
    // The line is 77 dashes between two plus signs.
    Zv_print_line(0);
    // Only the format and its arguments show in the output; "a%s" is printed as given, and no
    // newline follows.
    Zv_print("unused", 0, "%s|%d", "a%s", 7);
  });
  EXPECT_EQ(child.out, "WARNING: 3 voxels 50%\n+" + std::string(77, '-') + "+\na%s|7");
}

// One console exchange: what the child prints for the answers fed on its
// standard input, followed by "=> " and the result it returned.
struct Exchange {
  const char *name;
  // Runs in the child; its return value is what follows "=> " in the output.
  std::function<std::string()> ask;
  // Fed to the child's standard input; an empty string is an immediate end of input.
  std::string input;
  // Everything the question prints before returning, prompts repeated once for each refused
  // answer.
  std::string transcript;
  std::string result;
};

// Each exchange runs in its own child, so no input left unread and no state from one question
// reaches the next.
void check(const std::vector<Exchange> &exchanges) {
  for (const Exchange &e : exchanges) {
    vt::Child child = vt::run_in_child(
        [&] {
          const std::string result = e.ask();
          printf("=> %s", result.c_str());
        },
        e.input);
    // A status of 0 shows the question returned and the child ended normally, rather than the
    // program closing itself.
    EXPECT_EQ(child.status, 0) << e.name;
    EXPECT_EQ(child.out, e.transcript + "=> " + e.result) << e.name;
  }
}

std::string num(float value) {
  char text[64];
  // %.9g tells any two floats apart, so a result must be the very float expected: 0.05f prints as
  // 0.0500000007.
  snprintf(text, sizeof text, "%.9g", value);
  return text;
}

const char kTwoDecimals[] = "Enter a number between 0.00 and 1.00 (0 to cancel): [0.05] ";
const char kNoDecimals[] = "Enter a number between 1 and 10: [5] ";

TEST(NumberQuestion, AcceptsBoundsDefaultsAndCancelAsWritten) {
  // Going by the transcripts, the arguments are the default, lower bound, upper bound, a precision
  // whose negative value counts the decimals shown, and whether 0 cancels.
  auto two = [] { return num(Zv_input_get_num(0.05f, 0, 1, -2, 1)); };
  auto none = [] { return num(Zv_input_get_num(5, 1, 10, 0, 0)); };
  const std::string twice = std::string(kTwoDecimals) + kTwoDecimals;
  // Every refused answer repeats the prompt, and end of input after a refusal gives the default;
  // where the last argument allows it, 0 cancels even when outside the bounds.
  check({
      {"empty line gives the default", two, "\n", kTwoDecimals, num(0.05f)},
      {"end of input gives the default", two, "", kTwoDecimals, num(0.05f)},
      {"out of bounds is asked again", two, "2\n0.5\n", twice, "0.5"},
      {"zero cancels", two, "2\n0\n", twice, "0"},
      {"bounds are inclusive", two, "1\n", kTwoDecimals, "1"},
      {"text reads as 0, refused without cancel", none, "abc\n7\n", std::string(kNoDecimals) + kNoDecimals, "7"},
      {"zero is refused without cancel", none, "0\n\n", std::string(kNoDecimals) + kNoDecimals, "5"},
      {"white space before and text after the number", none, "  4.5kg\n", kNoDecimals, "4.5"},
      {"exponent form", none, "1e1\n", kNoDecimals, "10"},
      {"NaN is never accepted", none, "nan\n\n", std::string(kNoDecimals) + kNoDecimals, "5"},
      {"unterminated last line", none, "3", kNoDecimals, "3"},
      {"refused, then end of input", none, "99", std::string(kNoDecimals) + kNoDecimals, "5"},
      {"carriage return ends the line", none, "6\r\n", kNoDecimals, "6"},
      {"precision 1 shows no prompt", [] { return num(Zv_input_get_num(5, 1, 10, 1, 0)); }, "20\n3\n", "", "3"},
      {"precision -7 shows no prompt", [] { return num(Zv_input_get_num(5, 1, 10, -7, 1)); }, "0\n", "", "0"},
      {"six decimals and negative bounds", [] { return num(Zv_input_get_num(0.5f, -1, 1, -6, 0)); }, "\n",
       "Enter a number between -1.000000 and 1.000000: [0.500000] ", "0.5"},
      {"one decimal", [] { return num(Zv_input_get_num(2.25f, 0, 3, -1, 0)); }, "\n",
       "Enter a number between 0.0 and 3.0: [2.2] ", "2.25"},
      {"cancel with 0 outside the bounds", [] { return num(Zv_input_get_num(2, 1, 3, -3, 1)); }, "0\n",
       "Enter a number between 1.000 and 3.000 (0 to cancel): [2.000] ", "0"},
      {"default outside the bounds is returned unchecked", [] { return num(Zv_input_get_num(50, 1, 3, 0, 0)); },
       "\n", "Enter a number between 1 and 3: [50] ", "50"},
  });
}

TEST(BooleanQuestion, OnlyTheFirstCharacterCounts) {
  // The default 1 shows as [y], 0 as [n].
  auto yes = [] { return std::to_string(Zv_input_get_boolean(1)); };
  auto no = [] { return std::to_string(Zv_input_get_boolean(0)); };
  const std::string y = "Enter 'y' or 'n': [y] ", n = "Enter 'y' or 'n': [n] ";
  // Only the first character counts: y or Y gives 1, n or N gives 0, and anything else, including
  // a leading space, an empty line or end of input, keeps the default.
  check({
      {"Yes", yes, "Yes\n", y, "1"},
      {"yup", yes, "yup\n", y, "1"},
      {"y", yes, "y\n", y, "1"},
      {"No", yes, "No\n", y, "0"},
      {"n", yes, "n\n", y, "0"},
      {"maybe keeps the default", yes, "maybe\n", y, "1"},
      {"empty line keeps the default", yes, "\n", y, "1"},
      {"end of input keeps the default", no, "", n, "0"},
      {"Y with default n", no, "Y\n", n, "1"},
      {"leading space is not an answer", no, " y\n", n, "0"},
      {"question form", [] { return std::to_string(Zv_input_boolean("Overwrite 100%d?", 0)); }, "N\n",
       "\nOverwrite 100%d?\n" + n, "0"},
  });
}

TEST(MenuQuestion, PrintsTheNumberedOptionsAndAsksTheirNumber) {
  auto menu = [] {
    std::string first = "First", second = "Second 100%d";
    // The option texts are writable char arrays taken from the strings, which outlive the call.
    char *options[] = {first.data(), second.data()};
    return std::to_string(Zv_input_get_opt(2, options, 1));
  };
  // Option 0, Cancel / Quit, is always listed after the given ones.
  const std::string lines = "  1 - First\n  2 - Second 100%d\n  0 - Cancel / Quit\nChoose one option\n";
  const std::string prompt = "Enter a number between 1 and 2 (0 to cancel): [1] ";
  // A newline follows the accepted answer; a fraction is cut to its whole part, so 1.9 chooses 1
  // and 2.7 chooses 2.
  check({
      {"out of range is asked again", menu, "3\n2\n", lines + prompt + prompt + "\n", "2"},
      {"fraction is truncated", menu, "1.9\n", lines + prompt + "\n", "1"},
      {"zero cancels", menu, "0\n", lines + prompt + "\n", "0"},
      {"empty line takes the default", menu, "\n", lines + prompt + "\n", "1"},
      {"options from the argument list",
       [] { return std::to_string(Zv_input_opt("Pick a %d", 2, 3, "a", "b%s", "c")); }, "3\n",
       "Pick a %d\n  1 - a\n  2 - b%s\n  3 - c\n  0 - Cancel / Quit\nChoose one option\n"
       "Enter a number between 1 and 3 (0 to cancel): [2] \n",
       "3"},
      {"2.7 chooses 2", [] { return std::to_string(Zv_input_opt("", 1, 3, "a", "b", "c")); }, "2.7\n",
       "\n  1 - a\n  2 - b\n  3 - c\n  0 - Cancel / Quit\nChoose one option\n"
       "Enter a number between 1 and 3 (0 to cancel): [1] \n",
       "2"},
  });
}

TEST(CoordinateQuestion, AsksThreeBoundedNumbers) {
  auto ask = [] {
    voxel v = Zv_input_get_voxel(voxel{1, 2, 3});
    return std::to_string(v.x) + "," + std::to_string(v.y) + "," + std::to_string(v.z);
  };
  // Each axis has bounds of its own, and the default shown is the matching field of the voxel
  // passed in.
  const std::string x = "X coordinate:\nEnter a number between -70 and 70: [1] ";
  const std::string y = "Y coordinate:\nEnter a number between -102 and 68: [2] ";
  const std::string z = "Z coordinate:\nEnter a number between -42 and 66: [3] ";
  check({
      {"defaults and a refused answer", ask, "10\n\n-200\n-30\n",
       x + y + z + "Enter a number between -42 and 66: [3] ", "10,2,-30"},
      {"fractions truncate toward zero", ask, "12.9\n-12.9\n66\n", x + y + z, "12,-12,66"},
      {"end of input keeps every default", ask, "", x + y + z, "1,2,3"},
  });
}

TEST(PathQuestions, AcceptOnlyExistingPathsTakenLiterally) {
  vt::TempDir tmp;
  // A file named with "%d" checks that paths are taken literally, never as a format.
  vt::write_file(tmp.file("100%d.nii"), "");
  const std::string file = tmp.file("100%d.nii"), missing = tmp.file("missing");
  auto ask_file = [] {
    char path[ZV_TEXT_SIZE];
    const int r = Zv_input_get_file(path);
    return std::to_string(r) + " [" + path + "]";
  };
  auto ask_folder = [] {
    char path[ZV_TEXT_SIZE];
    const int r = Zv_input_folder(path, "Output %s");
    return std::to_string(r) + " [" + path + "]";
  };
  const std::string f = "Enter a file (type nothing to cancel): ";
  const std::string d = "Enter a folder (type nothing to cancel): ";
  // An empty answer cancels and leaves an empty path; end of input after a missing file cancels in
  // the same way.
  check({
      {"missing file is asked again", ask_file, missing + "\n" + file + "\n", f + f, "1 [" + file + "]"},
      {"empty answer cancels", ask_file, "\n", f, "0 []"},
      {"end of input cancels", ask_file, missing + "\n", f + f, "0 []"},
      {"folder question takes a folder", ask_folder, tmp.path() + "\n", "Output %s\n" + d,
       "1 [" + tmp.path() + "]"},
      {"folder question takes a file too", ask_folder, missing + "\n" + file + "\n", "Output %s\n" + d + d,
       "1 [" + file + "]"},
  });
}

TEST(NameQuestion, TrimsTheAnswer) {
  auto ask = [] {
    char text[ZV_TEXT_SIZE];
    Zv_input_get_str(text);
    return std::string("[") + text + "]";
  };
  const std::string p = "Type a name (nothing to cancel): ";
  check({
      {"white space collapsed", ask, "  left \t  amygdala %s \n", p, "[left amygdala %s]"},
      {"blank answer is empty", ask, " \t \n", p, "[]"},
      {"end of input is empty", ask, "", p, "[]"},
  });
}

// Asks Zv_input_file and returns the result and the stored paths.
std::string ask_files(char mode, std::vector<std::string> kinds) {
  // kinds is a copy held by this function, so its strings are writable and live through the call.
  std::vector<char *> exts;
  for (std::string &k : kinds) exts.push_back(k.data());
  char *out[8];
  const int r = Zv_input_file(out, "Images", mode, static_cast<int>(exts.size()), exts.data());
  std::string text = std::to_string(r);
  // Even a cancel (r of 0) leaves one string, the empty one, in out[0], so at least one slot is
  // printed and released.
  const int stored = r > 0 ? r : 1;
  for (int i = 0; i < stored; ++i) text += " [" + std::string(out[i]) + "]";
  Zv_free_vs_string(stored, out);
  return text;
}

TEST(FileQuestionWithKinds, ShowsTheKindsAndStoresNewStrings) {
  vt::TempDir tmp;
  vt::write_file(tmp.file("a.nii"), "");
  vt::write_file(tmp.file("b%s.nii"), "");
  const std::string a = tmp.file("a.nii"), b = tmp.file("b%s.nii"), missing = tmp.file("c.nii");
  const std::string two = "Enter a file (.nii, .nii.gz) (type nothing to cancel): ";
  const std::string one = "Enter a file (.nii) (type nothing to cancel): ";
  const std::string another = "If you wish, enter another file (.nii) (type nothing to stop): ";
  // In mode m a second prompt follows each answer until an empty line or end of input; a missing
  // file is refused and asked for again: a, missing, b, then an empty line give two files.
  check({
      {"two kinds, one existing file", [] { return ask_files('x', {".nii", ".nii.gz"}); },
       missing + "\n" + a + "\n", "Images\n" + two + two, "1 [" + a + "]"},
      {"no kinds leave two spaces", [] { return ask_files('x', {}); }, a + "\n",
       "Images\nEnter a file  (type nothing to cancel): ", "1 [" + a + "]"},
      {"cancel stores an empty string", [] { return ask_files('x', {".nii"}); }, "\n", "Images\n" + one, "0 []"},
      {"mode s does not test existence", [] { return ask_files('s', {".nii"}); }, missing + "\n",
       "Images\n" + one, "1 [" + missing + "]"},
      {"mode s cancelled", [] { return ask_files('s', {".nii"}); }, "", "Images\n" + one, "0 []"},
      {"mode m gathers several files", [] { return ask_files('m', {".nii"}); },
       a + "\n" + missing + "\n" + b + "\n\n", "Images\n" + one + another + another + another,
       "2 [" + a + "] [" + b + "]"},
      {"mode m ends at end of input", [] { return ask_files('m', {".nii"}); }, a + "\n",
       "Images\n" + one + another, "1 [" + a + "]"},
      {"mode m cancelled at the first file", [] { return ask_files('m', {".nii"}); }, "\n", "Images\n" + one,
       "0 []"},
  });
}

TEST(FileQuestionWithKinds, KindListThatDoesNotFitItsBufferEndsWithAMessage) {
  // "(", the kind and ", " must fit in 50,000 bytes with the NUL while the list
  // is built: a kind of 49,996 characters is the longest that does.
  struct Case {
    size_t length;
    int status;
    std::string out;
  } cases[] = {
      {49996, 0, "Kinds\nEnter a file (" + std::string(49996, 'k') + ") (type nothing to cancel): 0"},
      {49997, 1,
       "Kinds\n\n\nWARNING: The list of file kinds is longer than 49999 characters.\n"
       "The program will close as this problem could cause fatal errors.\n"},
  };
  for (const Case &c : cases) {
    vt::Child child = vt::run_in_child([&] {
      std::string kind(c.length, 'k');
      char *exts[] = {kind.data()};
      char *out[1];
      printf("%d", Zv_input_file(out, "Kinds", 'x', 1, exts));
    });
    // Status 1 and no trailing number show that the program closed itself inside the call, whose
    // result was never printed.
    EXPECT_EQ(child.status, c.status) << c.length;
    EXPECT_EQ(child.out, c.out) << c.length;
  }
}

// A heap copy of an input record (each holds two 50,000-byte texts).
std::unique_ptr<input[]> records(int n) {
  // The () value-initialises each record, so labels and texts start empty, pointers null and
  // numbers zero; on the heap, nine records hold about 900,000 bytes of text.
  std::unique_ptr<input[]> items(new input[n]());
  return items;
}

TEST(Dialogue, AsksEveryKindOfQuestionInOrder) {
  vt::TempDir tmp;
  vt::write_file(tmp.file("map.nii"), "");
  const std::string map = tmp.file("map.nii");
  vt::Child child = vt::run_in_child(
      [] {
        auto items = records(9);
        // One record per type letter; going by the expected transcript, only records with a label
        // get a "Now enter the following" line.
        const char types[] = "bfnotsvxf";
        for (int i = 0; i < 9; ++i) items[i].type = types[i];
        strcpy(items[0].label, "yes or no");
        items[0].value = 0;
        strcpy(items[1].label, "statistic map");
        strcpy(items[2].label, "threshold");
        items[2].min = 0;
        items[2].max = 10;
        items[2].precision = -1;
        items[2].value = 3;
        // The 'o' menu's strings are static and must survive the dialogue: kept[0] is printed
        // after it.
        static char kept0[] = "one", kept1[] = "two";
        static char *kept[] = {kept0, kept1};
        items[3].n_options = 2;
        items[3].options = kept;
        items[3].value = 2;
        // The 't' menu's strings are released by the dialogue, as the next test checks; the
        // pointer array stays with the caller, freed after the call.
        char **owned = Zv_malloc_pchar(1);
        owned[0] = Zv_malloc_string("only");
        items[4].n_options = 1;
        items[4].options = owned;
        items[4].value = 1;
        strcpy(items[5].label, "name");
        items[6].coordinates = voxel{0, 0, 0};
        strcpy(items[7].label, "just a label %s");
        const int r = Zv_input("Analysis %d", 9, items.get());
        printf("=> %d %g [%s] %g %g %g [%s] %d,%d,%d [%s] %s", r, items[0].value, items[1].text, items[2].value,
               items[3].value, items[4].value, items[5].text, items[6].coordinates.x, items[6].coordinates.y,
               items[6].coordinates.z, items[8].text, kept[0]);
        free(owned);
      },
      "y\n" + map + "\n4.5\n\n1\n  my  name \n-5\n6\n7\n\n");
  const std::string expected =
      "Analysis %d\n"
      "Now enter the following: [yes or no]\nEnter 'y' or 'n': [n] "
      "Now enter the following: [statistic map]\nEnter a file (type nothing to cancel): "
      "Now enter the following: [threshold]\nEnter a number between 0.0 and 10.0: [3.0] "
      "  1 - one\n  2 - two\n  0 - Cancel / Quit\nChoose one option\n"
      "Enter a number between 1 and 2 (0 to cancel): [2] \n"
      "  1 - only\n  0 - Cancel / Quit\nChoose one option\n"
      "Enter a number between 1 and 1 (0 to cancel): [1] \n"
      "Now enter the following: [name]\nType a name (nothing to cancel): "
      "X coordinate:\nEnter a number between -70 and 70: [0] "
      "Y coordinate:\nEnter a number between -102 and 68: [0] "
      "Z coordinate:\nEnter a number between -42 and 66: [0] "
      "Now enter the following: [just a label %s]\n"
      "Enter a file (type nothing to cancel): "
      "=> 1 1 [" + map + "] 4.5 2 1 [my name] -5,6,7 [] one";
  EXPECT_EQ(child.status, 0);
  EXPECT_EQ(child.out, expected);
}

TEST(Dialogue, NumberAnswerOfZeroCancelsAndStillReleasesMenus) {
  if (vt::kAddressSanitizer)
    GTEST_SKIP() << "released blocks wait in AddressSanitizer's quarantine, so malloc never hands them back at once";
  vt::Child child = vt::run_in_child(
      [] {
        auto items = records(3);
        // A menu whose strings the dialogue releases, of a size no other
        // allocation here shares: freed blocks come back from malloc at once.
        const std::string long_text(700, 'o');
        char **owned = Zv_malloc_pchar(2);
        owned[0] = Zv_malloc_string("%s", long_text.c_str());
        owned[1] = Zv_malloc_string("%s", long_text.c_str());
        items[0].type = 't';
        items[0].n_options = 2;
        items[0].options = owned;
        items[0].value = 1;
        items[1].type = 'n';
        items[1].min = 1;
        items[1].max = 9;
        // The empty answer gives the default 0, which ends the dialogue with 0 before item 2 is
        // asked, though the prompt offers no cancel; the "y" is never read.
        items[1].value = 0;
        strcpy(items[2].label, "never asked");
        items[2].type = 'b';
        // The strings' addresses are recorded before the dialogue releases them.
        std::set<void *> released(owned, owned + 2);
        const int r = Zv_input("Title", 3, items.get());
        // If both 701-byte requests return the recorded addresses, the dialogue released both
        // strings despite the cancel.
        void *again0 = malloc(701), *again1 = malloc(701);
        printf("=> %d %g %d", r, items[1].value, released.count(again0) + released.count(again1) == 2 ? 1 : 0);
      },
      "1\n\ny\n");
  EXPECT_EQ(child.out,
            "Title\n  1 - " + std::string(700, 'o') + "\n  2 - " + std::string(700, 'o') +
                "\n  0 - Cancel / Quit\nChoose one option\nEnter a number between 1 and 2 (0 to cancel): [1] \n"
                "Enter a number between 1 and 9: [0] => 0 0 1");
}

TEST(Dialogue, MenuAnswerOfZeroCancels) {
  vt::Child child = vt::run_in_child(
      [] {
        auto items = records(2);
        static char a[] = "a";
        static char *options[] = {a};
        items[0].type = 'o';
        items[0].n_options = 1;
        items[0].options = options;
        items[0].value = 1;
        items[1].type = 's';
        // Answering 0 at the menu returns 0 at once; the 's' question is never asked and "name"
        // stays unread.
        printf("=> %d", Zv_input("T", 2, items.get()));
      },
      "0\nname\n");
  EXPECT_EQ(child.out,
            "T\n  1 - a\n  0 - Cancel / Quit\nChoose one option\n"
            "Enter a number between 1 and 1 (0 to cancel): [1] \n=> 0");
}

TEST(Dialogue, NoItemsPrintsTheTitleOnly) {
  // With no items and a null array only the title is printed, and the dialogue returns 1.
  vt::Child child = vt::run_in_child([] { printf("=> %d", Zv_input("Nothing to ask", 0, nullptr)); });
  EXPECT_EQ(child.out, "Nothing to ask\n=> 1");
}

}  // namespace
